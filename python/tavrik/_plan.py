"""Planning record-aligned ranges of a file (by path or open descriptor) or of a reader's data,
without keeping anything open."""

from __future__ import annotations

import ctypes
import operator
import os
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from ._args import PathArg, check_count, check_mode, encode_path, partition_count
from ._errors import TavrikError
from ._library import (
    FIELD_WINDOW_BYTES,
    INPUT_FD,
    INPUT_PATH,
    INPUT_READER,
    READ_FN,
    SIZE_MAX,
    ByteRange,
    Input,
    Library,
    get_library,
)
from ._remote import is_url, local_path
from ._rule import Rule, rule_of

__all__ = ["plan", "plan_reader"]

Range = Tuple[int, int]
ReadFunction = Callable[[int, int], bytes]

# What a reader returns for a failure without an errno: -1 to -4095 would read as -errno.
_NO_OS_ERROR = -(1 << 32)

def _collect(
    library: Library,
    call: Callable[[ctypes.Array, int, ctypes.c_size_t], int],
    capacity: int,
    filename: Union[str, bytes, None],
    what: str,
    window: int = 0,
) -> List[Range]:
    """Runs one planning call into an array of ``capacity`` ranges and returns its ranges.

    A plan has at most as many ranges as partitions were requested, and none empty, so an
    array of ``min(requested, size)`` always holds it and the data is read once. Only a file
    that grew between sizing and planning asks for more (-2): then it is planned again."""
    count = ctypes.c_size_t(0)
    # The count can change between calls only if the data does; give up after a few rounds.
    for _ in range(4):
        buffer = (ctypes.c_uint64 * (2 * capacity))()
        status = call(buffer, capacity, count)
        if status == 0:
            flat = buffer[: 2 * count.value]
            return list(zip(flat[0::2], flat[1::2]))
        if status == -2:
            capacity = count.value
            continue
        terms = {FIELD_WINDOW_BYTES: f"window must be at least 64 KiB (65536 bytes), got {window}"}
        raise library.error(filename, call="tavrik_plan", terms=terms)
    raise TavrikError(f"the plan of {what} kept growing; is the file being written?")


def _capacity(requested: int, status: Callable[[], os.stat_result]) -> int:
    """Ranges a plan of ``requested`` partitions can have for the file ``status`` describes:
    no more than its bytes. A file that cannot be examined is left to the library to report
    (its plan needs no room then)."""
    try:
        return min(requested, status().st_size)
    except OSError:
        return 0


def _out(buffer: ctypes.Array) -> "ctypes._Pointer[ByteRange]":
    return ctypes.cast(buffer, ctypes.POINTER(ByteRange))


