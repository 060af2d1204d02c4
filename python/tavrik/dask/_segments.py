"""Quote-aware cuts planned by the workers: one task per fixed block of a file summarises the
block with the library; one small task composes the summaries into the file's cuts; each
partition is then parsed from its cut to the next.

No process reads the file whole: the client reads only the header and the type sample. A local
file's summary task has the library read just its block (positional reads, nothing kept), and
each partition task reads its own range afterwards, so every byte is read at most twice and no
block waits in memory for the cuts. A URL's block is fetched once and kept until its partition
is parsed, as a second fetch costs more than holding it; the partition reads on from the object
only when a record runs past the next block.
"""

from __future__ import annotations

import io
import os
from typing import Any, List, Optional, Tuple

from .._read import OPEN_FLAGS, open_checked, read_range
from .._remote import is_url
from .._rule import Rule, compose, has_input_summaries, summarize, summarize_descriptor
from ._pieces import Piece, compression_of
from ._planning import block_sizes, expand_paths, partitions_for, unchanged_during_planning

__all__ = ["worker_blocks", "worker_cut_parts", "local_cut_pieces", "PartitionStream"]

Range = Tuple[int, int]


def fetch_block(block: Piece, known: bytes = b"") -> bytes:
    """The block's bytes, after checking that its file is still the planned one; ``known``
    are its first bytes, read already while planning."""
    known = known[: block.end - block.start]
    if len(known) == block.end - block.start:
        return known
    return known + read_range(block.path, block.start + len(known), block.end, block.identity,
                              storage_options=block.storage_options)  # fmt: skip


def summarize_block(data: bytes, block: Piece, rule: Rule) -> bytes:
    return summarize(rule, data, block.start, block.end == block.identity.size)


def summarize_file_block(block: Piece, rule: Rule) -> bytes:
    """The summary of a local file's block, read by the library through a descriptor checked
    against the planned file; nothing of the block stays in memory."""
    fd = open_checked(block.path, block.identity)
    try:
        summary = summarize_descriptor(rule, fd, block.start, block.end, block.path)
    finally:
        os.close(fd)
    if summary is None:  # a worker's library older than the client's
        return summarize_block(fetch_block(block), block, rule)
    return summary


def partition_piece(block: Piece, cuts: List[Range], k: int) -> Piece:
    """Partition ``k``'s range, as a piece of block ``k``'s file."""
    start, end = cuts[k]
    return block._replace(start=start, end=end, header=block.header if start > 0 else None)


def read_partition(piece: Piece) -> Tuple[Piece, bytes]:
    """The partition and its bytes, read from the (checked) local file."""
    if piece.start == piece.end:
        return piece, b""
    return piece, read_range(piece.path, piece.start, piece.end, piece.identity)


class PartitionStream(io.RawIOBase):
    """The partition's header (when it has one), then bytes ``[start, end)`` of its local
    file, for a reader such as pandas: each read the reader asks for is one positional read,
    checked against the planned file, so the range is never held whole."""

    def __init__(self, piece: Piece) -> None:
        super().__init__()
        self._piece = piece
        self._at = piece.start
        self._header = piece.header or b""

    def readable(self) -> bool:
        return True

    def read(self, size: Optional[int] = -1) -> bytes:
        if self._header:
            cut = len(self._header) if size is None or size < 0 else size
            out, self._header = self._header[:cut], self._header[cut:]
            return out
        piece = self._piece
        end = piece.end if size is None or size < 0 else min(piece.end, self._at + size)
        if end <= self._at:
            return b""
        data = read_range(piece.path, self._at, end, piece.identity)
        self._at = end
        return data

    def readinto(self, buffer: Any) -> int:
        target = memoryview(buffer).cast("B")
        data = self.read(len(target))
        target[: len(data)] = data
        return len(data)


def compose_cuts(rule: Rule, *summaries: bytes) -> List[Range]:
    return compose(rule, list(summaries))


def head_of(data: bytes, block: Piece, cuts: List[Range], k: int) -> bytes:
    """What partition ``k - 1`` takes from block ``k``: the record that crosses into it."""
    start, end = cuts[k - 1]
    if start == end:
        return b""
    return data[max(0, start - block.start) : max(0, min(end, block.end) - block.start)]


def partition_bytes(
    data: bytes, block: Piece, cuts: List[Range], k: int, head: Optional[bytes]
) -> Tuple[Piece, bytes]:
    """Partition ``k``'s range and bytes: from its cut in block ``k`` (its own bytes) and the
    next block's head; a record longer than the next block is read on from the file."""
    piece = partition_piece(block, cuts, k)
    start, end = piece.start, piece.end
    if start == end:
        return piece, b""
    parts: List[Any] = [data[start - block.start :] if start < block.end else b""]
    if head:
        parts.append(head)
    fetched = max(block.end, start) + (len(head) if head else 0)
    if fetched < end:
        parts.append(read_range(block.path, fetched, end, block.identity,
                                storage_options=block.storage_options))  # fmt: skip
    return piece, b"".join(parts)


