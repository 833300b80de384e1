"""Model text as HTML: markdown renders, nothing from the model becomes markup of its own."""

from __future__ import annotations

from html.parser import HTMLParser

import pytest

from orvex_host.render import markdown_html

RENDERED = [
    ("# Title\n\n- one\n- **two**", ["<h1>Title</h1>", "<li><strong>two</strong></li>"]),
    ("| a | b |\n|---|:-:|\n| 1 | 2 |", ["<table>", "<th>a</th>", "<td>2</td>"]),
    ("[docs](https://example.com/x)", ['<a href="https://example.com/x" target="_blank" '
                                       'rel="noopener noreferrer">docs</a>']),
    ("```python\ndef f(): return 1\n```", ['<code class="language-python">', '<span class="hl-k">def</span>']),
    ("```\n<b>plain</b>\n```", ["<code>&lt;b&gt;plain&lt;/b&gt;\n</code>"]),
    ("~~gone~~ and `x<y`", ["<s>gone</s>", "<code>x&lt;y</code>"]),
]


@pytest.mark.parametrize("source, parts", RENDERED)
def test_markdown_renders(source, parts):
    html = markdown_html(source)
    for part in parts:
        assert part in html, html


HOSTILE = [
    "<script>alert(1)</script>",
    "<img src=x onerror=alert(1)>",
    "[click](javascript:alert(1))",
    "[click](data:text/html,<script>alert(1)</script>)",
    '<a href="https://x" onclick="alert(1)">x</a>',
    "![pic](https://tracker.example/p.png)",
    "```html\n<script>alert(1)</script>\n```",
    '[x](https://a.example "t\\" onmouseover=\\"alert(1)")',
    "<svg/onload=alert(1)>",
    "<style>body{display:none}</style>",
]


class _Markup(HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.tags: list[tuple[str, dict[str, str | None]]] = []

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))


@pytest.mark.parametrize("source", HOSTILE)
def test_model_text_never_becomes_markup(source):
    """What the page puts in as HTML holds only the renderer's plain tags:
    no script, image, style or handler, and links only to web and mail addresses."""
    parsed = _Markup()
    parsed.feed(markdown_html(source))
    for tag, attrs in parsed.tags:
        assert tag in {"p", "a", "pre", "code", "span"}, (tag, source)
        assert not any(name.startswith("on") or name == "style" for name in attrs), (attrs, source)
        if tag == "a":
            assert (attrs.get("href") or "").startswith(("https:", "http:", "mailto:")), attrs
            assert attrs["rel"] == "noopener noreferrer" and attrs["target"] == "_blank"
