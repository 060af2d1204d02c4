"""Finding, loading and checking the shared library, and the C prototypes of its functions."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from pathlib import Path
from typing import Dict, List, Optional, Tuple, Union

from ._errors import ERROR_ARGUMENT, LibraryError, TavrikError, library_error, optional_text

__all__ = ["Library", "load_library", "get_library", "ABI_MAJOR", "ABI_MINOR", "SIZE_MAX"]

# ABI version this package is written against: a different major may change signatures, and
# an older minor lacks functions the package calls (1.8 added the record rule, the input value,
# error kinds and streaming record ends).
ABI_MAJOR = 1
ABI_MINOR = 8
SIZE_MAX = 2**64 - 1

_ENV_VAR = "TAVRIK_LIBRARY"
_NAMES = ("libtavrik.so", "libtavrik.so.1")


class CChunk(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("len", ctypes.c_size_t)]


class ByteRange(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint64), ("end", ctypes.c_uint64)]


_handle = ctypes.c_void_p
_size = ctypes.c_size_t
_bytes = ctypes.c_char_p  # paths and delimiters; bytes objects are passed by address, NULs kept

# int64_t read(void* context, uint64_t offset, uint8_t* buffer, size_t length)
READ_FN = ctypes.CFUNCTYPE(
    ctypes.c_int64, ctypes.c_void_p, ctypes.c_uint64, ctypes.POINTER(ctypes.c_uint8), _size
)

# Values of the public header: record rule kinds and input kinds.
RULE_DELIMITER, RULE_CSV = 0, 1
CSV_ESCAPE, CSV_NO_DOUBLEQUOTE = 1, 2
INPUT_PATH, INPUT_FD, INPUT_READER = 0, 1, 2
# tavrik_last_error_field: the part of a rule or input a failure refused.
(FIELD_NONE, FIELD_RULE, FIELD_DELIMITER, FIELD_DELIMITER_LEN, FIELD_QUOTE, FIELD_SEPARATOR,
 FIELD_ESCAPE, FIELD_INPUT, FIELD_PATH, FIELD_FD, FIELD_READ, FIELD_SOURCE_MODE,
 FIELD_WINDOW_BYTES, FIELD_REQUESTED_PARTITIONS) = range(14)  # fmt: skip


class RecordRule(ctypes.Structure):
    """``tavrik_record_rule``: how records end (a delimiter, or CSV with its dialect)."""

    _fields_ = [
        ("struct_size", ctypes.c_size_t),
        ("kind", ctypes.c_uint32),
        ("quote", ctypes.c_uint8),
        ("separator", ctypes.c_uint8),
        ("escape", ctypes.c_uint8),
        ("csv_flags", ctypes.c_uint8),
        ("delimiter", _bytes),
        ("delimiter_len", ctypes.c_size_t),
        ("threads", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


class Input(ctypes.Structure):
    """``tavrik_input``: where a plan reads the data (a path, a descriptor or a reader)."""

    _fields_ = [
        ("struct_size", ctypes.c_size_t),
        ("kind", ctypes.c_uint32),
        ("source_mode", ctypes.c_uint32),
        ("window_bytes", ctypes.c_size_t),
        ("path", _bytes),
        ("fd", ctypes.c_int),
        ("read", READ_FN),
        ("context", ctypes.c_void_p),
        ("size", ctypes.c_uint64),
    ]


class FileIdentity(ctypes.Structure):
    """``tavrik_file_identity``: what a checked input is (size, times, inode, device)."""

    _fields_ = [
        ("struct_size", ctypes.c_size_t),
        ("size", ctypes.c_uint64),
        ("mtime_ns", ctypes.c_int64),
        ("ctime_ns", ctypes.c_int64),
        ("inode", ctypes.c_uint64),
        ("device", ctypes.c_uint64),
    ]


_rule = ctypes.POINTER(RecordRule)
_ends = ctypes.c_void_p  # tavrik_record_ends*
_u64p = ctypes.POINTER(ctypes.c_uint64)
_sizep = ctypes.POINTER(_size)

_PROTOTYPES = {
    "tavrik_capabilities": ([], ctypes.c_uint32),
    "tavrik_last_error": ([], ctypes.c_char_p),
    "tavrik_last_os_error": ([], ctypes.c_int32),
    "tavrik_last_error_kind": ([], ctypes.c_int32),
    "tavrik_last_error_offset": ([], ctypes.c_uint64),
    "tavrik_last_error_reason": ([], ctypes.c_char_p),
    "tavrik_open": ([_bytes], _handle),
    "tavrik_free": ([_handle], None),
    "tavrik_scan_fixed": ([_handle, _size], _size),
    "tavrik_get_chunk": ([_handle, _size, ctypes.POINTER(CChunk)], ctypes.c_int32),
    "tavrik_file_size": ([_handle, _u64p], ctypes.c_int32),
    "tavrik_get_range": ([_handle, _size, ctypes.POINTER(ByteRange)], ctypes.c_int32),
    "tavrik_scan": ([_handle, _size, _rule], _size),
    "tavrik_partition": ([_handle, _size, _rule], _size),
    "tavrik_plan": (
        [ctypes.POINTER(Input), _size, _rule, ctypes.POINTER(ByteRange), _size, _sizep],
        ctypes.c_int32,
    ),
    "tavrik_record_ends_new": ([_rule], _ends),
    "tavrik_record_ends_free": ([_ends], None),
    "tavrik_record_ends_feed": (
        [_ends, ctypes.c_void_p, _size, _u64p, _size, _sizep, _sizep],
        ctypes.c_int32,
    ),
    "tavrik_record_ends_finish": ([_ends, _u64p, _sizep], ctypes.c_int32),
}


# Functions of later ABI minors: bound when the library has them (``None`` otherwise), so an
# older library still serves everything else. Segment summaries came with 1.9.
_OPTIONAL_PROTOTYPES = {
    "tavrik_summarize_segment": (
        [_rule, ctypes.c_void_p, _size, ctypes.c_uint64, ctypes.c_uint32, ctypes.c_void_p, _size,
         _sizep],
        ctypes.c_int32,
    ),  # fmt: skip
    "tavrik_summarize_input_segment": (
        [ctypes.POINTER(Input), ctypes.c_uint64, ctypes.c_uint64, _rule, ctypes.c_void_p, _size,
         _sizep],
        ctypes.c_int32,
    ),  # fmt: skip
    "tavrik_compose_segments": (
        [_rule, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(_size), _size,
         ctypes.POINTER(ByteRange), _size],
        ctypes.c_int32,
    ),  # fmt: skip
    # 1.10: the rule and the input checked alone, and the part of either a failure refused.
    "tavrik_check_rule": ([_rule], ctypes.c_int32),
    "tavrik_check_input": ([ctypes.POINTER(Input), ctypes.POINTER(FileIdentity)], ctypes.c_int32),
    "tavrik_last_error_field": ([], ctypes.c_int32),
}
SEGMENT_SUMMARY_MAX_SIZE = 512


class IndexInfo(ctypes.Structure):
    """``tavrik_index_info``: what an index of compressed data holds."""

    _fields_ = [
        ("struct_size", ctypes.c_size_t),
        ("format", ctypes.c_uint32),
        ("structure", ctypes.c_uint32),
        ("compressed_size", ctypes.c_uint64),
        ("decompressed_size", ctypes.c_uint64),
        ("start_points", ctypes.c_uint64),
        ("spacing", ctypes.c_uint64),
        ("saved_size", ctypes.c_uint64),
    ]


# Compressed inputs came with 1.10.
_index = ctypes.c_void_p  # tavrik_index*
_range_reader = ctypes.c_void_p  # tavrik_range_reader*
_decoder = ctypes.c_void_p  # tavrik_decoder*
_inputp = ctypes.POINTER(Input)
_OPTIONAL_PROTOTYPES.update(
    {
        "tavrik_compressed_formats": ([], ctypes.c_uint32),
        "tavrik_detect_format": ([_inputp, ctypes.POINTER(ctypes.c_uint32)], ctypes.c_int32),
        "tavrik_index_build": ([_inputp, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_uint32], _index),
        "tavrik_index_load": ([_inputp, ctypes.c_void_p, _size], _index),
        "tavrik_index_save": ([_index, ctypes.c_void_p, _size, _sizep], ctypes.c_int32),
        "tavrik_index_free": ([_index], None),
        "tavrik_index_get_info": ([_index, ctypes.POINTER(IndexInfo)], ctypes.c_int32),
        "tavrik_index_plan": (
            [_index, _inputp, _size, _rule, ctypes.POINTER(ByteRange), _size, _sizep],
            ctypes.c_int32,
        ),
        "tavrik_index_count_records": ([_index, _inputp, _rule, _u64p], ctypes.c_int32),
        "tavrik_index_checkpoint": (
            [_index, ctypes.c_uint64, ctypes.c_void_p, _size, _sizep],
            ctypes.c_int32,
        ),
        "tavrik_range_reader_new": (
            [_inputp, ctypes.c_void_p, _size, ctypes.c_uint64, ctypes.c_uint64],
            _range_reader,
        ),
        "tavrik_index_range_reader": (
            [_index, _inputp, ctypes.c_uint64, ctypes.c_uint64],
            _range_reader,
        ),
        "tavrik_range_reader_read": (
            [_range_reader, ctypes.c_void_p, _size, _sizep],
            ctypes.c_int32,
        ),
        "tavrik_range_reader_free": ([_range_reader], None),
        "tavrik_decoder_new": ([ctypes.c_uint32], _decoder),
        "tavrik_decoder_feed": (
            [_decoder, ctypes.c_void_p, _size, _sizep, ctypes.c_void_p, _size, _sizep],
            ctypes.c_int32,
        ),
        "tavrik_decoder_finish": ([_decoder], ctypes.c_int32),
        "tavrik_decoder_free": ([_decoder], None),
        "tavrik_count_records": ([_inputp, _rule, _u64p], ctypes.c_int32),
    }
)


class Library:
    """A loaded, version-checked copy of the shared library with typed entry points."""

    def __init__(self, path: str, origin: str) -> None:
        try:
            cdll = ctypes.CDLL(path)
        except OSError as err:
            raise LibraryError(f"cannot load the tavrik library {path!r} ({origin}): {err}") from None
        try:
            abi_version = cdll.tavrik_abi_version
        except AttributeError:
            raise LibraryError(
                f"{path!r} ({origin}) is not a tavrik library: it has no tavrik_abi_version"
            ) from None
        abi_version.argtypes = []
        abi_version.restype = ctypes.c_uint32
        abi = int(abi_version())
        major, minor = abi >> 16, abi & 0xFFFF
        if major != ABI_MAJOR or minor < ABI_MINOR:
            raise LibraryError(
                f"the tavrik library {path!r} ({origin}) has ABI version {major}.{minor}, "
                f"but this package needs major version {ABI_MAJOR}, minor {ABI_MINOR} or later; "
                f"install a matching library or point {_ENV_VAR} at one"
            )
        for name, (argtypes, restype) in _PROTOTYPES.items():
            try:
                function = getattr(cdll, name)
            except AttributeError:
                raise LibraryError(
                    f"the tavrik library {path!r} ({origin}, ABI {major}.{minor}) lacks {name}"
                ) from None
            function.argtypes = argtypes
            function.restype = restype
            setattr(self, name, function)
        for name, (argtypes, restype) in _OPTIONAL_PROTOTYPES.items():
            function = getattr(cdll, name, None)
            if function is not None:
                function.argtypes = argtypes
                function.restype = restype
            setattr(self, name, function)
        self.tavrik_abi_version = abi_version
        self.path = path
        self.origin = origin
        self.abi_version: Tuple[int, int] = (major, minor)

    def last_error(self) -> Optional[str]:
        """The calling thread's last message from the library, or ``None``."""
        return optional_text(self.tavrik_last_error())

    def last_os_error(self) -> int:
        """The errno behind the calling thread's last failure, 0 if it had no OS cause."""
        return int(self.tavrik_last_os_error())

    def last_error_field(self) -> int:
        """The part of a rule or input the calling thread's last failure refused
        (``FIELD_*``), 0 when none or when the library is older than 1.10."""
        field = self.tavrik_last_error_field
        return int(field()) if field is not None else 0

    def error(
        self,
        filename: Union[str, bytes, None] = None,
        call: str = "",
        terms: Optional[Dict[int, str]] = None,
    ) -> TavrikError:
        """The exception for the calling thread's last failure, decided by its kind, OS error
        number and offset (see :func:`library_error`); ``filename`` names the file in it.
        ``terms`` says a refused argument in the caller's words, by the field refused
        (``{FIELD_WINDOW_BYTES: "window must be ..."}``)."""
        message = self.last_error() or f"{call or 'the call'} failed without a message"
        if terms and int(self.tavrik_last_error_kind()) == ERROR_ARGUMENT:
            message = terms.get(self.last_error_field(), message)
        return library_error(
            int(self.tavrik_last_error_kind()),
            message,
            optional_text(self.tavrik_last_error_reason()),
            self.last_os_error(),
            int(self.tavrik_last_error_offset()),
            filename,
        )

    def __repr__(self) -> str:
        major, minor = self.abi_version
        return f"<tavrik.Library {self.path!r} ABI {major}.{minor} ({self.origin})>"