def plan(
    path: Union[PathArg, int],
    npartitions: Optional[int] = None,
    delimiter: bytes = b"\n",
    mode: str = "pread",
    window: Optional[int] = None,
    *,
    n: Optional[int] = None,
    storage_options: Optional[Dict[str, Any]] = None,
    quote: Optional[bytes] = None,
    separator: bytes = b",",
    escapechar: Optional[bytes] = None,
    doublequote: bool = True,
    threads: int = 0,
    compression: Optional[str] = "infer",
    index: Any = None,
    rule: Optional[Rule] = None,
) -> List[Range]:
    """Plans at most ``npartitions`` record-aligned ``(start, end)`` ranges (end exclusive) of
    the file. ``n`` is an older name of ``npartitions``.

    The ranges tile the file in order and each but the last ends just after ``delimiter``;
    they equal ``File.partitions(npartitions, delimiter)``. ``mode`` chooses how the file is
    read: ``"pread"`` (positional reads, safe when another process may truncate the file),
    ``"windowed"`` (a mapped window of ``window`` bytes, 65536 unless given and at least that,
    slides over it) or ``"mmap"`` (the whole file mapped for the call); ``window`` given with
    another mode is a ``ValueError``. The file is closed again on return.

    ``path`` may be a URL that fsspec knows (``http://``, ``https://``, ``memory://``, and
    ``s3://``, ``gs://``... with their fsspec packages; ``storage_options`` go to its file
    system): the ranges are then planned from range reads around each cut point, usually one
    or two per cut, and are the same as for a local copy of the data. ``mode`` does not apply
    to URLs. A ``file://`` URL is planned as the local path it names. Only a ``str`` is taken
    as a URL; ``bytes`` and ``pathlib`` paths are always local.

    ``path`` may also be a file descriptor open for reading (an ``int``): the file is planned
    through it and it is left open, so the caller can plan and then read the very same file
    even if its path is renamed over meanwhile.

    With ``quote`` (one byte, ``b'"'`` for ordinary CSV), the file is cut only where a CSV
    record ends: at a newline (``\\n``, ``\\r\\n`` or a lone ``\\r``) outside a quoted field,
    exactly where Python's csv module and ``pandas.read_csv`` see one. A field is quoted when
    its first byte is ``quote`` (fields are separated by ``separator``); a doubled quote inside
    it is a quote, and a quote anywhere else (``5"3``) is an ordinary byte. Whether a newline
    is inside quotes depends on everything before it, so the whole file is read once, in every
    mode and for URLs. ``delimiter`` must then stay ``b"\\n"`` (or ``b"\\r\\n"``: the same
    rule). Data that ends inside a quoted field raises :class:`UnterminatedQuoteError` (a
    ``ValueError``) with the ``offset`` of its opening quote. ``escapechar`` (one byte, as the
    csv module's) makes the byte after it literal, inside quotes or not; ``doublequote=False``
    lets every quote inside a quoted field close it. The file is read once by up to ``threads``
    threads (0, the default: the available cores; 1: the calling thread only), which give the
    cuts one pass would.

    Only regular files are planned: a directory raises ``IsADirectoryError``; a FIFO, socket,
    device or a file on a pseudo file system such as procfs or sysfs raises
    :class:`TavrikOSError` with ``errno.ENODEV`` and a message naming what it is. Planning never
    blocks on a FIFO. Other failures raise :class:`TavrikError` with the library's message, as
    a :class:`TavrikOSError` of the matching ``OSError`` class (``FileNotFoundError``,
    ``PermissionError``, ...) when the OS reported them.

    A compressed local file (gzip with concatenated members, pigz and BGZF output, zstd, xz,
    bzip2: known by its first bytes under ``compression="infer"`` or ``"auto"``, the default,
    or named: ``"gzip"``, ``"bz2"``, ``"xz"``, ``"zstd"``) is planned by its decompressed
    records: the ranges are decompressed offsets, equal to the plan of the decompressed file,
    and :func:`read_range` gives their bytes. ``compression=None`` plans the file's own bytes.
    Planning needs the file's index (where decompression can start): it is taken from the cache
    folder shared with the ``tavrik`` tool (``$XDG_CACHE_HOME/tavrik``), or built by one pass
    over the file and kept there. ``index`` names a file to read it from (or to build it and
    write it to, to ship beside the data); ``index=False`` builds it for this call only. Data
    that does not decode raises :class:`CompressedDataError` with the compressed ``offset``; a
    format the library cannot read :class:`UnsupportedFormatError`; a named index made from
    other data :class:`StaleIndexError`.
    """
    count = partition_count(npartitions, n)
    rule = rule_of(rule, delimiter, quote, separator, escapechar, doublequote, threads)
    if compression is not None and isinstance(path, str) and is_url(path):
        from ._compressed_remote import open_remote_compressed, remote_index

        remote = open_remote_compressed(path, compression, storage_options)
        if remote is not None:
            requested = check_count("npartitions", count)
            found = remote_index(remote, index)
            try:
                return found.plan(remote.source, requested, rule)
            except TavrikError as err:
                raise remote.raised(err) from None
    if compression is not None and not (isinstance(path, str) and is_url(path)):
        from ._compressed import index_for, open_compressed

        held = open_compressed(path if isinstance(path, int) else local_path(path), compression)
        if held is not None:
            with held:
                requested = check_count("npartitions", count)
                found = index_for(held.fd, held.filename, held.format, index, rule.threads)
                return found.plan(held.fd, requested, rule)
    if isinstance(path, int) and not isinstance(path, bool):
        return plan_descriptor(path, check_count("npartitions", count), rule, mode, window)
    requested = check_count("npartitions", count)
    source_mode, window_bytes = check_mode(mode, window)
    if is_url(path):
        return plan_url(path, requested, rule, storage_options)[0]  # type: ignore[arg-type]
    path = local_path(path)
    filename = os.fspath(path)
    encoded = encode_path(path)
    source = Input(
        struct_size=ctypes.sizeof(Input), kind=INPUT_PATH, source_mode=source_mode,
        window_bytes=window_bytes, path=encoded, fd=-1,
    )  # fmt: skip
    capacity = _capacity(requested, lambda: os.stat(encoded))
    return _plan_input(source, requested, rule, capacity, filename, repr(filename))


def plan_url(
    url: str, npartitions: int, rule: Rule, storage_options: Optional[Dict[str, Any]] = None
) -> Tuple[List[Range], Any]:
    """Plans a URL's object by range reads; returns the ranges and the object's identity
    (a ``RemoteIdentity``), checked again after planning."""
    from ._remote import check_unchanged, filesystem, identify, range_reader

    fs, inner = filesystem(url, storage_options)
    identity = identify(fs, inner, url)
    read = range_reader(fs, inner, identity.size, sequential=rule.csv)
    ranges = plan_read(read, identity.size, npartitions, rule)
    check_unchanged(fs, inner, url, identity, during=True)
    return ranges, identity


