"""The host's skills API: it runs a skill and serves only that skill's own
output files, never as pages of the host."""

from __future__ import annotations

import os

import pytest

from support.access import AUTH, client
from support.host_app import settings, skill_home  # noqa: F401  (fixtures)
from support.servers import serve_app_async

from orvex_host.app import create_app


SKILL = '''"""Writes a note and a picture.

Params: {"text": "hello"}
"""
import base64
async def run(ctx, params):
    ctx.log("writing")
    path = ctx.write_file("note.txt", params["text"])
    return {"path": path}
'''


async def test_skills_api_runs_and_serves_only_the_skills_own_files(settings, skill_home):
    import httpx

    skill_home.script("writer", SKILL)
    skill_home.script("bad name", SKILL)  # not a valid skill name: not listed
    (skill_home.output / "other").mkdir(parents=True)
    (skill_home.output / "other" / "secret.txt").write_text("not yours")
    (skill_home.root / "outside.txt").write_text("outside")
    async with serve_app_async(create_app(settings)) as port:
        async with client(port) as http:
            listed = (await http.get("/api/skills")).json()
            assert listed["skills"] == [{"name": "writer", "description": "Writes a note and a picture.",
                                         "example": {"text": "hello"}}]
            record = (await http.post("/api/skills/writer/run", json={"params": {"text": "hi there"}})).json()
            assert record["success"] is True, record
            assert record["files"] == [{"name": "note.txt", "url": "/api/skills/writer/files/note.txt"}]
            assert any(line.endswith("writing") for line in record["logs"])
            served = await http.get(record["files"][0]["url"])
            assert served.status_code == 200 and served.text == "hi there"

            os.symlink(skill_home.root / "outside.txt", skill_home.output / "writer" / "link.txt")
            for path in ["/api/skills/writer/files/..%2Fother%2Fsecret.txt",
                         "/api/skills/writer/files/%2E%2E",
                         "/api/skills/writer/files/link.txt",
                         "/api/skills/..%2Fskill_output%2Fother/files/secret.txt",
                         "/api/skills/writer/files/missing.txt"]:
                assert (await http.get(path)).status_code == 404, path
            # Nor offered: the page links only what it serves.
            again = (await http.post("/api/skills/writer/run", json={"params": {"text": "x"}})).json()
            assert again["success"] is True and [f["name"] for f in again["files"]] == ["note.txt"]
            assert (await http.post("/api/skills/nope/run", json={"params": {}})).status_code == 404
            assert (await http.post("/api/skills/writer/run", json={"params": [1]})).status_code == 422
            failed = (await http.post("/api/skills/writer/run", json={"params": {}})).json()
            assert failed["success"] is False and failed["error"].startswith("KeyError")


@pytest.mark.parametrize("filename, media_type, disposition", [
    ("page.html", "text/html", 'attachment; filename="page.html"'),
    ("chart.svg", "image/svg+xml", 'attachment; filename="chart.svg"'),
    ("notes.txt", "text/plain", 'attachment; filename="notes.txt"'),
    ("data", "application/octet-stream", 'attachment; filename="data"'),
    ('say "hi"; x=1.html', "text/html",
     "attachment; filename=\"say__hi___x_1.html\"; filename*=UTF-8''say%20%22hi%22%3B%20x%3D1.html"),
    ("café.txt", "text/plain", "attachment; filename=\"caf_.txt\"; filename*=UTF-8''caf%C3%A9.txt"),
    ("shot.png", "image/png", None),
    ("photo.JPG", "image/jpeg", None),
    ("anim.gif", "image/gif", None),
    ("pic.webp", "image/webp", None),
])
async def test_skill_output_files_cannot_act_as_pages_of_the_host(settings, skill_home, filename, media_type,
                                                                    disposition):
    import httpx
    from urllib.parse import quote

    folder = skill_home.output / "writer"
    folder.mkdir(parents=True)
    (folder / filename).write_bytes(b"<script>parent.postMessage(1, '*')</script>")
    transport = httpx.ASGITransport(app=create_app(settings))
    async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1", headers=AUTH) as http:
        served = await http.get("/api/skills/writer/files/" + quote(filename))
    assert served.status_code == 200
    assert served.headers["content-type"].split(";")[0] == media_type
    assert served.headers["x-content-type-options"] == "nosniff"
    assert served.headers["content-security-policy"] == "sandbox"
    assert served.headers.get("content-disposition") == disposition
