"""An opened file: its read-only mapping, cut into chunks or partitions as memoryviews."""

from __future__ import annotations

import ctypes
import os
import threading
from array import array
from typing import Iterator, List, Optional, Sequence, Tuple, Union, overload

from ._args import PathArg, check_count, encode_path, partition_count
from ._compressed import refuse_compressed
from ._errors import TavrikError
from ._library import ByteRange, CChunk, Library, get_library
from ._rule import RecordEnds, Rule, rule_of

__all__ = ["File", "Chunks", "open"]

Range = Tuple[int, int]


class _Handle:
    """Owns one engine handle and frees it when the last reference goes.

    The File holds one reference and the buffer behind every chunk view holds another, so the
    mapping outlives File.close() for as long as any view is still alive.
    """

    __slots__ = ("_library", "_handle")

    def __init__(self, library: Library, handle: int) -> None:
        self._library = library
        self._handle = handle

    def __del__(self) -> None:
        handle, self._handle = self._handle, None
        if handle:
            self._library.tavrik_free(handle)

    @property
    def value(self) -> int:
        return self._handle


def _raise_last_error(library: Library, function: str) -> None:
    message = library.last_error()
    raise TavrikError(message if message else f"{function} failed without a message")


class Chunks(Sequence[memoryview]):
    """Chunks of a mapped file as read-only memoryviews into the mapping (no copies).

    Supports ``len()``, indexing (negative too), slicing (which gives a ``Chunks``) and
    iteration. The bounds are fixed when the sequence is made, so it keeps working after the
    file is cut again; each view stays valid as long as it is referenced, even after the
    :class:`File` is closed.
    """

    __slots__ = ("_view", "_starts", "_ends")

    def __init__(self, view: memoryview, starts: "array[int]", ends: "array[int]") -> None:
        self._view = view
        self._starts = starts
        self._ends = ends

    def __len__(self) -> int:
        return len(self._starts)

    @overload
    def __getitem__(self, index: int) -> memoryview: ...

    @overload
    def __getitem__(self, index: slice) -> "Chunks": ...

    def __getitem__(self, index: Union[int, slice]) -> Union[memoryview, "Chunks"]:
        if isinstance(index, slice):
            return Chunks(self._view, self._starts[index], self._ends[index])
        return self._view[self._starts[index] : self._ends[index]]

    def __iter__(self) -> Iterator[memoryview]:
        view = self._view
        for start, end in zip(self._starts, self._ends):
            yield view[start:end]

    def ranges(self) -> List[Range]:
        """The chunks' ``(start, end)`` file offsets, end exclusive."""
        return list(zip(self._starts, self._ends))

    def __repr__(self) -> str:
        return f"<tavrik.Chunks of {len(self)}>"


class FixedChunks(Chunks):
    """Fixed-size chunks, computed on access: constant memory however many there are."""

    __slots__ = ("_size", "_chunk_size", "_range")

    def __init__(self, view: memoryview, size: int, chunk_size: int, indexes: range) -> None:
        self._view = view
        self._size = size
        self._chunk_size = chunk_size
        self._range = indexes

    def __len__(self) -> int:
        return len(self._range)

    def _bounds(self, i: int) -> Range:
        start = i * self._chunk_size
        return start, min(start + self._chunk_size, self._size)

    def __getitem__(self, index):  # type: ignore[override]
        if isinstance(index, slice):
            return FixedChunks(self._view, self._size, self._chunk_size, self._range[index])
        start, end = self._bounds(self._range[index])
        return self._view[start:end]

    def __iter__(self) -> Iterator[memoryview]:
        for i in self._range:
            start, end = self._bounds(i)
            yield self._view[start:end]

    def ranges(self) -> List[Range]:
        return [self._bounds(i) for i in self._range]


