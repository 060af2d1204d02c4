"""Dask bags over record-aligned ranges of one file.

The ranges are planned once, on the client, through a descriptor of the file with
:func:`tavrik.plan`; the file's identity (size, modification time, inode and device, from the
same descriptor) is taken with them. The task graph then carries only the path, the identity
and ``(start, end)`` per partition: each worker opens the file itself, checks that it is still
the file that was planned, and reads its own range with ``os.pread``. Workers on other machines
need the same file at the same path through a shared file system; a copy is another file (its
inode differs) and is refused. Workers never load the tavrik library.

A file that is replaced, rewritten or shortened after planning makes the worker that finds it
raise :class:`tavrik.FileChangedError` ("file changed since planning: PATH (...)") instead of
returning records cut in the wrong places.

    >>> import tavrik.dask
    >>> bag = tavrik.dask.read_records("/data/events.log", npartitions=64)
    >>> bag.map(len).sum().compute()
"""

from __future__ import annotations

import os
import stat
from typing import List, NamedTuple, Optional, Sequence, Tuple, Union

import dask.bag as db
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from ._args import PathArg, check_count, check_delimiter
from ._errors import FileChangedError, os_error
from ._plan import plan, plan_descriptor

__all__ = ["FileIdentity", "read_records", "read_blocks", "read_range", "split_records"]

Range = Tuple[int, int]

# Opening never blocks, not even on a FIFO put where the file was.
_OPEN_FLAGS = os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK


def _kernel_id() -> Optional[str]:
    # Device numbers mean something only within one running kernel; this tells whether a worker
    # shares the planner's (same machine and boot, containers included).
    try:
        with open("/proc/sys/kernel/random/boot_id") as boot_id:
            return boot_id.read().strip() or None
    except OSError:
        return None


class FileIdentity(NamedTuple):
    """What a planned file looked like: a worker reads only a file that still matches."""

    size: int
    mtime_ns: int
    inode: int
    device: int
    kernel: Optional[str]  # boot id of the planning machine; ``device`` is compared only there

    @classmethod
    def of(cls, status: os.stat_result) -> "FileIdentity":
        return cls(status.st_size, status.st_mtime_ns, status.st_ino, status.st_dev, _kernel_id())

    def differences(self, status: os.stat_result) -> List[str]:
        """How the file described by ``status`` differs from this one ("size 10 -> 7", ...)."""
        found = []
        if not stat.S_ISREG(status.st_mode):
            found.append("no longer a regular file")
        pairs = [
            ("size", self.size, status.st_size),
            ("mtime_ns", self.mtime_ns, status.st_mtime_ns),
            ("inode", self.inode, status.st_ino),
        ]
        if self.kernel is not None and self.kernel == _kernel_id():
            pairs.append(("device", self.device, status.st_dev))
        found.extend(f"{name} {old} -> {new}" for name, old, new in pairs if old != new)
        return found


def _changed(path: Union[str, bytes], detail: str) -> FileChangedError:
    return FileChangedError(f"file changed since planning: {os.fsdecode(path)} ({detail})", path)


def read_range(
    path: Union[str, bytes], start: int, end: int, identity: Optional[FileIdentity] = None
) -> bytes:
    """Reads bytes ``[start, end)`` of the file with positional reads.

    With ``identity`` (taken when the ranges were planned), the file opened is first checked
    against it. Raises :class:`tavrik.FileChangedError` if it differs, or if the file ends
    before ``end``: the file changed after the ranges were planned, and reading on would give
    records cut in the wrong places or silently lose some.
    """
    length = end - start
    if length <= 0 and identity is None:
        return b""
    fd = os.open(path, _OPEN_FLAGS)
    try:
        if identity is not None:
            differences = identity.differences(os.fstat(fd))
            if differences:
                raise _changed(path, ", ".join(differences))
        if length <= 0:
            return b""
        os.posix_fadvise(fd, start, length, os.POSIX_FADV_SEQUENTIAL)
        first = os.pread(fd, length, start)
        if len(first) == length:  # the usual case: one read, no extra copy
            return first
        parts = [first]
        got = len(first)
        while got < length:
            part = os.pread(fd, length - got, start + got)
            if not part:
                raise _changed(
                    path, f"it ends at {start + got}, inside the planned range [{start}, {end})"
                )
            parts.append(part)
            got += len(part)
        return b"".join(parts)
    finally:
        os.close(fd)


