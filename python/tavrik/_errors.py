"""Exception types and the translation of the library's error text into them."""

from __future__ import annotations

import re
from typing import Dict, Optional, Type, Union

__all__ = ["TavrikError", "TavrikOSError", "LibraryError", "error_from_message"]

_PathArg = Union[str, bytes, None]

# OS failures end their text with the error number, e.g. "... (os error 2)".
_OS_ERROR_SUFFIX = re.compile(r"\(os error (\d+)\)\s*$")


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


for _cls in (TavrikError, TavrikOSError, LibraryError):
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


def error_from_message(message: str, filename: _PathArg = None) -> TavrikError:
    """Turns a library message into the exception to raise."""
    match = _OS_ERROR_SUFFIX.search(message)
    if match is not None:
        return os_error(int(match.group(1)), message, filename)
    return TavrikError(message)


def optional_text(raw: Optional[bytes]) -> Optional[str]:
    return None if raw is None else raw.decode("utf-8", "replace")
