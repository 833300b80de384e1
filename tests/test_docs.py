"""The integration guide's protocol examples are valid messages: every line
of its json blocks, and every JSON object in the client message table, is a
JSON object with a "type"."""

from __future__ import annotations

import json
import re
from pathlib import Path

GUIDE = Path(__file__).parent.parent / "docs" / "integration.md"


def test_guide_json_examples_are_messages() -> None:
    text = GUIDE.read_text(encoding="utf-8")
    blocks = re.findall(r"```json\n(.*?)```", text, re.S)
    lines = [line for block in blocks for line in block.splitlines() if line.strip()]
    client = re.findall(r"^\| `\w+` \| `(\{.*?\})` \|", text, re.M)
    assert len(lines) > 20 and len(client) == 7
    for example in lines + client:
        message = json.loads(example)
        assert isinstance(message, dict) and isinstance(message.get("type"), str), example
