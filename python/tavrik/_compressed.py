"""Compressed files: the format by its magic bytes, the index (where decompression can start)
from the cache folder, a named file or built afresh, and plans, counts and reads of the
decompressed records."""

from __future__ import annotations

import collections
import ctypes
import os
import stat
import threading
from typing import Any, Callable, List, NamedTuple, Optional, Tuple, Union

from ._errors import (
    ERROR_NOT_REGULAR_FILE,
    ERROR_OS,
    LibraryError,
    StaleIndexError,
    TavrikError,
    TavrikValueError,
    UnsupportedFormatError,
)
from ._library import INPUT_FD, ByteRange, IndexInfo, Input, Library, get_library
from . import _index_cache

__all__ = [
    "FORMAT_NONE",
    "CompressedIdentity",
    "CompressedIndex",
    "DecompressedStream",
    "IndexArg",
    "check_compression",
    "format_name",
    "open_compressed",
    "read_with_checkpoint",
    "refuse_compressed",
]

FORMAT_NONE, FORMAT_GZIP, FORMAT_ZSTD, FORMAT_XZ, FORMAT_BZIP2, FORMAT_AUTO = 0, 1, 2, 3, 4, 255
# Dask's names for the formats.
_BY_NAME = {"gzip": FORMAT_GZIP, "zstd": FORMAT_ZSTD, "xz": FORMAT_XZ, "bz2": FORMAT_BZIP2}
_NAMES = {number: name for name, number in _BY_NAME.items()}
STRUCTURES = {0: "checkpoints", 1: "blocks", 2: "members", 3: "single"}

# index=: None for the cache folder, a path to read (or build and write), False for none.
IndexArg = Union[None, bool, str, "os.PathLike[str]"]

_OPEN_FLAGS = os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK
_READ_PIECE = 1 << 22


def format_name(number: int) -> str:
    return _NAMES.get(number, "none")


def check_compression(compression: Optional[str]) -> Optional[str]:
    """``compression`` checked: ``None``, ``"infer"``, ``"auto"`` or a format's name."""
    if compression is None or compression in ("infer", "auto") or compression in _BY_NAME:
        return compression
    raise ValueError(
        "compression must be None, 'infer', 'auto', 'gzip', 'bz2', 'xz' or 'zstd', "
        f"got {compression!r}"
    )


def _fd_input(fd: Any) -> Input:
    """The library's input for a descriptor; an :class:`Input` already made passes as it is
    (a reader of a URL's range requests)."""
    if isinstance(fd, Input):
        return fd
    return Input(struct_size=ctypes.sizeof(Input), kind=INPUT_FD, source_mode=2, fd=fd)


def _compressed_api(library: Library) -> bool:
    return getattr(library, "tavrik_index_build", None) is not None


def _readable_formats(library: Library) -> List[str]:
    have = int(library.tavrik_compressed_formats())
    return [name for number, name in sorted(_NAMES.items()) if (have >> number) & 1]


def detect(library: Library, fd: int, filename: Any) -> int:
    """The format of the data behind ``fd``, by its first bytes (FORMAT_NONE for others)."""
    found = ctypes.c_uint32(0)
    source = _fd_input(fd)
    if library.tavrik_detect_format(ctypes.byref(source), ctypes.byref(found)) != 0:
        # What is no file to cut (a procfs file, say) is refused by the byte planner, in its
        # words.
        if int(library.tavrik_last_error_kind()) in (ERROR_NOT_REGULAR_FILE, ERROR_OS):
            return FORMAT_NONE
        raise library.error(filename, call="tavrik_detect_format")
    return int(found.value)


def resolve_format(library: Library, fd: int, filename: Any, compression: Optional[str]) -> int:
    """The format to read ``fd`` as under ``compression``; FORMAT_NONE for its own bytes."""
    if compression is None:
        return FORMAT_NONE
    if not _compressed_api(library):
        if compression in _BY_NAME:
            raise LibraryError(
                f"the tavrik library {library.path!r} (ABI {library.abi_version[0]}."
                f"{library.abi_version[1]}) reads no compressed data; it needs ABI 1.10"
            )
        return FORMAT_NONE
    found = detect(library, fd, filename)
    if compression in _BY_NAME and found != _BY_NAME[compression]:
        what = (
            "it is not compressed"
            if found == FORMAT_NONE
            else f"its first bytes are {format_name(found)}"
        )
        raise TavrikValueError(f"{os.fsdecode(filename)}: not {compression} data ({what})")
    if found != FORMAT_NONE and not (int(library.tavrik_compressed_formats()) >> found) & 1:
        readable = ", ".join(_readable_formats(library)) or "none"
        raise UnsupportedFormatError(
            f"{os.fsdecode(filename)} is {format_name(found)}-compressed, and this build of the "
            f"tavrik library reads {readable}"
        )
    return found


