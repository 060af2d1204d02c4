"""Planning record-aligned ranges for a path, without keeping the file open."""

from __future__ import annotations

import ctypes
import os
from typing import List, Tuple

from ._args import PathArg, check_count, check_delimiter, check_mode, encode_path
from ._errors import TavrikError, error_from_message
from ._library import ByteRange, get_library

__all__ = ["plan"]

# First guess at the number of ranges; larger plans take a second call with the exact count.
# Small enough that asking for a million partitions of a small file allocates little.
_INITIAL_CAPACITY = 1024


def plan(
    path: PathArg,
    n: int,
    delimiter: bytes = b"\n",
    mode: str = "pread",
    window: int = 65536,
) -> List[Tuple[int, int]]:
    """Plans at most ``n`` record-aligned ``(start, end)`` ranges (end exclusive) of the file.

    The ranges tile the file in order and each but the last ends just after ``delimiter``;
    they equal ``File.partitions(n, delimiter)``. ``mode`` chooses how the file is read:
    ``"pread"`` (positional reads, safe when another process may truncate the file),
    ``"windowed"`` (a mapped window of ``window`` bytes, at least 65536, slides over it) or
    ``"mmap"`` (the whole file mapped for the call). The file is closed again on return.

    Raises :class:`TavrikError` with the library's message when planning fails, as a
    :class:`TavrikOSError` (an ``OSError`` with ``errno``) when the OS reported the failure.
    """
    requested = check_count("n", n)
    pattern = check_delimiter(delimiter)
    source_mode, window_bytes = check_mode(mode, window)
    encoded = encode_path(path)
    library = get_library()
    count = ctypes.c_size_t(0)
    capacity = min(requested, _INITIAL_CAPACITY)
    # The count can change between calls only if the file does; give up after a few rounds.
    for _ in range(4):
        buffer = (ctypes.c_uint64 * (2 * capacity))()
        status = library.tavrik_plan_partition_ranges(
            encoded,
            requested,
            pattern,
            len(pattern),
            source_mode,
            window_bytes,
            ctypes.cast(buffer, ctypes.POINTER(ByteRange)),
            capacity,
            ctypes.byref(count),
        )
        if status == 0:
            flat = buffer[: 2 * count.value]
            return list(zip(flat[0::2], flat[1::2]))
        if status == -2:
            capacity = count.value
            continue
        message = library.last_error() or f"tavrik_plan_partition_ranges returned {status}"
        raise error_from_message(message, os.fspath(path))
    raise TavrikError(f"the plan of {os.fspath(path)!r} kept growing; is the file being written?")