def split_records(block: bytes, delimiter: bytes, keep_delimiter: bool = False) -> List[bytes]:
    """Splits a block into records. A trailing delimiter does not make an empty last record;
    text after the last delimiter is a record of its own."""
    records = block.split(delimiter)
    tail = records.pop()
    if keep_delimiter:
        records = [record + delimiter for record in records]
    if tail:
        records.append(tail)
    return records


def _records_of_range(
    path: Union[str, bytes],
    start: int,
    end: int,
    identity: FileIdentity,
    delimiter: bytes,
    keep_delimiter: bool,
) -> List[bytes]:
    return split_records(read_range(path, start, end, identity), delimiter, keep_delimiter)


def _block_of_range(
    path: Union[str, bytes], start: int, end: int, identity: FileIdentity
) -> List[bytes]:
    return [read_range(path, start, end, identity)]


def _planned(path: PathArg, npartitions: int, delimiter: bytes, mode: str) -> tuple:
    # Workers may run elsewhere with another working directory.
    absolute = os.path.abspath(os.fspath(path))
    try:
        fd = os.open(absolute, _OPEN_FLAGS)
    except OSError as err:
        # Let the library name the reason, as every other entry point does: open(2) says
        # "No such device or address" for a socket, the library "not a regular file: socket".
        plan(absolute, 1, delimiter, mode)
        raise os_error(err.errno, f"cannot open: {err.strerror}", absolute) from None
    try:
        # Planned through the descriptor and identified from it: the identity is that of the
        # file the ranges belong to, even if the path is renamed over meanwhile. A write during
        # planning shows as a changed identity.
        before = os.fstat(fd)
        ranges: Sequence[Range] = plan_descriptor(
            fd, npartitions, delimiter, mode, filename=absolute
        )
        after = os.fstat(fd)
    finally:
        os.close(fd)
    identity = FileIdentity.of(after)
    differences = FileIdentity.of(before).differences(after)
    if differences:
        raise FileChangedError(
            f"file changed during planning: {absolute} ({', '.join(differences)})", absolute
        )
    if not ranges:
        ranges = [(0, 0)]  # an empty file: one empty partition keeps the bag usable
    # The identity goes into the name too, so a rewritten file never matches old results.
    token = tokenize(absolute, list(ranges), delimiter, tuple(identity))
    return absolute, ranges, identity, token


def _bag(name: str, tasks: dict, npartitions: int) -> db.Bag:
    graph = HighLevelGraph.from_collections(name, tasks, dependencies=())
    return db.Bag(graph, name, npartitions)


def read_records(
    path: PathArg,
    npartitions: int,
    delimiter: bytes = b"\n",
    mode: str = "pread",
    keep_delimiter: bool = False,
) -> db.Bag:
    """A bag of the file's records (``bytes``), one partition per planned range.

    Every record appears exactly once whatever ``npartitions`` is; a bag has fewer partitions
    than asked for when the file has too few records. ``delimiter`` is one byte or a pattern
    such as ``b"\\r\\n"``; records leave it out unless ``keep_delimiter`` is true. ``mode`` is
    the planning mode of :func:`tavrik.plan`.
    """
    check_count("npartitions", npartitions)
    pattern = check_delimiter(delimiter)
    absolute, ranges, identity, token = _planned(path, npartitions, pattern, mode)
    name = "tavrik-read-records-" + tokenize(token, bool(keep_delimiter))
    tasks = {
        (name, i): (
            _records_of_range, absolute, start, end, identity, pattern, bool(keep_delimiter)
        )
        for i, (start, end) in enumerate(ranges)
    }
    return _bag(name, tasks, len(ranges))


def read_blocks(
    path: PathArg,
    npartitions: int,
    delimiter: bytes = b"\n",
    mode: str = "pread",
) -> db.Bag:
    """A bag with one ``bytes`` block per planned range; each block holds whole records."""
    check_count("npartitions", npartitions)
    pattern = check_delimiter(delimiter)
    absolute, ranges, identity, token = _planned(path, npartitions, pattern, mode)
    name = "tavrik-read-blocks-" + token
    tasks = {
        (name, i): (_block_of_range, absolute, start, end, identity)
        for i, (start, end) in enumerate(ranges)
    }
    return _bag(name, tasks, len(ranges))
