"""Dask bags over record-aligned ranges of one file.

The ranges are planned once, on the client, with :func:`tavrik.plan`. The task graph then
carries only ``(path, start, end)`` per partition: each worker opens the file itself and reads
its own range with ``os.pread``, so workers on other machines only need to see the same file
at the same path. Workers never load the tavrik library.

    >>> import tavrik.dask
    >>> bag = tavrik.dask.read_records("/data/events.log", npartitions=64)
    >>> bag.map(len).sum().compute()
"""

from __future__ import annotations

import os
from typing import List, Sequence, Tuple, Union

import dask.bag as db
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from ._args import PathArg, check_count, check_delimiter
from ._plan import plan

__all__ = ["read_records", "read_blocks", "read_range", "split_records"]

Range = Tuple[int, int]


def read_range(path: Union[str, bytes], start: int, end: int) -> bytes:
    """Reads bytes ``[start, end)`` of the file with positional reads.

    Raises ``OSError`` if the file ends before ``end``: it changed after the ranges were
    planned, and a shorter block would silently lose records.
    """
    length = end - start
    if length <= 0:
        return b""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.posix_fadvise(fd, start, length, os.POSIX_FADV_SEQUENTIAL)
        first = os.pread(fd, length, start)
        if len(first) == length:  # the usual case: one read, no extra copy
            return first
        parts = [first]
        got = len(first)
        while got < length:
            part = os.pread(fd, length - got, start + got)
            if not part:
                raise OSError(
                    f"{os.fsdecode(path)!r} ends at {start + got}, inside the planned range "
                    f"[{start}, {end}); the file changed after planning"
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
    path: Union[str, bytes], start: int, end: int, delimiter: bytes, keep_delimiter: bool
) -> List[bytes]:
    return split_records(read_range(path, start, end), delimiter, keep_delimiter)


def _block_of_range(path: Union[str, bytes], start: int, end: int) -> List[bytes]:
    return [read_range(path, start, end)]


def _planned(path: PathArg, npartitions: int, delimiter: bytes, mode: str) -> tuple:
    # Workers may run elsewhere with another working directory.
    absolute = os.path.abspath(os.fspath(path))
    ranges: Sequence[Range] = plan(absolute, npartitions, delimiter, mode)
    if not ranges:
        ranges = [(0, 0)]  # an empty file: one empty partition keeps the bag usable
    stat = os.stat(absolute)
    # The file's identity goes into the name, so a rewritten file never matches old results.
    token = tokenize(absolute, list(ranges), delimiter, stat.st_size, stat.st_mtime_ns)
    return absolute, ranges, token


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
    absolute, ranges, token = _planned(path, npartitions, pattern, mode)
    name = "tavrik-read-records-" + tokenize(token, bool(keep_delimiter))
    tasks = {
        (name, i): (_records_of_range, absolute, start, end, pattern, bool(keep_delimiter))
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
    absolute, ranges, token = _planned(path, npartitions, pattern, mode)
    name = "tavrik-read-blocks-" + token
    tasks = {
        (name, i): (_block_of_range, absolute, start, end) for i, (start, end) in enumerate(ranges)
    }
    return _bag(name, tasks, len(ranges))
