"""Exception types and the translation of the library's failures into them."""

from __future__ import annotations

import errno
import os
import re
from typing import Dict, Optional, Type, Union

__all__ = [
    "TavrikError",
    "TavrikOSError",
    "LibraryError",
    "FileChangedError",
    "UnterminatedQuoteError",
    "library_error",
    "os_reason",
]

_PathArg = Union[str, bytes, None]


class TavrikError(Exception):
    """A call into the tavrik library failed; ``str(error)`` is the library's message.

    Failures that the operating system reported are raised as :class:`TavrikOSError`, which is
    also an :class:`OSError` carrying ``errno``.
    """


class TavrikOSError(TavrikError, OSError):
    """A library failure caused by an OS error (``errno``, ``strerror``, ``filename`` are set).

    The concrete class also derives from the matching built-in subclass of :class:`OSError`,
    so ``except FileNotFoundError`` catches a plan of a missing file.
    """


class LibraryError(TavrikError):
    """The shared library could not be found or loaded, or it is not compatible."""


class FileChangedError(TavrikError, OSError):
    """The file is not the one that was planned: it was replaced, rewritten or shortened since.

    Reading on would cut records in the middle, so this is raised instead. ``errno`` is
    ``None``; ``filename`` is the path.
    """

    def __init__(self, message: str, filename: _PathArg = None) -> None:
        super().__init__(message)
        self.filename = filename

    def __str__(self) -> str:
        # OSError's own text would read "[Errno None] None: ..." once filename is set.
        return str(self.args[0])

    def __reduce__(self):  # type: ignore[override]
        # Raised on Dask workers and pickled back to the client with its path.
        return (type(self), (self.args[0], self.filename))


class UnterminatedQuoteError(TavrikError, ValueError):
    """CSV data ends inside a quoted field: the quote that opens it never closes.

    ``offset`` is the position of that opening quote in the file (or in the data of a reader).
    Python's csv module and pandas refuse such data too ("EOF inside string"), so there is no
    record end to cut at after it. Also a ``ValueError``: the data, not the call, is at fault.
    """

    def __init__(self, message: str, offset: int) -> None:
        super().__init__(message)
        self.offset = offset

    def __reduce__(self):  # type: ignore[override]
        # Raised on Dask workers too, and pickled back to the client with its offset.
        return (type(self), (self.args[0], self.offset))


for _cls in (TavrikError, TavrikOSError, LibraryError, FileChangedError, UnterminatedQuoteError):
    _cls.__module__ = "tavrik"


# One TavrikOSError subclass per built-in OSError subclass, made on first use.
_os_error_classes: Dict[Type[OSError], Type[TavrikOSError]] = {}


def _os_error_class(errno_value: int) -> Type[TavrikOSError]:
    # OSError(errno, ...) picks the built-in subclass for errno (FileNotFoundError for ENOENT).
    builtin = type(OSError(errno_value, ""))
    if builtin is OSError:
        return TavrikOSError
    cls = _os_error_classes.get(builtin)
    if cls is None:
        cls = type("Tavrik" + builtin.__name__, (TavrikOSError, builtin), {})
        cls.__module__ = "tavrik"
        _os_error_classes[builtin] = cls
    return cls


def os_error(errno_value: int, message: str, filename: _PathArg = None) -> TavrikOSError:
    cls = _os_error_class(errno_value)
    if filename is None:
        return cls(errno_value, message)
    return cls(errno_value, message, filename)


_UNTERMINATED = re.compile(r"unterminated quoted field: the quote at offset (\d+) never closes")


def unterminated_quote(offset: int, prefix: str = "") -> UnterminatedQuoteError:
    """The error for CSV data whose quoted field opened at ``offset`` never closes."""
    return UnterminatedQuoteError(
        f"{prefix}unterminated quoted field: the quote at offset {offset} never closes", offset
    )


def library_error(message: str, errno_value: int, filename: _PathArg = None) -> TavrikError:
    """The exception for a failed call: its message, and its OS error number when it has one
    (which picks the class, e.g. IsADirectoryError for EISDIR). CSV data that ends inside quotes
    is an :class:`UnterminatedQuoteError` carrying the quote's offset."""
    unterminated = _UNTERMINATED.search(message)
    if unterminated is not None:
        return UnterminatedQuoteError(message, int(unterminated.group(1)))
    if errno_value > 0:
        return os_error(errno_value, message, filename)
    return TavrikError(message)


def os_reason(errno_value: int) -> str:
    """What an errno from the library means, in words."""
    if errno_value == errno.ENODEV:
        # The library's code for a file that is not a regular one; strerror says "No such
        # device", which misleads for a FIFO or a procfs file.
        return "not a regular file (FIFO, socket, device, or a procfs/sysfs-like file)"
    return os.strerror(errno_value)


def optional_text(raw: Optional[bytes]) -> Optional[str]:
    return None if raw is None else raw.decode("utf-8", "replace")
