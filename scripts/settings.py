"""The reference host's settings as serve.sh sees them, before any set-up.

    python3 scripts/settings.py port    # the port to serve on
    python3 scripts/settings.py list    # every setting, its value and where it comes from

Standard library only (it runs on a bare python3, before the environment
exists).  Each setting is an environment variable, else a key of
~/.orvex/host.json, else the default: the README's settings table, which a
test compares with the list below.  A value that is not valid is reported
in the user's words and the next source applies.  Keys and tokens are read
from the environment only and never shown, only whether they are set.
"""

import json
import os
import sys

# The host judges a port in one place, with the standard library only.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "host"))
from orvex_host.ports import port_number  # noqa: E402

# (environment variable, host.json key or None, default shown, kind, meaning)
SETTINGS = [
    ("ORVEX_PORT", "port", "8765", "port", "port on 127.0.0.1 (--port wins)"),
    ("ORVEX_LLM_BASE_URL", "llm_base_url", "", "text",
     "OpenAI-compatible chat-completions service (none: the offline demo agent)"),
    ("ORVEX_LLM_API_KEY", None, "", "secret", "its key"),
    ("ORVEX_LLM_MODEL", "llm_model", "gpt-4.1-mini", "text", "its model"),
    ("ANTHROPIC_API_KEY", None, "", "secret", "turns computer use on (with an X display)"),
    ("ANTHROPIC_BASE_URL", None, "", "text", "another Messages API address"),
    ("ORVEX_CU_MODEL", "cu_model", "claude-sonnet-4-6", "text", "the computer-use model"),
    ("ORVEX_COMPUTER_USE", "computer_use", "true", "bool", "false keeps computer use off"),
    ("DISPLAY", None, "", "text", "the X display computer use sees and drives"),
    ("ORVEX_SKILL_MODEL", "skill_model", "", "text",
     "the model of the skills' language-model calls (none: the chat model with a model service, else gpt-4.1-mini)"),
    ("ORVEX_HEARTBEAT_INTERVAL", "heartbeat_interval", "300", "interval",
     "default heartbeat interval in seconds"),
    ("DISCORD_BOT_TOKEN", None, "", "secret", "turns the Discord bridge on"),
    ("ORVEX_DISCORD_CHANNELS", "discord_channels", "", "ids", "channels whose messages may drive the agent"),
    ("ORVEX_DISCORD_USERS", "discord_users", "", "ids", "users who may drive it from any channel"),
    ("ORVEX_TOKEN", None, "", "secret", "the access token, pinned (else a new one at each start)"),
    ("ORVEX_MAX_BODY_BYTES", "max_body_bytes", "1048576", "count 1024",
     "largest request body in bytes (larger: 413)"),
    ("ORVEX_MAX_FRAME_BYTES", "max_frame_bytes", "8388608", "count 65536",
     "largest WebSocket message in bytes (larger: closed with 1009)"),
    ("ORVEX_HEADER_TIMEOUT", "header_timeout", "5", "seconds 300",
     "seconds a connection has to send a complete request head"),
    ("PLAYWRIGHT_BROWSERS_PATH", None, ".playwright-browsers/", "text", "where the set-up laid out Chromium"),
]

WEEK = 7 * 24 * 3600


def config_path():
    return os.path.join(os.path.expanduser("~"), ".orvex", "host.json")


