"""The Discord bridge inside the running stand-in host: started and stopped with
the app, answering through the stand-in connector, mirrored to a browser client."""

import asyncio
import json

import httpx
from websockets.asyncio.client import connect

from support.doubles import wait_until
from support.servers import standin_host


async def test_a_discord_message_through_the_standin_host():
    with standin_host("--no-computer-use") as host:
        base = f"http://127.0.0.1:{host.port}"
        async with connect(host.url) as browser, httpx.AsyncClient(base_url=base, timeout=10) as http:
            await browser.send(json.dumps({"type": "ping"}))
            assert json.loads(await asyncio.wait_for(browser.recv(), 5)) == {"type": "pong"}

            metadata = {"author_name": "ann", "author_display_name": "Ann", "channel_id": "c-1"}
            response = await http.post("/standin/discord/messages", json={"text": "hello", "metadata": metadata})
            assert response.json() == {"delivered": True}

            seen = [json.loads(await asyncio.wait_for(browser.recv(), 5)) for _ in range(4)]
            assert seen[0] == {"type": "discord_message", "content": "💬 **Discord** (Ann): hello",
                               "source": "discord"}
            assert [m["type"] for m in seen[1:]] == ["thinking", "text", "done"]

            async def sent():
                return (await http.get("/standin/discord/sent")).json()

            deadline = asyncio.get_running_loop().time() + 5
            while not any(s["kind"] == "message" for s in await sent()):
                assert asyncio.get_running_loop().time() < deadline
                await asyncio.sleep(0.02)
            records = await sent()
            assert [s["kind"] for s in records] == ["typing", "message"]
            assert records[1]["channel_id"] == "c-1"
            assert records[1]["text"] == "Stand-in agent received: hello"
        host.process.terminate()
        host.process.wait(10)
        await wait_until(lambda: "Discord bridge stopped" in host.log_text(), timeout=5)
        log = host.log_text()
        assert "Discord bridge started — two-way messaging active" in log
        assert "Reply sent to Discord (msg_ids=[1])" in log
        assert "Traceback" not in log
