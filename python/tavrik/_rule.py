"""How records end: one record rule value built once from the Python arguments, and the
library's reading of data by it, piece by piece (record ends, records, a file's first record).

The rule itself (where a delimiter occurrence or a CSV record ends, which dialects make sense)
lives in the library alone; this module only hands it data and collects the ends.
"""

from __future__ import annotations

import ctypes
import functools
from typing import Callable, Iterator, List, Optional, Tuple

from ._args import check_delimiter, check_dialect, check_escape, check_threads
from ._errors import TavrikValueError
from ._library import (
    FIELD_DELIMITER,
    FIELD_DELIMITER_LEN,
    FIELD_ESCAPE,
    FIELD_QUOTE,
    FIELD_SEPARATOR,
    INPUT_FD,
    SEGMENT_SUMMARY_MAX_SIZE,
    ByteRange,
    CSV_ESCAPE,
    CSV_NO_DOUBLEQUOTE,
    RULE_CSV,
    RULE_DELIMITER,
    Input,
    Library,
    RecordRule,
    get_library,
)

__all__ = [
    "Rule", "RecordEnds", "lines", "record_ends", "split_records", "first_record", "records_from",
    "has_summaries", "has_input_summaries", "summarize", "summarize_descriptor", "compose", "rule_of",
]

# Record ends collected per call into the library; more are fetched by calling again. Each call
# costs a few microseconds of ctypes overhead, so a call should return many ends.
_ENDS_PER_CALL = 1 << 16


class Rule:
    """A record rule: records end after ``delimiter``, or with ``quote`` where a CSV record of
    that quote and ``separator`` ends. A CSV dialect may add the csv module's ``escapechar``
    (the byte after it is literal) and ``doublequote=False`` (every quote inside a quoted field
    closes it). ``threads`` is how many threads a quote-aware cut of a whole file may use (0:
    the available cores). Checked by the library once, when made: a rule it refuses is a
    :class:`TavrikValueError` that names the keyword at fault ("delimiter must not be empty");
    pickles as its arguments."""

    __slots__ = (
        "delimiter", "quote", "separator", "escapechar", "doublequote", "threads", "value",
        "__weakref__",
    )  # fmt: skip

    def __init__(
        self,
        delimiter: bytes = b"\n",
        quote: Optional[bytes] = None,
        separator: bytes = b",",
        escapechar: Optional[bytes] = None,
        doublequote: bool = True,
        threads: int = 0,
    ) -> None:
        pattern = check_delimiter(delimiter)
        dialect = check_dialect(quote, separator, pattern)
        escape = check_escape(escapechar, doublequote, dialect)
        value = RecordRule()
        value.struct_size = ctypes.sizeof(RecordRule)
        value.threads = check_threads(threads)
        if dialect is None:
            value.kind = RULE_DELIMITER
            value.delimiter = pattern  # the structure keeps the bytes alive
            value.delimiter_len = len(pattern)
        else:
            value.kind = RULE_CSV
            value.quote, value.separator = dialect
            if escape is not None:
                value.escape = escape
                value.csv_flags |= CSV_ESCAPE
            if not doublequote:
                value.csv_flags |= CSV_NO_DOUBLEQUOTE
        self.delimiter = pattern
        self.quote = None if dialect is None else bytes([dialect[0]])
        self.separator = bytes([dialect[1]]) if dialect is not None else b","
        self.escapechar = None if escape is None else bytes([escape])
        self.doublequote = dialect is None or bool(doublequote)
        self.threads = int(value.threads)
        self.value = value
        _check(self)

    @property
    def csv(self) -> bool:
        return self.quote is not None

    @property
    def dialect(self) -> Optional[Tuple[int, int]]:
        return None if self.quote is None else (self.quote[0], self.separator[0])

    def ref(self) -> "ctypes._CArgObject":
        return ctypes.byref(self.value)

    def _arguments(self) -> tuple:
        return (
            self.delimiter, self.quote, self.separator, self.escapechar, self.doublequote,
            self.threads,
        )  # fmt: skip

    def __reduce__(self):  # type: ignore[override]
        # Tasks carry rules to Dask workers, which build them again with their own library:
        # once per process and rule, however many tasks carry it.
        return (_shared_rule, self._arguments())

    def __dask_tokenize__(self):
        return ("tavrik.Rule", *self._arguments())

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Rule) and self.__dask_tokenize__() == other.__dask_tokenize__()

    def __hash__(self) -> int:
        return hash(self.__dask_tokenize__())

    def __repr__(self) -> str:
        if self.quote is None:
            return f"Rule(delimiter={self.delimiter!r})"
        extra = "" if self.escapechar is None else f", escapechar={self.escapechar!r}"
        extra += "" if self.doublequote else ", doublequote=False"
        return f"Rule(quote={self.quote!r}, separator={self.separator!r}{extra})"


