"""Message catalogues (.mo files) written for tests, as a machine's packages
install them under /usr/share/locale."""
from __future__ import annotations

import struct
from typing import Dict


def write_mo(path, messages: Dict[str, str]) -> None:
    """A GNU .mo file of `messages` (msgid -> translation), in UTF-8 with the
    header gettext reads the charset from."""
    entries = sorted({"": "Content-Type: text/plain; charset=UTF-8\n", **messages}.items())
    ids = [k.encode("utf-8") for k, _ in entries]
    strs = [v.encode("utf-8") for _, v in entries]
    n = len(entries)
    # Header (7 words), the two tables of (length, offset), then the strings.
    start = 7 * 4 + 2 * n * 8
    table, blob = [], b""
    for s in ids + strs:
        table.append((len(s), start + len(blob)))
        blob += s + b"\0"
    head = struct.pack("<7I", 0x950412DE, 0, n, 28, 28 + n * 8, 0, 0)
    with open(path, "wb") as f:
        f.write(head + b"".join(struct.pack("<2I", *t) for t in table) + blob)
