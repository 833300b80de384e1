"""Model text as safe HTML for the page.

CommonMark through ``markdown-it-py`` with raw HTML off (tables and
strikethrough on; images stay as their text), code fences highlighted by ``pygments`` with CSS classes
(the colours are in style.css), and ``nh3`` after it as the sanitiser: only
the tags and attributes below survive, links get ``target="_blank"`` and
``rel="noopener noreferrer"``, and only http(s) and mailto links stay.
"""

from __future__ import annotations

from functools import lru_cache
from html import escape
from typing import Any

TAGS = {"p", "br", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "strong", "em", "s", "del", "code", "pre",
        "blockquote", "ul", "ol", "li", "a", "table", "thead", "tbody", "tr", "th", "td", "span", "div"}
ATTRIBUTES = {"a": {"href", "title", "target"}, "span": {"class"}, "code": {"class"}, "ol": {"start"}}


def _highlight(code: str, lang: str, _attrs: str) -> str:
    from pygments import highlight
    from pygments.formatters import HtmlFormatter
    from pygments.lexers import get_lexer_by_name
    from pygments.util import ClassNotFound

    try:
        lexer = get_lexer_by_name(lang) if lang else None
    except ClassNotFound:
        lexer = None
    if lexer is None:
        return ""  # markdown-it escapes it as plain code
    return highlight(code, lexer, HtmlFormatter(nowrap=True, classprefix="hl-"))


@lru_cache(maxsize=1)
def _parser() -> Any:
    from markdown_it import MarkdownIt

    md = MarkdownIt("commonmark", {"html": False, "linkify": False, "typographer": False,
                                   "highlight": _highlight})
    md.enable(["table", "strikethrough"])
    return md


def _sanitise(html: str) -> str:
    import nh3

    def keep(tag: str, attribute: str, value: str) -> str | None:
        if attribute == "class":
            return " ".join(c for c in value.split() if c.startswith(("hl-", "language-"))) or None
        return value

    return nh3.clean(html, tags=TAGS, attributes=ATTRIBUTES, url_schemes={"http", "https", "mailto"},
                     link_rel="noopener noreferrer", attribute_filter=keep,
                     set_tag_attribute_values={"a": {"target": "_blank"}})


def markdown_html(text: str) -> str:
    """The sanitised HTML of ``text`` (markdown); plain escaped text if the
    renderer is missing."""
    try:
        rendered = _parser().render(text)
    except ImportError:
        return "<p>%s</p>" % escape(text).replace("\n", "<br>")
    return _sanitise(rendered)
