"""Exception types and the translation of the library's failures into them."""

from __future__ import annotations

from typing import Dict, Optional, Type, Union

__all__ = [
    "TavrikError",
    "TavrikOSError",
    "TavrikValueError",
    "LibraryError",
    "FileChangedError",
    "UnterminatedQuoteError",
    "CompressedDataError",
    "UnsupportedFormatError",
    "StaleIndexError",
    "library_error",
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


class TavrikValueError(TavrikError, ValueError):
    """The library refused an argument (a delimiter, a dialect, a window size...)."""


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


class CompressedDataError(TavrikError, ValueError):
    """Compressed data that does not decode: a damaged header or block, a CRC or size that does
    not match, or a stream that ends early (``truncated`` is then true). ``offset`` is the
    compressed byte offset where it went wrong (``None`` when unknown)."""

    def __init__(self, message: str, offset: Optional[int], truncated: bool = False) -> None:
        super().__init__(message)
        self.offset = offset
        self.truncated = truncated

    def __reduce__(self):  # type: ignore[override]
        return (type(self), (self.args[0], self.offset, self.truncated))


class UnsupportedFormatError(TavrikError):
    """The data is compressed in a format this build of the library cannot read."""


class StaleIndexError(TavrikError, ValueError):
    """An index that was made from other data (the file changed since), or is no index."""


_CLASSES = (
    TavrikError,
    TavrikOSError,
    TavrikValueError,
    LibraryError,
    FileChangedError,
    UnterminatedQuoteError,
    CompressedDataError,
    UnsupportedFormatError,
    StaleIndexError,
)
for _cls in _CLASSES:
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


# Error kinds of the public header (tavrik_last_error_kind).
ERROR_ARGUMENT = 1
ERROR_NOT_REGULAR_FILE = 2
ERROR_OS = 3
ERROR_READ = 4
ERROR_FILE_CHANGED = 5
ERROR_UNTERMINATED_QUOTE = 6
ERROR_OUT_OF_MEMORY = 7
ERROR_CORRUPT_DATA = 9
ERROR_TRUNCATED_DATA = 10
ERROR_UNSUPPORTED_FORMAT = 11
ERROR_STALE_INDEX = 12

_NO_OFFSET = 2**64 - 1


def library_error(
    kind: int,
    message: str,
    reason: Optional[str],
    errno_value: int,
    offset: int,
    filename: _PathArg = None,
) -> Exception:
    """The exception for a failed call, decided by the library's error kind: an argument it
    refused is a :class:`TavrikValueError`; CSV data that ends inside quotes an
    :class:`UnterminatedQuoteError` with the quote's ``offset``; a file that changed meanwhile a
    :class:`FileChangedError`; a failure with an OS error number (a refused input, a failed
    open, map or read) a :class:`TavrikOSError` of the matching ``OSError`` class (EISDIR gives
    ``IsADirectoryError``). Where the message is a fixed one ("failed to open or map file"),
    the library's reason in words follows it."""
    if kind == ERROR_ARGUMENT:
        return TavrikValueError(message)
    if kind == ERROR_UNTERMINATED_QUOTE and offset != _NO_OFFSET:
        return UnterminatedQuoteError(_naming(message, filename), offset)
    if kind == ERROR_FILE_CHANGED:
        return FileChangedError(_naming(message, filename), filename)
    if kind == ERROR_OUT_OF_MEMORY:
        return MemoryError(message)
    if kind in (ERROR_CORRUPT_DATA, ERROR_TRUNCATED_DATA):
        where = None if offset == _NO_OFFSET else offset
        if filename is not None:
            message = f"{_text(filename)}: {message}"
        if where is not None and "offset" not in message:
            message = f"{message} (at compressed offset {where})"
        return CompressedDataError(message, where, kind == ERROR_TRUNCATED_DATA)
    if kind == ERROR_UNSUPPORTED_FORMAT:
        return UnsupportedFormatError(message if filename is None else f"{_text(filename)}: {message}")
    if kind == ERROR_STALE_INDEX:
        return StaleIndexError(message if filename is None else f"{_text(filename)}: {message}")
    if errno_value > 0:
        if reason and reason not in message:
            message = f"{message}: {reason}"
        return os_error(errno_value, message, filename)
    return TavrikError(message)


def _text(filename: Union[str, bytes]) -> str:
    return filename.decode("utf-8", "replace") if isinstance(filename, bytes) else filename


def _naming(message: str, filename: _PathArg) -> str:
    # OSErrors show their filename; these do not, so the message names the file.
    return message if filename is None else f"{_text(filename)}: {message}"


def optional_text(raw: Optional[bytes]) -> Optional[str]:
    return None if raw is None else raw.decode("utf-8", "replace")
