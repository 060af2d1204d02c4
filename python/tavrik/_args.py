"""Argument conversion shared by the binding: Python types into what the C interface takes.

What the values may be (a delimiter's length, a dialect, a window size) is the library's to
check; it refuses them with its own messages (see :class:`TavrikValueError`)."""

from __future__ import annotations

import operator
import os
from typing import Union

from ._library import SIZE_MAX

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

MODES = {"mmap": 0, "windowed": 1, "pread": 2}
DEFAULT_WINDOW = 65536


def encode_path(path: PathArg) -> bytes:
    """The path's bytes as the OS sees them (str paths use the file system encoding)."""
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("path must not contain NUL bytes")
    return encoded


def check_delimiter(delimiter: object) -> bytes:
    if isinstance(delimiter, str):
        raise TypeError(
            f"delimiter must be bytes, not str; write b{delimiter!r} instead of {delimiter!r}"
        )
    if not isinstance(delimiter, (bytes, bytearray, memoryview)):
        raise TypeError(f"delimiter must be bytes, not {type(delimiter).__name__}")
    return bytes(delimiter)


def _integer_at_least(name: str, value: object, least: int) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if number < least:
        raise ValueError(f"{name} must be >= {least}, got {number}")
    return number


def check_count(name: str, value: object) -> int:
    """A positive integer, clamped to what size_t holds (larger values mean the same there)."""
    return min(_integer_at_least(name, value, 1), SIZE_MAX)


def check_size(name: str, value: object) -> int:
    """A non-negative integer (a byte count or offset)."""
    return _integer_at_least(name, value, 0)


def partition_count(npartitions: object, n: object, required: bool = True) -> object:
    """``npartitions``, or its older name ``n``; giving both is a mistake."""
    if n is not None:
        if npartitions is not None:
            raise TypeError("give npartitions or its alias n, not both")
        npartitions = n
    if npartitions is None and required:
        raise TypeError("npartitions is required")
    return npartitions


def check_mode(mode: object, window: object) -> tuple:
    """The C source mode for ``mode`` and the window size. ``window`` belongs to
    ``"windowed"`` mode (65536 bytes unless given); given with another mode it is a mistake."""
    if not isinstance(mode, str) or mode not in MODES:
        choices = ", ".join(repr(m) for m in MODES)
        raise ValueError(f"mode must be one of {choices}, got {mode!r}")
    if mode != "windowed":
        if window is not None:
            raise ValueError(f"window applies only to mode='windowed', not {mode!r}")
        return MODES[mode], 0
    if window is None:
        return MODES[mode], DEFAULT_WINDOW
    return MODES[mode], min(check_size("window", window), SIZE_MAX)


# Quote-aware cuts end records at "\n", "\r\n" or a lone "\r"; these two delimiters name that.
CSV_NEWLINES = (b"\n", b"\r\n")


def _one_byte(name: str, value: object) -> int:
    if isinstance(value, str):
        raise TypeError(f"{name} must be one byte, not str; write b{value!r} instead of {value!r}")
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= 255:
        return value
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be one byte (bytes), not {type(value).__name__}")
    raw = bytes(value)
    if len(raw) != 1:
        raise ValueError(f"{name} must be exactly one byte, got {raw!r}")
    return raw[0]


def check_dialect(quote: object, separator: object, delimiter: bytes = b"\n"):
    """``(quote, separator)`` as byte values for quote-aware cuts, or ``None`` when ``quote`` is
    ``None`` (cuts at ``delimiter`` then, and ``separator`` plays no part)."""
    if quote is None:
        return None
    q = _one_byte("quote", quote)
    s = _one_byte("separator", separator)
    if delimiter not in CSV_NEWLINES:
        raise ValueError(
            f"with quote, records end at newlines outside quotes (\\n, \\r\\n or \\r); "
            f"delimiter {delimiter!r} cannot be combined with it"
        )
    return q, s


def check_escape(escapechar: object, doublequote: object, dialect) -> "int | None":
    """The escape byte of a CSV dialect (``None`` for none). ``escapechar`` and
    ``doublequote=False`` belong to quote-aware cuts: given without ``quote`` they are a
    mistake."""
    if dialect is None:
        if escapechar is not None or not doublequote:
            raise ValueError("escapechar and doublequote=False apply only with quote")
        return None
    return None if escapechar is None else _one_byte("escapechar", escapechar)


def check_threads(threads: object) -> int:
    """Threads a library call may use: 0 for the available cores."""
    return min(_integer_at_least("threads", threads, 0), 2**32 - 1)