class CompressedIndex:
    """An index of one compressed input (``tavrik_index``), freed with the object."""

    def __init__(self, library: Library, handle: int, filename: Any) -> None:
        self._library = library
        self._handle = handle
        self.filename = filename
        self.stored_at: Optional[str] = None

    def __del__(self) -> None:
        handle, self._handle = getattr(self, "_handle", None), None
        if handle:
            self._library.tavrik_index_free(handle)

    @classmethod
    def build(
        cls, fd: Any, fmt: int, filename: Any, spacing: int = 0, threads: int = 0
    ) -> "CompressedIndex":
        library = get_library()
        source = _fd_input(fd)
        handle = library.tavrik_index_build(ctypes.byref(source), fmt, spacing, threads)
        if not handle:
            raise library.error(filename, call="tavrik_index_build")
        return cls(library, handle, filename)

    @classmethod
    def load(cls, fd: int, data: bytes, filename: Any) -> "CompressedIndex":
        library = get_library()
        source = _fd_input(fd)
        handle = library.tavrik_index_load(ctypes.byref(source), data, len(data))
        if not handle:
            raise library.error(filename, call="tavrik_index_load")
        return cls(library, handle, filename)

    def save(self) -> bytes:
        size = ctypes.c_size_t(0)
        self._library.tavrik_index_save(self._handle, None, 0, ctypes.byref(size))
        out = ctypes.create_string_buffer(size.value)
        if self._library.tavrik_index_save(self._handle, out, size.value, ctypes.byref(size)) != 0:
            raise self._library.error(self.filename, call="tavrik_index_save")
        return out.raw[: size.value]

    def info(self) -> IndexInfo:
        out = IndexInfo(struct_size=ctypes.sizeof(IndexInfo))
        if self._library.tavrik_index_get_info(self._handle, ctypes.byref(out)) != 0:
            raise self._library.error(self.filename, call="tavrik_index_get_info")
        return out

    def plan(self, fd: int, npartitions: int, rule: Any) -> List[Tuple[int, int]]:
        library = self._library
        source = _fd_input(fd)
        capacity = max(1, min(npartitions, 1 << 20))
        count = ctypes.c_size_t(0)
        for _ in range(4):
            buffer = (ByteRange * capacity)()
            status = library.tavrik_index_plan(
                self._handle, ctypes.byref(source), npartitions, rule.ref(), buffer, capacity,
                ctypes.byref(count),
            )  # fmt: skip
            if status == 0:
                return [(r.start, r.end) for r in buffer[: count.value]]
            if status != -2:
                raise library.error(self.filename, call="tavrik_index_plan")
            capacity = count.value
        raise TavrikError(f"the plan of {os.fsdecode(self.filename)!r} kept growing")

    def count(self, fd: int, rule: Any) -> int:
        source = _fd_input(fd)
        out = ctypes.c_uint64(0)
        status = self._library.tavrik_index_count_records(
            self._handle, ctypes.byref(source), rule.ref(), ctypes.byref(out)
        )
        if status != 0:
            raise self._library.error(self.filename, call="tavrik_index_count_records")
        return int(out.value)

    def checkpoint(self, offset: int) -> bytes:
        """A self-contained checkpoint from which decompressed ``offset`` can be reached."""
        size = ctypes.c_size_t(0)
        self._library.tavrik_index_checkpoint(self._handle, offset, None, 0, ctypes.byref(size))
        out = ctypes.create_string_buffer(max(1, size.value))
        status = self._library.tavrik_index_checkpoint(
            self._handle, offset, out, size.value, ctypes.byref(size)
        )
        if status != 0:
            raise self._library.error(self.filename, call="tavrik_index_checkpoint")
        return out.raw[: size.value]

    def read(self, fd: int, start: int, end: int) -> bytes:
        source = _fd_input(fd)
        reader = self._library.tavrik_index_range_reader(
            self._handle, ctypes.byref(source), start, end
        )
        if not reader:
            raise self._library.error(self.filename, call="tavrik_index_range_reader")
        return _drain(self._library, reader, end - start, self.filename)


def _drain(library: Library, reader: int, length: int, filename: Any) -> bytes:
    """All bytes of a range reader (then freed): exactly ``length`` of them."""
    try:
        out = bytearray(length)
        view = (ctypes.c_char * length).from_buffer(out) if length else None
        base = ctypes.addressof(view) if view is not None else 0
        got = ctypes.c_size_t(0)
        done = 0
        while True:
            room = min(_READ_PIECE, length - done) if length > done else 0
            scratch = None
            target = base + done
            if room == 0:  # asks for the end of the range (and for nothing past it)
                scratch = ctypes.create_string_buffer(1)
                target, room = ctypes.addressof(scratch), 1
            if library.tavrik_range_reader_read(reader, target, room, ctypes.byref(got)) != 0:
                raise library.error(filename, call="tavrik_range_reader_read")
            if got.value == 0:
                break
            if scratch is not None:
                raise TavrikError(
                    f"{os.fsdecode(filename)}: the range reader gave more bytes than asked"
                )
            done += got.value
        del view
        if done != length:
            raise TavrikError(f"{os.fsdecode(filename)}: the range gave {done} of {length} bytes")
        return bytes(out)
    finally:
        library.tavrik_range_reader_free(reader)