def _repository_root() -> Optional[Path]:
    # In a source checkout the package lives in <repo>/python/tavrik.
    root = Path(__file__).resolve().parent.parent.parent
    return root if (root / "include" / "tavrik.h").is_file() else None


def _candidates() -> List[Tuple[str, str]]:
    found: List[Tuple[str, str]] = []
    package_dir = Path(__file__).resolve().parent
    for name in _NAMES:
        found.append((str(package_dir / name), "copy next to the package"))
    root = _repository_root()
    if root is not None:
        for preset in ("release", "debug"):
            found.append((str(root / "build" / preset / "libtavrik.so"), f"{preset} build tree"))
    return found


def _locate(path: Union[str, os.PathLike, None]) -> Tuple[str, str]:
    if path is not None:
        return os.fspath(path), "explicit path"
    env = os.environ.get(_ENV_VAR)
    if env:
        # An explicit choice never falls back to another copy: that would hide the mistake.
        return env, _ENV_VAR
    tried = []
    for candidate, origin in _candidates():
        if os.path.isfile(candidate):
            return candidate, origin
        tried.append(candidate)
    system = ctypes.util.find_library("tavrik")
    if system is not None:
        return system, "system library path"
    raise LibraryError(
        "cannot find the tavrik library; set "
        + _ENV_VAR
        + " to the path of libtavrik.so or install it system-wide (looked for "
        + ", ".join(tried)
        + ", then the system library path)"
    )


_lock = threading.Lock()
_active: Optional[Library] = None


def load_library(path: Union[str, "os.PathLike[str]", None] = None) -> Library:
    """Loads the tavrik shared library and makes it the one this package uses.

    The library is looked for, in order: ``path`` if given, else the ``TAVRIK_LIBRARY``
    environment variable if set (either one is used alone, with no fallback), then
    ``libtavrik.so`` next to this package, then ``build/release`` and ``build/debug`` of the
    source checkout the package lives in, then the system library path. A library whose ABI
    version is not 1.8 or a later 1.x is refused. Raises :class:`LibraryError` with what went wrong.

    Calling this is optional: the first call that needs the library loads it this way.
    """
    global _active
    located, origin = _locate(path)
    library = Library(located, origin)
    with _lock:
        _active = library
    return library


def get_library() -> Library:
    """Returns the library in use, loading it on first use."""
    library = _active
    if library is not None:
        return library
    with _lock:
        if _active is not None:
            return _active
    return load_library()