@functools.lru_cache(maxsize=256)
def _shared_rule(*arguments: object) -> Rule:
    """The rule of these arguments, made (and checked) once per process. Rules are never
    changed after they are made, so one may serve every task and thread."""
    return Rule(*arguments)  # type: ignore[arg-type]


def _check(rule: Rule) -> None:
    """The library's check of the rule, made once; a refusal is said in the keywords' terms,
    chosen by the part of the rule the library names."""
    library = get_library()
    if library.tavrik_check_rule is None:  # a library older than 1.10
        RecordEnds(rule)
        return
    if library.tavrik_check_rule(rule.ref()) == 0:
        return
    field = library.last_error_field()
    words = library.last_error() or "the rule was refused"
    if field in (FIELD_DELIMITER, FIELD_DELIMITER_LEN):
        words = "delimiter must not be empty" if not rule.delimiter else "delimiter is too long"
    elif field == FIELD_QUOTE:
        words = "quote must not be a newline"
    elif field == FIELD_SEPARATOR:
        newline = rule.separator in (b"\n", b"\r")
        words = "separator must not be a newline" if newline else "quote and separator must differ"
    elif field == FIELD_ESCAPE:
        other = "quote" if rule.escapechar == rule.quote else "separator"
        newline = rule.escapechar in (b"\n", b"\r")
        words = "escapechar must not be a newline" if newline else f"escapechar and {other} must differ"
    raise TavrikValueError(words)


_RULE_KEYWORDS = ("delimiter", "quote", "separator", "escapechar", "doublequote", "threads")
_RULE_DEFAULTS = (b"\n", None, b",", None, True, 0)


def rule_of(
    rule: Optional[Rule],
    delimiter: object = b"\n",
    quote: object = None,
    separator: object = b",",
    escapechar: object = None,
    doublequote: object = True,
    threads: object = 0,
) -> Rule:
    """The rule of a call: ``rule`` when given (a :class:`Rule`, or a delimiter as bytes),
    else the one its keywords make. Giving ``rule`` with any rule keyword is a mistake."""
    values = (delimiter, quote, separator, escapechar, doublequote, threads)
    if rule is None:
        return Rule(*values)  # type: ignore[arg-type]
    given = [
        name for name, value, default in zip(_RULE_KEYWORDS, values, _RULE_DEFAULTS)
        if not (value is default or (type(value) is type(default) and value == default))
    ]  # fmt: skip
    if given:
        raise TypeError(f"give rule= or the rule keywords ({', '.join(given)}), not both")
    return as_rule(rule, "rule=")


def as_rule(rule: object, function: str) -> Rule:
    """``rule`` when it is a :class:`Rule`, ``Rule(rule)`` for a delimiter given as bytes;
    anything else is a ``TypeError`` that says what to pass."""
    if isinstance(rule, Rule):
        return rule
    if isinstance(rule, (bytes, bytearray, memoryview)):
        return Rule(bytes(rule))
    hint = f"; write b{rule!r} for a delimiter" if isinstance(rule, str) else ""
    raise TypeError(
        f"{function}() takes a tavrik.Rule or a delimiter as bytes, not "
        f"{type(rule).__name__}{hint}"
    )


_LINES: List[Rule] = []


def lines() -> Rule:
    """The rule of lines ending in ``\\n``, made once."""
    if not _LINES:
        _LINES.append(Rule())
    return _LINES[0]


def _address(data: bytes) -> int:
    return ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value or 0