def check(kind, value):
    """The value as it would be used, or ValueError saying what was expected."""
    if kind in ("text", "secret"):
        if not isinstance(value, str):
            raise ValueError("expected text")
        return value.strip()
    if kind == "port":
        port = port_number(value if isinstance(value, (bool, int)) else str(value))
        if port is None:
            raise ValueError("expected a port number from 1 to 65535 (0 picks a free one)")
        return port
    if kind == "bool":
        text = str(value).strip().lower()
        if value is True or text in ("1", "true", "yes", "on"):
            return True
        if value is False or text in ("0", "false", "no", "off"):
            return False
        raise ValueError("expected true or false")
    if kind == "interval":
        try:
            seconds = float(value)
        except (TypeError, ValueError):
            seconds = None
        if isinstance(value, bool) or seconds is None or not 0 < seconds <= WEEK:
            raise ValueError("expected a number of seconds, more than 0 and at most %d (a week)" % WEEK)
        return seconds
    if kind.startswith("count "):
        least = int(kind.split()[1])
        text = str(value).strip()
        if isinstance(value, bool) or not (text.isdigit() and int(text) >= least):
            raise ValueError("expected a whole number, at least %d" % least)
        return int(text)
    if kind.startswith("seconds "):
        most = float(kind.split()[1])
        try:
            seconds = float(value)
        except (TypeError, ValueError):
            seconds = None
        if isinstance(value, bool) or seconds is None or not 0 < seconds <= most:
            raise ValueError("expected a number of seconds, more than 0 and at most %g" % most)
        return seconds
    if kind == "ids":
        items = value
        if isinstance(value, str):
            items = json.loads(value) if value.strip().startswith("[") else value.replace(",", " ").split()
        if not isinstance(items, list) or not all(str(i).strip().isdigit() for i in items):
            raise ValueError("expected Discord ids (numbers), comma-separated or a JSON list")
        return [int(i) for i in items]
    raise AssertionError(kind)


def read_file(problems):
    path = config_path()
    if not os.path.isfile(path):
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            loaded = json.load(f)
    except (OSError, ValueError) as exc:
        problems.append("%s is not read: it is no valid JSON (%s)" % (path, exc))
        return {}
    if not isinstance(loaded, dict):
        problems.append("%s is not read: expected a JSON object ({\"port\": 8765, ...})" % path)
        return {}
    return loaded


def resolve(environ=None):
    """[(name, key, value, source, kind, meaning)], and the problems found."""
    environ = os.environ if environ is None else environ
    problems = []
    from_file = read_file(problems)
    rows = []
    for name, key, default, kind, meaning in SETTINGS:
        value, source = default, "default"
        candidates = []
        if environ.get(name, "") != "":
            candidates.append((environ[name], "environment", name))
        if key is not None and key in from_file:
            candidates.append((from_file[key], "~/.orvex/host.json", '"%s" in ~/.orvex/host.json' % key))
        for raw, where, label in candidates:
            try:
                check(kind, raw)
            except ValueError as exc:
                problems.append("ignoring %s=%s: %s" % (label, json.dumps(raw) if where != "environment"
                                                       else repr(raw), exc))
                continue
            value, source = raw, where
            break
        rows.append((name, key, value, source, kind, meaning))
    return rows, problems


def shown(value, kind):
    if kind == "secret":
        return "(set)" if value else "(not set)"
    if value == "" or value == []:
        return "(none)"
    return value if isinstance(value, str) else json.dumps(value)


def main(argv):
    if argv in (["-h"], ["--help"]):
        first, _, rest = __doc__.split("\n\n", 2)
        print("Usage: python3 scripts/settings.py port|list\n\n%s\n\n%s" % (first, rest.strip()))
        return 0
    if len(argv) != 1 or argv[0] not in ("port", "list"):
        print("settings.py: expected port or list, not %r" % " ".join(argv), file=sys.stderr)
        print("Usage: python3 scripts/settings.py port|list   (--help explains)", file=sys.stderr)
        return 2
    rows, problems = resolve()
    for problem in problems:
        print("serve: " + problem, file=sys.stderr)
    if argv[0] == "port":
        (port,) = [check("port", value) for name, _, value, _, _, _ in rows if name == "ORVEX_PORT"]
        print(port)
        return 0
    print("Settings (an environment variable, else its key in ~/.orvex/host.json, else the default;")
    print("keys and tokens from the environment only):")
    for name, key, value, source, kind, meaning in rows:
        print("  %-26s %-22s from %s" % (name, shown(value, kind), source))
        print("  %-26s %s%s" % ("", meaning, "" if key else " (environment only)"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