def read_with_checkpoint(
    fd: int, filename: Any, checkpoint: Optional[bytes], start: int, end: int
) -> bytes:
    """Decompressed bytes ``[start, end)`` of the data behind ``fd``, from ``checkpoint`` (as
    :meth:`CompressedIndex.checkpoint` gives it) or, without one, from the stream's start."""
    library = get_library()
    source = _fd_input(fd)
    data = checkpoint or b""
    reader = library.tavrik_range_reader_new(
        ctypes.byref(source), data if checkpoint else None, len(data), start, end
    )
    if not reader:
        raise library.error(filename, call="tavrik_range_reader_new")
    return _drain(library, reader, end - start, filename)


# Indexes this process loaded or built lately, by cache key: a loop of read_range calls over one
# plan reads the cache entry once.
_recent: "collections.OrderedDict[bytes, CompressedIndex]" = collections.OrderedDict()
_recent_lock = threading.Lock()
_RECENT = 8


def _remember(key: bytes, index: CompressedIndex) -> CompressedIndex:
    with _recent_lock:
        _recent[key] = index
        _recent.move_to_end(key)
        while len(_recent) > _RECENT:
            _recent.popitem(last=False)
    return index


def named_index(
    named: Any,
    load: Callable[[bytes], CompressedIndex],
    build: Callable[[], CompressedIndex],
) -> CompressedIndex:
    """The index saved in the file ``named``, or, when there is none, one built and written
    there."""
    try:
        # Opened without blocking and refused unless regular: a FIFO would hang, a device such as
        # /dev/zero would be read without end.
        fd = os.open(named, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        with open(fd, "rb") as saved:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise TavrikValueError(
                    f"cannot read {os.fsdecode(named)} as an index: not a regular file")
            data = saved.read()
    except FileNotFoundError:
        built = build()
        _index_cache.write_atomically(os.fsdecode(named), built.save())
        built.stored_at = os.fsdecode(named)
        return built
    loaded = load(data)
    loaded.stored_at = os.fsdecode(named)
    return loaded


def cached_index(
    key: bytes,
    load: Callable[[bytes], CompressedIndex],
    build: Callable[[], CompressedIndex],
) -> CompressedIndex:
    """The index of cache key ``key``: one this process used lately, the cache folder's entry,
    or, where that is missing, stale or damaged, one built and stored."""
    with _recent_lock:
        hit = _recent.get(key)
    if hit is not None:
        return hit
    folder = _index_cache.cache_folder()
    if folder is not None:
        data = _index_cache.load(folder, key)
        if data is not None:
            try:
                loaded = load(data)
                loaded.stored_at = _index_cache.entry_path(folder, key)
                return _remember(key, loaded)
            except TavrikError:
                pass  # stale or damaged: built again below and replaced
    built = build()
    if folder is not None:
        built.stored_at = _index_cache.store(folder, key, built.save())
    return _remember(key, built)


def index_for(fd: int, filename: Any, fmt: int, index: IndexArg = None, threads: int = 0,
              spacing: int = 0) -> CompressedIndex:  # fmt: skip
    """The index of the compressed file behind ``fd``: built for this call only
    (``index=False``), read from a named file or built and written there (a path), or taken
    from the cache folder, where a missing, stale or damaged entry is built and stored."""

    def build() -> CompressedIndex:
        return CompressedIndex.build(fd, fmt, filename, spacing, threads)

    def load(data: bytes) -> CompressedIndex:
        return CompressedIndex.load(fd, data, filename)

    if index is False:
        return build()
    if index is not None and index is not True:
        named = os.fspath(index)

        def load_named(data: bytes) -> CompressedIndex:
            try:
                return load(data)
            except StaleIndexError as error:  # the file to remove or rebuild is the index
                raise StaleIndexError(f"{error} (the index {os.fsdecode(named)})") from None

        return named_index(named, load_named, build)
    return cached_index(_index_cache.file_key(os.fsdecode(filename), os.fstat(fd)), load, build)


class OpenCompressed:
    """A compressed regular file held open, with its format."""

    def __init__(self, fd: int, filename: Any, fmt: int) -> None:
        self.fd = fd
        self.filename = filename
        self.format = fmt

    def close(self) -> None:
        fd, self.fd = self.fd, -1
        if fd >= 0:
            os.close(fd)

    def __enter__(self) -> "OpenCompressed":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def open_compressed(path_or_fd: Any, compression: Optional[str]) -> Optional[OpenCompressed]:
    """The file, held open, when ``compression`` says to read it decompressed and it is
    compressed; ``None`` to read its own bytes (also for what is no regular file, which the
    byte planner refuses in its own words). A descriptor given is duplicated, never closed."""
    check_compression(compression)
    if compression is None:
        return None
    library = get_library()
    if compression not in _BY_NAME and not _compressed_api(library):
        return None
    # What cannot be opened is left to the byte planner, which names the trouble in its words.
    try:
        if isinstance(path_or_fd, int):
            filename: Any = os.path.realpath(f"/proc/self/fd/{path_or_fd}")
            fd = os.dup(path_or_fd)
        else:
            filename = path_or_fd
            fd = os.open(path_or_fd, _OPEN_FLAGS)
    except (OSError, ValueError):
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            return None
        fmt = resolve_format(library, fd, filename, compression)
    except BaseException:
        os.close(fd)
        raise
    if fmt == FORMAT_NONE:
        os.close(fd)
        return None
    return OpenCompressed(fd, filename, fmt)


def refuse_compressed(path: Any) -> None:
    """Raises when ``path`` is compressed: :func:`tavrik.open` maps a file's own bytes."""
    library = get_library()
    if not _compressed_api(library):
        return
    try:
        fd = os.open(path, _OPEN_FLAGS)
    except (OSError, ValueError):
        return  # opening reports it
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return
        found = detect(library, fd, path)
    except TavrikError:
        return
    finally:
        os.close(fd)
    if found != FORMAT_NONE:
        raise TavrikValueError(
            f"{os.fsdecode(path)} is {format_name(found)}-compressed; tavrik.open maps a file's "
            "own bytes. Use tavrik.plan(path, n) and tavrik.read_range(path, start, end), which "
            "give its decompressed records (or tavrik.count(path))"
        )


class CompressedIdentity(NamedTuple):
    """A planned range of a compressed file as a task carries it: the file's identity (checked
    before every read), its decompressed ``size`` (the offsets of its ranges are decompressed
    offsets), and a checkpoint from which decompressed offset ``checkpoint_for`` (the range's
    start) and anything after it can be reached, so a worker reads its range without an index
    file. :func:`tavrik.read_range` and ``RangeStream`` given one read decompressed bytes."""

    size: int
    file: Any  # the FileIdentity of the compressed file
    compression: str
    checkpoint: Optional[bytes] = None
    checkpoint_for: int = 0

    def differences(self, status: os.stat_result) -> List[str]:
        return self.file.differences(status)


def read_identified(
    fd: int, filename: Any, identity: CompressedIdentity, start: int, end: int
) -> bytes:
    """Decompressed bytes ``[start, end)`` of a planned compressed file, from the identity's
    checkpoint when it reaches ``start`` (else from the stream's start)."""
    if end > identity.size:
        raise TavrikError(
            f"{os.fsdecode(filename)}: [{start}, {end}) passes the end of the decompressed data "
            f"({identity.size} bytes)"
        )
    usable = identity.checkpoint if start >= identity.checkpoint_for else None
    return read_with_checkpoint(fd, filename, usable, start, end)


class DecompressedStream:
    """The decompressed bytes ``[start, end)`` of a compressed file after ``prefix``, read in
    order from a range reader that starts at the identity's checkpoint."""

    def __init__(self, fd: int, filename: Any, identity: CompressedIdentity, start: int,
                 end: int, prefix: bytes = b"") -> None:  # fmt: skip
        self._library = get_library()
        self._source = _fd_input(fd)
        self._filename = filename
        self._prefix = prefix
        self._left = end - start
        checkpoint = identity.checkpoint if start >= identity.checkpoint_for else None
        data = checkpoint or b""
        self._reader = self._library.tavrik_range_reader_new(
            ctypes.byref(self._source), data if checkpoint else None, len(data), start, end
        )
        if not self._reader:
            raise self._library.error(filename, call="tavrik_range_reader_new")

    def read(self, size: int) -> bytes:
        if self._prefix:
            out, self._prefix = self._prefix[:size], self._prefix[size:]
            return out
        if self._reader is None:
            return b""
        room = max(1, min(size, self._left, _READ_PIECE)) if self._left else 1
        out = ctypes.create_string_buffer(room)
        got = ctypes.c_size_t(0)
        if self._library.tavrik_range_reader_read(self._reader, out, room, ctypes.byref(got)) != 0:
            raise self._library.error(self._filename, call="tavrik_range_reader_read")
        self._left -= got.value
        return out.raw[: got.value]

    def close(self) -> None:
        reader, self._reader = self._reader, None
        if reader:
            self._library.tavrik_range_reader_free(reader)

    def __del__(self) -> None:
        self.close()