def plan_blocks(path: str, count: int, rule: Rule, finder, storage_options) -> Optional[List[Piece]]:
    """The file's ``count`` blocks of equal size (the last takes the rest), each carrying the
    header that ``finder`` finds at the file's start; ``None`` when the rows begin after the
    first block ends (the client then plans the file itself)."""
    if is_url(path):
        from .._remote import filesystem, identify, range_reader

        fs, inner = filesystem(path, storage_options)
        identity: Any = identify(fs, inner, path)
        size = identity.size
        first = finder(range_reader(fs, inner, size, sequential=False), size, rule)
    else:
        fd = os.open(path, OPEN_FLAGS)
        try:
            before = os.fstat(fd)
            size = before.st_size
            first = finder(lambda at, length: os.pread(fd, length, at), size, rule)
            after = os.fstat(fd)
        finally:
            os.close(fd)
        identity = unchanged_during_planning(path, before, after)
    begin, header = first
    bounds = [size * k // count for k in range(count + 1)]
    if count < 2 or begin + len(header or b"") >= bounds[1]:
        return None
    return [
        Piece(path, bounds[k], bounds[k + 1], identity, None, storage_options, header)
        for k in range(count)
    ]


def worker_blocks(urlpath, npartitions, blocksize, rule, compression, finder, storage_options):
    """Every file's blocks for cuts planned by the workers, or ``None`` when a file cannot be
    planned so (compressed, one block, rows that begin after the first block)."""
    npartitions, size = block_sizes(npartitions, blocksize)
    found = []
    for path in expand_paths(urlpath, storage_options):
        if compression_of(path, compression) is not None:
            return None
        if is_url(path):
            from .._remote import filesystem, identify

            fs, inner = filesystem(path, storage_options)
            total = identify(fs, inner, path).size
        else:
            total = os.stat(path).st_size
        count = partitions_for(total, npartitions, size)
        file_blocks = plan_blocks(path, count, rule, finder, storage_options)
        if file_blocks is None:
            return None
        found.append(file_blocks)
    return found


def local_cut_pieces(blocks: List[List[Piece]], rule: Rule) -> Optional[list]:
    """One delayed :class:`Piece` per block, its partition's range, when every file is local
    and the library reads blocks itself (else ``None``): each block is summarised by its own
    task, the summaries of a file compose into its cuts in one small task, and a small task per
    partition picks its range. The partition is then read by whoever takes the piece, in its
    own task."""
    from dask import delayed

    if not has_input_summaries():
        return None
    if any(is_url(file_blocks[0].path) for file_blocks in blocks):
        return None
    pieces = []
    for file_blocks in blocks:
        summaries = [delayed(summarize_file_block, pure=True)(b, rule) for b in file_blocks]
        cuts = delayed(compose_cuts, pure=True)(rule, *summaries)
        pieces.extend(delayed(partition_piece, pure=True)(b, cuts, k)
                      for k, b in enumerate(file_blocks))  # fmt: skip
    return pieces


def worker_cut_parts(
    blocks: List[List[Piece]], rule: Rule, finish, *args: Any, first_bytes: bytes = b""
) -> list:
    """One delayed partition per block, ``finish(*args, (piece, bytes))``: each block is
    summarised by its own task and the summaries of a file compose into its cuts in one small
    task. A local file's partition then reads its range; a URL's block is fetched once (the
    first file's ``first_bytes``, read while planning, not again), and its partition takes its
    bytes from its own block and the head of the next."""
    from dask import delayed

    local = has_input_summaries()
    parts = []
    for file_blocks in blocks:
        if local and not is_url(file_blocks[0].path):
            summaries = [delayed(summarize_file_block, pure=True)(b, rule) for b in file_blocks]
            cuts = delayed(compose_cuts, pure=True)(rule, *summaries)
            parts.extend(delayed(_finish_local, pure=True)(finish, args, b, cuts, k)
                         for k, b in enumerate(file_blocks))  # fmt: skip
            continue
        known = [first_bytes if block is blocks[0][0] else b"" for block in file_blocks]
        data = [delayed(fetch_block, pure=True)(b, k) for b, k in zip(file_blocks, known)]
        summaries = [delayed(summarize_block, pure=True)(d, b, rule)
                     for d, b in zip(data, file_blocks)]  # fmt: skip
        cuts = delayed(compose_cuts, pure=True)(rule, *summaries)
        count = len(file_blocks)
        heads = [delayed(head_of, pure=True)(data[k], file_blocks[k], cuts, k)
                 for k in range(1, count)] + [None]  # fmt: skip
        for k in range(count):
            # One task gathers a partition's bytes and parses them: no copy of the block is kept
            # as a result of its own.
            parts.append(delayed(_finish, pure=True)(finish, args, data[k], file_blocks[k], cuts,
                                                     k, heads[k]))  # fmt: skip
    return parts


def _finish(finish, args, data, block, cuts, k, head):
    return finish(*args, partition_bytes(data, block, cuts, k, head))


def _finish_local(finish, args, block, cuts, k):
    return finish(*args, read_partition(partition_piece(block, cuts, k)))
