"""Pure-Python equivalents of the measured computer-use paths (the baseline):
the text editor tool and the gateway's computer-use streaming handler."""

import logging
from pathlib import Path

logger = logging.getLogger("orvex.sockhub.baseline")


async def execute_text_editor(tool_input):
    command = tool_input.get("command", "")
    path = tool_input.get("path", "")
    if not path:
        return {"type": "error", "error": "No path provided"}
    file_path = Path(path).expanduser()
    try:
        if command == "view":
            if not file_path.exists():
                return {"type": "error", "error": f"File not found: {path}"}
            content = file_path.read_text()
            lines = content.splitlines()
            view_range = tool_input.get("view_range")
            if view_range and len(view_range) == 2:
                start, end = view_range
                shown = lines[start - 1:end]
                header = f"Lines {start}-{end} of {path}:\n"
                numbered = [f"{i:4d} | {line}" for i, line in enumerate(shown, start=start)]
            else:
                header = f"Contents of {path}:\n"
                numbered = [f"{i:4d} | {line}" for i, line in enumerate(lines, start=1)]
            return {"type": "text", "text": header + "\n".join(numbered)}
        if command == "str_replace":
            if not file_path.exists():
                return {"type": "error", "error": f"File not found: {path}"}
            old_str = tool_input.get("old_str", "")
            new_str = tool_input.get("new_str", "")
            content = file_path.read_text()
            if old_str not in content:
                return {"type": "error", "error": f"String not found in {path}: {old_str[:100]}"}
            file_path.write_text(content.replace(old_str, new_str, 1))
            return {"type": "text", "text": f"Replaced text in {path}"}
        if command == "insert":
            if not file_path.exists():
                return {"type": "error", "error": f"File not found: {path}"}
            insert_line = tool_input.get("insert_line", 0)
            new_str = tool_input.get("new_str", "")
            content = file_path.read_text()
            lines = content.splitlines(keepends=True)
            lines.insert(insert_line, new_str + "\n")
            file_path.write_text("".join(lines))
            return {"type": "text", "text": f"Inserted text at line {insert_line} in {path}"}
        return {"type": "error", "error": f"Unknown editor command: {command}"}
    except Exception as e:
        return {"type": "error", "error": f"Editor error: {e}"}


async def _handle_computer_use_chat(websocket, cu_agent, user_text):
    from orvex.core.deskhand import ComputerUseEvent  # noqa: F401

    logger.info(f"Computer Use agent handling: {user_text[:80]}")
    await websocket.send_json({
        "type": "mode",
        "mode": "computer_use",
        "message": "Using Computer Use mode — I can see and control your screen",
    })
    try:
        async for event in cu_agent.run_task(user_text):
            data = event.data
            kind = event.type
            if kind == "tool_call":
                name = data.get("tool", "")
                tool_input = data.get("input", {})
                if name == "computer":
                    action = tool_input.get("action", "") if isinstance(tool_input, dict) else ""
                    name = f"computer.{action}"
                msg = {"type": "tool_call", "id": data.get("id", ""), "tool": name, "arguments": tool_input}
            elif kind == "tool_result":
                msg = {"type": "tool_result", "id": data.get("id", ""), "tool": data.get("tool", "")}
                result = data.get("result", {})
                if isinstance(result, dict):
                    if result.get("type") == "image":
                        msg["screenshot"] = True
                        msg["image_base64"] = result.get("base64", "")
                        msg["result"] = "Screenshot captured"
                    elif result.get("type") == "error":
                        msg["result"] = result.get("error", "Unknown error")
                        msg["error"] = True
                    else:
                        msg["result"] = result["text"] if "text" in result else str(result)
                else:
                    msg["result"] = str(result)
            elif kind == "text":
                msg = {"type": "text", "content": data.get("content", "")}
            elif kind == "thinking":
                msg = {"type": "thinking", "message": data.get("message", "")}
            elif kind == "iteration":
                msg = {"type": "iteration", "number": data.get("number", 0), "max": data.get("max", 50)}
            elif kind == "done":
                msg = {"type": "done", "iterations": data.get("iterations", 0)}
            elif kind == "error":
                msg = {"type": "error", "message": data.get("message", "Unknown error")}
            elif kind == "cancelled":
                msg = {"type": "cancelled", "message": data.get("message", "Task cancelled")}
            else:
                continue
            await websocket.send_json(msg)
    except Exception as e:
        logger.exception("Computer Use agent error")
        await websocket.send_json({"type": "error", "message": f"Computer Use error: {e}"})
