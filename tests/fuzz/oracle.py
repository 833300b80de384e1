"""What the fuzzed native routines must compute, written with Python's own
string operations.  The fuzz harnesses run this module in an embedded
interpreter and compare every result with it."""


# ---------------------------------------------------------------- editor text


def view_text(content, path, view_range):
    lines = content.splitlines()
    numbers = range(1, len(lines) + 1)
    if view_range and len(view_range) == 2:
        start, end = view_range
        lines, numbers = lines[start - 1:end], numbers[start - 1:end]
        header = f"Lines {start}-{end} of {path}:\n"
    else:
        header = f"Contents of {path}:\n"
    return header + "\n".join(f"{n:4d} | {line}" for n, line in zip(numbers, lines))


def replace_first(content, old_str, new_str):
    if old_str not in content:
        return None
    return content.replace(old_str, new_str, 1)


def insert_line(content, line, new_str):
    lines = content.splitlines(keepends=True)
    position = len(lines[:line]) if line >= 0 else max(len(lines) + line, 0)
    # Appended after a last line without terminator: that line is ended
    # first so that the two do not run together.
    if lines and position == len(lines) and lines[-1].splitlines() == [lines[-1]]:
        lines[-1] += "\n"
    lines.insert(line, new_str + "\n")
    return "".join(lines)


# ---------------------------------------------------------------- origin rule
# Headers arrive as bytes here; case folds for ASCII letters only.


def normalise_origin(origin):
    o = origin.lower().rstrip(b"/")
    for scheme, port in ((b"http://", b":80"), (b"https://", b":443")):
        if o.startswith(scheme) and o.endswith(port) and len(o) > len(port):
            o = o[:-len(port)]
    return o


def host_name(host):
    if host.startswith(b"["):
        close = host.find(b"]")
        return (host if close < 0 else host[:close + 1]).lower()
    return (host.rpartition(b":")[0] if b":" in host else host).lower()


def is_loopback_host(name):
    if name in (b"localhost", b"[::1]"):
        return True
    parts = name.split(b".")
    return (len(parts) == 4
            and all(1 <= len(p) <= 3 and p.isdigit() and int(p) <= 255 for p in parts)
            and int(parts[0]) == 127)


def origin_admitted(origin, host, secure, origins, hosts):
    o = normalise_origin(origin)
    if o in {normalise_origin(x) for x in origins}:
        return True
    if host is None:
        return False
    name = host_name(host)
    if not is_loopback_host(name) and name not in {h.lower() for h in hosts}:
        return False
    return o == normalise_origin((b"https://" if secure else b"http://") + host)
