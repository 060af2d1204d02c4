"""The cache folder of compressed files' indexes, shared with the ``tavrik`` tool.

Entries live in ``$XDG_CACHE_HOME/tavrik`` (else ``~/.cache/tavrik``), one per input, named by
the 64-bit FNV-1a hash of what they were made from (a file's real path and identity, or a URL
with its ETag, Last-Modified and size) as 16 hex digits and ``.tavrik-index``, exactly as the
tool names them, so either finds what the other kept. An entry is written to a temporary file
in the folder and renamed into place (concurrent writers each put a whole entry there); every
use touches it, and after a write the least recently used entries are removed until the folder
holds at most 1 GiB (``TAVRIK_INDEX_CACHE_SIZE`` sets another limit, e.g. ``512M``). The library
checks an entry against the data when it loads it, so a damaged or stale one is rebuilt.
"""

from __future__ import annotations

import itertools
import os
import re
import time
from typing import List, Optional, Tuple

__all__ = ["cache_folder", "file_key", "url_key", "entry_path", "load", "store", "write_atomically"]

SUFFIX = ".tavrik-index"
DEFAULT_LIMIT = 1 << 30
_TEMPORARY = ".tmp-"
_ABANDONED_SECONDS = 3600
_serial = itertools.count()


def cache_folder() -> Optional[str]:
    """The folder the environment names, or ``None`` when neither variable gives one."""
    xdg = os.environ.get("XDG_CACHE_HOME", "")
    if xdg.startswith("/"):
        return os.path.join(xdg, "tavrik")
    home = os.environ.get("HOME", "")
    if home.startswith("/"):
        return os.path.join(home, ".cache", "tavrik")
    return None


def limit() -> int:
    text = os.environ.get("TAVRIK_INDEX_CACHE_SIZE", "")
    if not text:
        return DEFAULT_LIMIT
    match = re.fullmatch(r"(\d+)(?:([KMGTPEkmgt])(iB|B|D)?)?", text)
    if match is None:
        raise ValueError(f"TAVRIK_INDEX_CACHE_SIZE: bad size {text!r} (use e.g. 512M, 2GiB)")
    value, letter, base = match.groups()
    if letter is None:
        return int(value)
    power = "KMGTPE".index(letter.upper()) + 1
    return int(value) * (1000 if base in ("B", "D") else 1024) ** power


def file_key(path: str, status: os.stat_result) -> bytes:
    real = os.fsencode(os.path.realpath(path))
    tail = (
        f"{status.st_size} {status.st_mtime_ns} {status.st_ctime_ns} {status.st_ino} "
        f"{status.st_dev}"
    )  # fmt: skip
    return b"file\n" + real + b"\n" + tail.encode()


def url_key(url: str, stamps: str, size: int) -> bytes:
    """A URL's key: the URL, what its store says changes with it (ETag, Last-Modified, ...)
    and its size."""
    return f"url\n{url}\n{stamps}\n{size}".encode()


def stem(key: bytes) -> str:
    value = 0xCBF29CE484222325
    for byte in key:
        value ^= byte
        value = (value * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{value:016x}"


def entry_path(folder: str, key: bytes) -> str:
    return os.path.join(folder, stem(key) + SUFFIX)


def load(folder: str, key: bytes) -> Optional[bytes]:
    """The entry's bytes, touched as used now; ``None`` when there is none or it is unreadable."""
    path = entry_path(folder, key)
    try:
        with open(path, "rb") as entry:
            data = entry.read()
            os.utime(entry.fileno())
        return data
    except OSError:
        return None


def store(folder: str, key: bytes, data: bytes) -> Optional[str]:
    """Writes the entry and prunes the folder; its path, or ``None`` when the folder cannot be
    written (the caller goes on without a cache)."""
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
        path = entry_path(folder, key)
        write_atomically(path, data)
    except OSError:
        return None
    prune(folder, keep=path)
    return path


def write_atomically(path: str, data: bytes) -> None:
    """Writes ``data`` to ``path`` through a temporary file beside it and a rename."""
    folder, name = os.path.split(os.path.abspath(path))
    temporary = os.path.join(folder, f"{_TEMPORARY}{os.getpid()}-py{next(_serial)}-{name}")
    try:
        with open(temporary, "xb") as out:
            out.write(data)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def prune(folder: str, keep: str = "") -> None:
    """Removes the least recently used entries beyond the limit (never ``keep``), and
    temporary files that writers which died left behind."""
    entries: List[Tuple[int, int, str]] = []
    total = 0
    now = time.time_ns()
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        path = os.path.join(folder, name)
        try:
            status = os.lstat(path)
        except OSError:
            continue
        if name.startswith(_TEMPORARY):
            if now - status.st_mtime_ns > _ABANDONED_SECONDS * 10**9:
                _unlink(path)
            continue
        if not name.endswith(SUFFIX):
            continue
        entries.append((status.st_mtime_ns, status.st_size, path))
        total += status.st_size
    most = limit()
    for _, size, path in sorted(entries):
        if total <= most:
            break
        if path != keep and _unlink(path):
            total -= size


def _unlink(path: str) -> bool:
    try:
        os.unlink(path)
        return True
    except FileNotFoundError:
        return True
    except OSError:
        return False