class RecordEnds:
    """The library's left-to-right reading of data by a rule, fed piece by piece: the same
    record ends as a cut of the whole data. Not to be shared between threads."""

    # __del__ runs even when __init__ fails, before any attribute is set (no library found).
    _library: Optional[Library] = None

    def __init__(self, rule: Rule) -> None:
        library = get_library()
        self._ends = library.tavrik_record_ends_new(rule.ref())
        if not self._ends:
            raise library.error(call="tavrik_record_ends_new")
        self._library = library
        self._out: Optional[ctypes.Array] = None  # made on first use: rule checks need none
        self._found = ctypes.c_size_t()
        self._consumed = ctypes.c_size_t()

    def __del__(self) -> None:
        if self._library is not None:
            self._library.tavrik_record_ends_free(self._ends)
            self._library = None

    def feed_at(self, address: int, length: int) -> List[int]:
        """Reads ``length`` bytes at ``address`` as the data's next bytes; returns the record
        ends found (offsets in the whole data fed so far)."""
        library = self._library
        assert library is not None
        found: List[int] = []
        feed = library.tavrik_record_ends_feed
        if self._out is None:
            self._out = (ctypes.c_uint64 * _ENDS_PER_CALL)()
            # The ends as Python ints in one C loop (memoryview.tolist), not item by item.
            self._out_view = memoryview(self._out).cast("B").cast("Q")
        out, count, consumed = self._out, self._found, self._consumed
        while True:
            status = feed(
                self._ends, address, length, out, _ENDS_PER_CALL,
                ctypes.byref(count), ctypes.byref(consumed),
            )  # fmt: skip
            if status != 0:
                raise library.error(call="tavrik_record_ends_feed")
            if count.value:
                found += self._out_view[: count.value].tolist()
            address += consumed.value
            length -= consumed.value
            if length == 0:
                return found

    def feed(self, data: bytes) -> List[int]:
        """:meth:`feed_at` for the bytes of ``data``."""
        if not isinstance(data, bytes):
            data = bytes(data)
        return self.feed_at(_address(data), len(data)) if data else []

    def finish(self) -> Optional[int]:
        """Ends the data: returns a record end still pending (CSV data that ends in ``\\r``) or
        ``None``; data that ends inside a quoted field raises :class:`UnterminatedQuoteError`."""
        library = self._library
        assert library is not None
        end = ctypes.c_uint64()
        found = ctypes.byref(self._found)
        if library.tavrik_record_ends_finish(self._ends, ctypes.byref(end), found):
            raise library.error(call="tavrik_record_ends_finish")
        return int(end.value) if self._found.value else None


def record_ends(data: bytes, rule: Rule, final: bool = True) -> List[int]:
    """Offsets just past each record of ``data``, which starts at a record start. With ``final``
    the data ends there: a pending ``\\r`` counts, bytes after the last end are a last record
    (ending at ``len(data)``), and an open quoted field is an :class:`UnterminatedQuoteError`.
    Otherwise ``data`` is the beginning of longer data and only ends that more data cannot
    change are given."""
    if not final:
        return RecordEnds(rule).feed(data)
    ends = _delimited_ends(data, rule)
    if (ends[-1] if ends else 0) < len(data):
        ends.append(len(data))
    return ends


def _delimited_ends(data: bytes, rule: Rule) -> List[int]:
    # The ends of the records that end with their delimiter (or line end), in all of the data.
    reading = RecordEnds(rule)
    ends = reading.feed(data)
    last = reading.finish()
    if last is not None:
        ends.append(last)
    return ends


def split_records(
    block: bytes, rule: "Rule | bytes", keep_delimiter: bool = False
) -> List[bytes]:
    """The records of a block that starts at a record start, by ``rule``: a :class:`Rule`, or
    a delimiter (``bytes``) for ``Rule(delimiter)``. A record keeps its delimiter (for CSV its
    line end: ``\\n``, ``\\r\\n`` or ``\\r``) only with ``keep_delimiter``; bytes after the last
    delimiter are a record of their own, and a trailing delimiter makes no empty record."""
    rule = as_rule(rule, "split_records")
    ends = _delimited_ends(block, rule)
    starts = [0, *ends[:-1]]
    if keep_delimiter:
        records = [block[start:end] for start, end in zip(starts, ends)]
    elif rule.csv:
        records = [_without_line_end(block[start:end]) for start, end in zip(starts, ends)]
    else:
        cut = len(rule.delimiter)
        records = [block[start : end - cut] for start, end in zip(starts, ends)]
    tail = ends[-1] if ends else 0
    if tail < len(block):
        records.append(block[tail:])
    return records


def _without_line_end(record: bytes) -> bytes:
    if record.endswith(b"\r\n"):
        return record[:-2]
    if record.endswith((b"\n", b"\r")):
        return record[:-1]
    return record