def plan_descriptor(
    fd: int,
    npartitions: int,
    rule: Rule,
    mode: str = "pread",
    window: Optional[int] = None,
    filename: Union[str, bytes, None] = None,
) -> List[Range]:
    """:func:`plan` through an open descriptor; ``filename`` names the file in exceptions."""
    if fd < 0:
        raise ValueError(f"a file descriptor must be >= 0, got {fd}")
    source_mode, window_bytes = check_mode(mode, window)
    source = Input(
        struct_size=ctypes.sizeof(Input), kind=INPUT_FD, source_mode=source_mode,
        window_bytes=window_bytes, fd=fd,
    )  # fmt: skip
    what = repr(filename) if filename is not None else f"descriptor {fd}"
    capacity = _capacity(npartitions, lambda: os.fstat(fd))
    return _plan_input(source, npartitions, rule, capacity, filename, what)


def _plan_input(
    source: Input,
    requested: int,
    rule: Rule,
    capacity: int,
    filename: Union[str, bytes, None],
    what: str,
) -> List[Range]:
    library = get_library()

    def call(buffer: ctypes.Array, capacity: int, count: ctypes.c_size_t) -> int:
        return library.tavrik_plan(
            ctypes.byref(source), requested, rule.ref(), _out(buffer), capacity,
            ctypes.byref(count),
        )  # fmt: skip

    return _collect(library, call, capacity, filename, what, source.window_bytes)


def plan_reader(
    read: ReadFunction,
    size: int,
    npartitions: Optional[int] = None,
    delimiter: bytes = b"\n",
    *,
    n: Optional[int] = None,
    quote: Optional[bytes] = None,
    separator: bytes = b",",
    escapechar: Optional[bytes] = None,
    doublequote: bool = True,
    threads: int = 0,
    rule: Optional[Rule] = None,
) -> List[Range]:
    """Plans at most ``npartitions`` (or ``n``, its older name) record-aligned ranges of
    ``size`` bytes that ``read`` provides: the same ranges as :func:`plan` gives for a file of
    those bytes.

    ``read(offset, length)`` returns up to ``length`` bytes from ``offset`` on, fewer only where
    the data ends. Only the bytes around each cut point are asked for; with ``quote`` (see
    :func:`plan`) all of them, in order. Data that ends before ``size`` raises
    :class:`FileChangedError` ("file changed during planning"). An exception raised by ``read``
    stops planning: an ``OSError`` with an ``errno`` becomes a :class:`TavrikOSError` of the
    same errno, anything else a :class:`TavrikError`, each with the reader's exception as its
    ``__cause__``; ``KeyboardInterrupt`` and ``SystemExit`` are raised as they are.
    """
    if not callable(read):
        raise TypeError(f"read must be callable, not {type(read).__name__}")
    if isinstance(size, bool):
        raise TypeError("size must be an int, not bool")
    try:
        total = operator.index(size)
    except TypeError:
        raise TypeError(f"size must be an int, not {type(size).__name__}") from None
    if not 0 <= total <= SIZE_MAX:
        raise ValueError(f"size must be between 0 and 2**64 - 1, got {total}")
    requested = check_count("npartitions", partition_count(npartitions, n))
    rule = rule_of(rule, delimiter, quote, separator, escapechar, doublequote, threads)
    return plan_read(read, total, requested, rule)


def plan_read(read: ReadFunction, size: int, npartitions: int, rule: Rule) -> List[Range]:
    """:func:`plan_reader` with checked arguments and a rule."""
    failure: List[BaseException] = []

    def trampoline(_context: Optional[int], offset: int, buffer, length: int) -> int:
        # Runs inside the C call on this thread; nothing may propagate out of it.
        try:
            data = read(offset, length)
            if not isinstance(data, bytes):
                data = bytes(memoryview(data).cast("B"))
            if len(data) > length:
                raise ValueError(f"read({offset}, {length}) returned {len(data)} bytes")
            ctypes.memmove(buffer, data, len(data))
            return len(data)
        except BaseException as err:  # noqa: B902 - handed back to the caller after the call
            failure.append(err)
            number = err.errno if isinstance(err, OSError) else None
            return -number if isinstance(number, int) and 0 < number <= 4095 else _NO_OS_ERROR

    # The structure keeps the callback alive for the whole call.
    source = Input(
        struct_size=ctypes.sizeof(Input), kind=INPUT_READER, fd=-1,
        read=READ_FN(trampoline), size=size,
    )  # fmt: skip
    try:
        capacity = min(npartitions, size)
        return _plan_input(source, npartitions, rule, capacity, None, "the reader's data")
    except TavrikError as err:
        if not failure:
            raise
        cause = failure[0]
        if not isinstance(cause, Exception) or isinstance(cause, TavrikError):
            raise cause from None  # an interrupt, or the reader's own account of what failed
        if getattr(cause, "url", None) is not None:
            raise cause from None  # a URL that cannot be reached, named
        raise err from cause
