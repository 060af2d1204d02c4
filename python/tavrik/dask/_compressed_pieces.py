"""Compressed local files cut into decompressed ranges on the client: each piece carries a
checkpoint (in its identity) from which its worker decompresses only its own range, so workers
need no index file."""

from __future__ import annotations

import os
from typing import Callable, List, Optional, Tuple

from .._compressed import (
    FORMAT_NONE,
    CompressedIdentity,
    detect,
    format_name,
    index_for,
    open_compressed,
)
from .._errors import TavrikError, UnsupportedFormatError
from .._library import get_library
from .._read import OPEN_FLAGS
from .._rule import Rule
from ._pieces import Piece

__all__ = ["compression_by_magic", "plan_compressed"]

_DEFLATE_MOST_EXPANSION = 1032


def compression_by_magic(path: str) -> Optional[str]:
    """The compression a local file's first bytes show (Dask's name), ``None`` for none or
    when the library reads no compressed data."""
    library = get_library()
    if getattr(library, "tavrik_detect_format", None) is None:
        return None
    try:
        fd = os.open(path, OPEN_FLAGS)
    except OSError:
        return None  # planning names the trouble
    try:
        found = detect(library, fd, path)
    except TavrikError:
        return None
    finally:
        os.close(fd)
    return None if found == FORMAT_NONE else format_name(found)


def plan_compressed(
    path: str,
    npartitions: Optional[int],
    blocksize: Optional[int],
    rule: Rule,
    compression: str,
    header: Optional[Callable[..., Tuple[int, Optional[bytes]]]],
) -> Optional[List[Piece]]:
    """The pieces of a compressed file cut by its decompressed size, or ``None`` when it is
    read whole: neither ``npartitions`` nor ``blocksize`` asks for more than one partition, it
    is a ``.zip``, or the library cannot read its format."""
    from ._planning import partitions_for, unchanged_during_planning

    if compression == "zip" or (npartitions is None and blocksize is None):
        return None
    # deflate expands at most 1032-fold: a gzip file that small is one block, read whole
    # without a pass to index it.
    if compression == "gzip" and npartitions is None and blocksize is not None:
        if os.stat(path).st_size * _DEFLATE_MOST_EXPANSION < blocksize:
            return None
    try:
        held = open_compressed(path, compression)
    except UnsupportedFormatError:
        return None
    if held is None:
        return None
    with held:
        fd = held.fd
        before = os.fstat(fd)
        index = index_for(fd, path, held.format)
        size = int(index.info().decompressed_size)
        count = partitions_for(size, npartitions, blocksize)
        ranges = index.plan(fd, count, rule) if size else [(0, 0)]
        begin, first_record = 0, None
        if header is not None and len(ranges) > 1:
            read = lambda at, length: index.read(fd, at, min(size, at + length))  # noqa: E731
            begin, first_record = header(read, size, rule)
        # The rows begin in the first piece: it reaches at least to where they begin.
        joined = [end for start, end in ranges if start <= begin]
        if joined:
            ranges = [(0, joined[-1]), *((s, e) for s, e in ranges if s > begin)]
        checkpoints = [index.checkpoint(start) if end > start else None for start, end in ranges]
        after = os.fstat(fd)
    file_identity = unchanged_during_planning(path, before, after)
    name = format_name(held.format)
    return [
        Piece(
            path, start, end, CompressedIdentity(size, file_identity, name, checkpoint, start),
            None, None, first_record if start > 0 else None,
        )  # fmt: skip
        for (start, end), checkpoint in zip(ranges, checkpoints)
    ]