def first_record(read: Callable[[int, int], bytes], size: int, rule: Rule) -> bytes:
    """The data's first record, its delimiter included (all of the data if it has none), read
    through ``read(offset, length)`` in growing pieces."""
    reading = RecordEnds(rule)
    data = b""
    length = 64 * 1024
    while len(data) < size:
        piece = read(len(data), min(length, size - len(data)))
        if not piece:
            break
        ends = reading.feed(piece)
        data += piece
        if ends:
            return data[: ends[0]]
        length *= 2
    last = reading.finish() if len(data) >= size else None
    return data[:last] if last is not None else data


def records_from(
    read: Callable[[int, int], bytes], size: int, rule: Rule
) -> Iterator[Tuple[int, bytes]]:
    """The data's records from its start, each as ``(offset, bytes with its delimiter)``, read
    through ``read(offset, length)`` in growing pieces only as far as the caller iterates."""
    reading = RecordEnds(rule)
    data = b""  # unread records, from offset `base` of the data
    base = fed = 0
    length = 64 * 1024
    while fed < size:
        piece = read(fed, min(length, size - fed))
        if not piece:
            break
        ends = reading.feed(piece)
        data += piece
        fed += len(piece)
        for end in ends:
            yield base, data[: end - base]
            data = data[end - base :]
            base = end
        length = min(length * 2, 8 << 20)
    last = reading.finish() if fed >= size else None
    if last is not None:
        yield base, data[: last - base]
        data, base = data[last - base :], last
    if data:
        yield base, data


def has_summaries() -> bool:
    """Whether the library in use summarises segments (ABI 1.9 and later)."""
    return get_library().tavrik_compose_segments is not None


def has_input_summaries() -> bool:
    """Whether the library in use summarises a segment of a file it reads itself."""
    return get_library().tavrik_summarize_input_segment is not None


def summarize(rule: Rule, data: bytes, offset: int, ends_data: bool) -> bytes:
    """The library's summary of ``data``, bytes ``[offset, offset + len(data))`` of a file (its
    last bytes when ``ends_data``): what the segment does to a quote-aware reading from each
    state it may start in. Summaries of the segments that tile a file compose into its cuts."""
    library = get_library()
    out = ctypes.create_string_buffer(SEGMENT_SUMMARY_MAX_SIZE)
    size = ctypes.c_size_t()
    if not isinstance(data, bytes):
        data = bytes(data)
    status = library.tavrik_summarize_segment(
        rule.ref(), _address(data) if data else None, len(data), offset, int(bool(ends_data)),
        out, SEGMENT_SUMMARY_MAX_SIZE, ctypes.byref(size),
    )  # fmt: skip
    if status != 0:
        raise library.error(call="tavrik_summarize_segment")
    return out.raw[: size.value]


def summarize_descriptor(
    rule: Rule, fd: int, start: int, end: int, filename: Optional[str] = None
) -> Optional[bytes]:
    """The library's summary of bytes ``[start, end)`` of the file behind ``fd``, which it
    reads itself (positional reads of that segment only, nothing kept); ``None`` when the
    library is older than 1.9 and cannot."""
    library = get_library()
    summarizer = library.tavrik_summarize_input_segment
    if summarizer is None:
        return None
    source = Input(struct_size=ctypes.sizeof(Input), kind=INPUT_FD, source_mode=2, fd=fd)
    out = ctypes.create_string_buffer(SEGMENT_SUMMARY_MAX_SIZE)
    size = ctypes.c_size_t()
    status = summarizer(
        ctypes.byref(source), start, end, rule.ref(), out, SEGMENT_SUMMARY_MAX_SIZE,
        ctypes.byref(size),
    )  # fmt: skip
    if status != 0:
        raise library.error(filename, call="tavrik_summarize_input_segment")
    return out.raw[: size.value]


def compose(rule: Rule, summaries: List[bytes]) -> List[Tuple[int, int]]:
    """The ranges of the segments whose summaries these are, in order: range k runs from the
    first record end in segment k to the next range's start (empty when no record ends in it).
    Data that ends inside a quoted field raises :class:`UnterminatedQuoteError`, as planning
    the whole file does."""
    library = get_library()
    count = len(summaries)
    kept = [bytes(s) for s in summaries]
    pointers = (ctypes.c_void_p * count)(*[_address(s) for s in kept])
    sizes = (ctypes.c_size_t * count)(*[len(s) for s in kept])
    ranges = (ByteRange * count)()
    if library.tavrik_compose_segments(rule.ref(), pointers, sizes, count, ranges, count) != 0:
        raise library.error(call="tavrik_compose_segments")
    return [(int(r.start), int(r.end)) for r in ranges]