class File:
    """A file mapped read-only by the tavrik library. Use :func:`open` to make one.

    ``chunks``, ``fixed`` and ``partitions`` cut the whole file and return a :class:`Chunks`
    sequence of read-only memoryviews pointing straight into the mapping. Each call replaces
    the file's current table (see :meth:`ranges`); sequences returned earlier keep their
    chunks.

    Closing: :meth:`close` (or leaving a ``with`` block) ends the use of the file, but the
    mapping stays in place until the last memoryview or :class:`Chunks` sequence taken from it
    is released, so a view that outlives its file keeps showing the file's bytes and can never
    touch unmapped memory. The mapping is released as soon as the file is closed (or dropped)
    and no view or sequence remains. Closing never raises ``BufferError``.

    Truncation: if another process shortens the file while it is mapped, reading a view past
    the new end raises ``SIGBUS``, which kills the interpreter (no exception can be caught).
    For files that others may shorten, plan with ``tavrik.plan(path, n, mode="pread")`` and
    read each range with ``os.pread`` instead: a shorter file then shows up as short reads.

    A File may be shared between threads: calls that cut the file are serialised.
    """

    def __init__(self, path: PathArg) -> None:
        self._path = os.fspath(path)
        encoded = encode_path(path)
        library = get_library()
        refuse_compressed(encoded)
        raw = library.tavrik_open(encoded)
        if not raw:
            raise library.error(self._path, call="tavrik_open")
        self._library: Optional[Library] = library
        self._handle: Optional[_Handle] = _Handle(library, raw)
        self._lock = threading.Lock()
        self._current: Optional[Chunks] = None
        size = ctypes.c_uint64()
        if library.tavrik_file_size(raw, ctypes.byref(size)) != 0:
            _raise_last_error(library, "tavrik_file_size")
        self._size = int(size.value)
        # The view over the whole mapping is made from the first chunk of the first cut (see
        # _whole_view); until then there is nothing to show.
        self._view: Optional[memoryview] = None if self._size else memoryview(b"")
        self._address = 0  # of the mapping's first byte, once _whole_view has seen it

    @property
    def path(self) -> Union[str, bytes]:
        """The path the file was opened with."""
        return self._path

    @property
    def size(self) -> int:
        """The file's size in bytes when it was opened."""
        return self._size

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return self._handle is None

    def _live_handle(self) -> Tuple[Library, int]:
        handle = self._handle
        if handle is None or self._library is None:
            raise ValueError("I/O operation on closed tavrik.File")
        return self._library, handle.value

    def chunks(
        self,
        target_size: int,
        delimiter: bytes = b"\n",
        *,
        quote: Optional[bytes] = None,
        separator: bytes = b",",
        escapechar: Optional[bytes] = None,
        doublequote: bool = True,
        threads: int = 0,
        rule: Optional[Rule] = None,
    ) -> Chunks:
        """Cuts the file into chunks of more than ``target_size`` bytes, each but the last
        ending just after ``delimiter`` (one byte or a longer pattern).

        With ``quote`` (``b'"'`` for ordinary CSV), chunks end only where a CSV record ends, as
        for :func:`tavrik.plan` (with its ``escapechar``, ``doublequote`` and ``threads``): the
        whole file is read once, and data that ends inside a quoted field raises
        :class:`UnterminatedQuoteError`. ``rule`` (a :class:`tavrik.Rule`) gives all of these
        at once, in place of the keywords."""
        target = check_count("target_size", target_size)
        rule = rule_of(rule, delimiter, quote, separator, escapechar, doublequote, threads)
        with self._lock:
            library, handle = self._live_handle()
            count = library.tavrik_scan(handle, target, rule.ref())
            return self._capture(library, handle, count, "tavrik_scan")

    def partitions(
        self,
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
    ) -> Chunks:
        """Splits the file into at most ``npartitions`` (or ``n``, its older name)
        record-aligned parts of about equal size.

        Fewer come back when the file is small or has few delimiters; an empty file gives
        none. ``quote`` and ``separator`` cut at CSV record ends, as for :meth:`chunks`."""
        requested = check_count("npartitions", partition_count(npartitions, n))
        rule = rule_of(rule, delimiter, quote, separator, escapechar, doublequote, threads)
        with self._lock:
            library, handle = self._live_handle()
            count = library.tavrik_partition(handle, requested, rule.ref())
            return self._capture(library, handle, count, "tavrik_partition")

    def fixed(self, chunk_size: int) -> Chunks:
        """Cuts the file into chunks of ``chunk_size`` bytes; the last may be shorter."""
        size = check_count("chunk_size", chunk_size)
        with self._lock:
            library, handle = self._live_handle()
            count = library.tavrik_scan_fixed(handle, size)
            if count == 0 and library.last_error() is not None:
                _raise_last_error(library, "tavrik_scan_fixed")
            if count != -(-self._size // size):
                raise TavrikError(
                    f"tavrik_scan_fixed returned {count} chunks for {self._size} bytes "
                    f"in chunks of {size}"
                )
            # A fixed table is two numbers in the library too; its chunks are computed on
            # access the same way instead of being copied out one by one.
            view = self._whole_view(library, handle)
            self._current = FixedChunks(view, self._size, size, range(count))
            return self._current

    def records(
        self,
        delimiter: bytes = b"\n",
        keep_delimiter: bool = False,
        *,
        quote: Optional[bytes] = None,
        separator: bytes = b",",
        escapechar: Optional[bytes] = None,
        doublequote: bool = True,
        threads: int = 0,
        rule: Optional[Rule] = None,
    ) -> Iterator[memoryview]:
        """Iterates over every record of the file as a read-only memoryview into the mapping
        (no copies), in order.

        Records are those of one left-to-right reading of the whole file, the rule every cut
        follows, so they are the same as the records of any of its partitions, also for a
        delimiter that can overlap itself such as ``b"\\n\\n"``. A record leaves the delimiter
        out unless ``keep_delimiter`` is true; a trailing delimiter does not make an empty last
        record, and bytes after the last delimiter are a record of their own. With ``quote``
        (and ``separator``) records are CSV records, as for :meth:`chunks`, and the delimiter
        left out is the record's line end (``\\n``, ``\\r\\n`` or ``\\r``).

        The views keep the mapping alive like any other view of the file (see the class
        documentation), so they may outlive the iteration.
        """
        rule = rule_of(rule, delimiter, quote, separator, escapechar, doublequote, threads)
        keep = bool(keep_delimiter)
        with self._lock:
            library, handle = self._live_handle()
            if self._view is None:
                # A whole-file view needs a chunk pointer; this cut is the library's, not the
                # file's current table, which stays as it was.
                if library.tavrik_scan_fixed(handle, self._size) != 1:
                    _raise_last_error(library, "tavrik_scan_fixed")
            view = self._whole_view(library, handle)
        return _records(view, self._address, rule, keep)

    def __reduce__(self) -> object:
        raise TypeError(
            "a tavrik.File cannot be pickled: it is an open mapping of a local file; send the "
            "path and (start, end) ranges from tavrik.plan instead, and read them with "
            "tavrik.read_range"
        )

    def _capture(self, library: Library, handle: int, count: int, what: str) -> Chunks:
        if count == 0 and library.last_error() is not None:
            raise library.error(self._path, call=what)
        starts = array("Q", bytes(8 * count))
        ends = array("Q", bytes(8 * count))
        bounds = ByteRange()
        out = ctypes.byref(bounds)
        get_range = library.tavrik_get_range
        for i in range(count):
            if get_range(handle, i, out) != 0:
                _raise_last_error(library, "tavrik_get_range")
            starts[i] = bounds.start
            ends[i] = bounds.end
        self._current = Chunks(self._whole_view(library, handle), starts, ends)
        return self._current

    def _whole_view(self, library: Library, handle: int) -> memoryview:
        """A read-only view of the whole mapping; needs a current table with a chunk in it."""
        view = self._view
        if view is not None:
            return view
        # Every table tiles the file from offset 0, so its first chunk starts at the mapping's
        # first byte.
        chunk = CChunk()
        if library.tavrik_get_chunk(handle, 0, ctypes.byref(chunk)) != 0:
            _raise_last_error(library, "tavrik_get_chunk")
        self._address = chunk.data
        buffer = (ctypes.c_ubyte * self._size).from_address(chunk.data)
        # Every view holds the buffer and the buffer holds the handle: the mapping lives on
        # while a view does.
        buffer._tavrik_handle = self._handle  # type: ignore[attr-defined]
        view = self._view = memoryview(buffer).cast("B").toreadonly()
        return view

    def ranges(self) -> List[Range]:
        """``(start, end)`` offsets of the table made by the latest ``chunks``, ``fixed`` or
        ``partitions`` call; empty before the first."""
        current = self._current
        return [] if current is None else current.ranges()

    def close(self) -> None:
        """Ends the use of the file. Views still referenced keep the mapping (see the class
        documentation); closing twice is allowed."""
        with self._lock:
            # Dropping the last references frees the handle here unless a view holds it.
            self._handle = None
            self._library = None
            self._current = None
            self._view = memoryview(b"")

    def __enter__(self) -> "File":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"size={self._size}"
        return f"<tavrik.File {self._path!r} {state}>"


def _records(view: memoryview, address: int, rule: Rule, keep: bool) -> Iterator[memoryview]:
    # The library reads the mapping in place, a slice at a time, and reports the record ends.
    reading = RecordEnds(rule)
    start, size, step = 0, len(view), 1 << 20
    for offset in range(0, size, step):
        for end in reading.feed_at(address + offset, min(step, size - offset)):
            yield view[start:end] if keep else view[start : _content_end(view, start, end, rule)]
            start = end
    last = reading.finish()
    if last is not None:
        yield view[start:last] if keep else view[start : _content_end(view, start, last, rule)]
        start = last
    if start < size:
        yield view[start:]


def _content_end(view: memoryview, start: int, end: int, rule: Rule) -> int:
    """Where the record [start, end) ends without its delimiter (for CSV its line end)."""
    if not rule.csv:
        return end - len(rule.delimiter)
    if end - start >= 2 and view[end - 2 : end] == b"\r\n":
        return end - 2
    return end - 1


def open(path: PathArg) -> File:  # noqa: A001 - mirrors the built-in on purpose
    """Opens and maps the file at ``path`` read-only and returns a :class:`File`.

    Only regular files open, and opening never blocks (not even on a FIFO). Failures raise
    :class:`TavrikOSError` of the matching ``OSError`` class: ``FileNotFoundError``,
    ``PermissionError``, ``IsADirectoryError``, or ``errno.ENODEV`` for a FIFO, socket, device
    or a procfs/sysfs-like file whose size does not describe its content.
    """
    return File(path)
