"""One read_csv partition: its range (or bytes already fetched) parsed by pandas with its
file's header, coerced to the frame's types, errors named by their line in the file."""

from __future__ import annotations

import copy
import io
import re
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from .._read import RangeStream, read_range
from .._remote import is_url
from .._rule import RecordEnds, Rule, record_ends, records_from
from ._csv_meta import Meta, implicit_index
from ._csv_options import BLANK
from ._pieces import WHOLE, Piece, piece_bytes
from ._segments import PartitionStream

__all__ = ["CsvPartition", "CutPartition", "parse_fetched", "footers_whole"]


def _combines_columns(parse_dates: Any) -> bool:
    """Whether ``parse_dates`` makes new columns of several (then ``usecols`` cannot name them)."""
    if isinstance(parse_dates, dict):
        return True
    return isinstance(parse_dates, (list, tuple)) and any(
        isinstance(item, (list, tuple)) for item in parse_dates
    )


class CsvPartition:
    """Parses one piece with pandas and coerces its columns to the frame's types as Dask does
    (a mismatch raises Dask's "Mismatched dtypes" ``ValueError``). Dask asks it for fewer
    columns when a computation needs only some (``frame[["a"]].sum()``): pandas then parses
    only those, unless ``parse_dates`` makes columns of several (then they are picked after
    parsing). With a path column, that column holds the piece's path (as its converter in
    ``converters`` makes it).

    As in Dask, ``skiprows`` and the header row apply to a file's first piece and
    ``skipfooter`` to its last; later pieces start with the header the planner found. A row
    that pandas would refuse in the whole file is refused with pandas' error and the row's line
    in the file (counted by ``rule``)."""

    def __init__(
        self,
        pandas_kwargs: Dict[str, Any],
        meta: Meta,
        path_column: Optional[str] = None,
        path_converter: Optional[Callable[[str], Any]] = None,
        rule: Optional[Rule] = None,
        open_range: Optional[Callable[[Piece], io.RawIOBase]] = None,
        columns: Optional[Sequence[Any]] = None,
    ) -> None:
        self.pandas_kwargs = pandas_kwargs
        # How a local piece is read when its bytes are not given (a RangeStream by default).
        self.open_range = open_range
        self.frame_meta = meta
        self.meta = meta.frame if columns is None else meta.frame[list(columns)]
        self.projected = columns is not None
        self.path_column = path_column
        self.path_converter = path_converter
        self.rule = Rule() if rule is None else rule

    @property
    def row_index(self) -> bool:
        # Whether the file's first rows are wider than its header (pandas makes the extra
        # fields the index): then later partitions may start with such rows too.
        return self.frame_meta.row_index

    @property
    def columns(self) -> List[Any]:
        return list(self.meta.columns)

    def project_columns(self, columns: Sequence[Any]) -> "CsvPartition":
        if list(columns) == self.columns:
            return self
        kwargs = self.pandas_kwargs
        parsed = [c for c in columns if c != self.path_column]
        # Columns made of several, or none at all (pandas would give no rows): parse every
        # column, pick after.
        if parsed and not _combines_columns(kwargs.get("parse_dates")):
            kwargs = dict(kwargs, usecols=parsed)
        return CsvPartition(kwargs, self.frame_meta, self.path_column if self.path_column in columns else None,
                            self.path_converter, self.rule, self.open_range, columns)  # fmt: skip

    def _kwargs(self, piece: Piece) -> Dict[str, Any]:
        kwargs = dict(self.pandas_kwargs)
        if piece.start > 0:
            kwargs.pop("skiprows", None)
            if kwargs.get("header", 0) is not None:
                kwargs.pop("header", None)  # the piece starts with the header, or has none
        if piece.end != WHOLE and piece.end < piece.identity.size:
            kwargs.pop("skipfooter", None)
        return kwargs

    def __call__(self, piece: Piece, data: Optional[bytes] = None) -> Any:
        import pandas
        from dask.dataframe.io.csv import coerce_dtypes

        if data is not None and not data:
            return self.meta  # an empty range: no record ends in its block
        kwargs = self._kwargs(piece)
        try:
            with _csv_source(piece, data, self.open_range) as source:
                frame = pandas.read_csv(source, **kwargs)
        except pandas.errors.EmptyDataError:  # an empty piece of a file without a header
            return self.meta
        except pandas.errors.ParserError as err:
            if piece.start == 0:
                raise
            # A first row wider than the header comes before any error pandas found after it.
            probe = {k: v for k, v in kwargs.items() if k != "skipfooter"}
            with _csv_source(piece, data, self.open_range) as source:
                first = pandas.read_csv(source, nrows=1, **probe)
            if len(first) and not self.row_index and implicit_index(first):
                raise type(err)(_too_many_fields(first, piece, self.rule, kwargs)) from None
            # pandas counted lines from the piece's start, the header in front of it included.
            before = _records_before(piece, self.rule) - (1 if piece.header else 0)
            message = re.sub(
                r"line (\d+)", lambda m: f"line {int(m.group(1)) + before}", str(err), count=1
            )
            raise type(err)(message) from None
        if piece.start > 0 and len(frame) and not self.row_index and implicit_index(frame):
            # A first row wider than the header: pandas would take the extra fields as the
            # index, but in the whole file this row is no header's neighbour and is refused.
            raise pandas.errors.ParserError(_too_many_fields(frame, piece, self.rule, kwargs))
        if len(frame) == 0:  # blank lines only: keep the types of the other partitions
            return self.meta
        parsed = [c for c in self.columns if c != self.path_column]
        # usecols keeps the file's column order; the projection asked for its own.
        if "usecols" in self.pandas_kwargs or self.projected:
            frame = frame[parsed]
        coerce_dtypes(frame, self.frame_meta.dtypes)
        if self.path_column is not None:
            path = piece.path if self.path_converter is None else self.path_converter(piece.path)
            frame[self.path_column] = pandas.Categorical([path] * len(frame), self.frame_meta.paths)
            frame = frame[self.columns]
        return frame


def _records_before(piece: Piece, rule: Rule, blanks: bool = False) -> int:
    """How many records of the piece's file come before the piece (pandas' lines); with
    ``blanks``, the blank records the piece starts with too."""
    reading = RecordEnds(rule)
    count = 0
    step = 8 << 20
    for at in range(0, piece.start, step):
        end = min(piece.start, at + step)
        data = read_range(piece.path, at, end, piece.identity,
                          storage_options=piece.storage_options)  # fmt: skip
        count += len(reading.feed(data))
    count += reading.finish() is not None
    if blanks:
        read = lambda at, length: read_range(  # noqa: E731
            piece.path, piece.start + at, piece.start + at + length, piece.identity,
            storage_options=piece.storage_options,
        )  # fmt: skip
        for _start, record in records_from(read, piece.end - piece.start, rule):
            if record.strip(BLANK):
                break
            count += 1
    return count


def _too_many_fields(frame: Any, piece: Piece, rule: Rule, kwargs: Dict[str, Any]) -> str:
    """pandas' message for a row wider than the header, at the piece's first row."""
    expected = len(frame.columns)
    saw = expected + frame.index.nlevels
    line = _records_before(piece, rule, blanks=kwargs.get("skip_blank_lines", True)) + 1
    message = f"Expected {expected} fields in line {line}, saw {saw}"
    if kwargs.get("engine") == "python":
        return message
    return f"Error tokenizing data. C error: {message}\n"


class _Joined(io.RawIOBase):
    """A binary stream over byte strings one after the other, without joining them."""

    def __init__(self, *parts: bytes) -> None:
        super().__init__()
        self._parts = [memoryview(part) for part in parts if part]

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        while self._parts and not self._parts[0]:
            self._parts.pop(0)
        if not self._parts:
            return 0
        part = self._parts[0]
        target = memoryview(buffer).cast("B")
        n = min(len(target), len(part))
        target[:n] = part[:n]
        self._parts[0] = part[n:]
        return n


def _csv_source(piece: Piece, data: Optional[bytes] = None, open_range=None) -> io.RawIOBase:
    """The piece (or its ``data`` when fetched already), after its file's header when it has
    one, as a stream for pandas: a local range is read piece by piece as pandas asks for it
    (by ``open_range(piece)`` when given)."""
    header = piece.header or b""
    if data is not None:
        return _Joined(header, data)
    if piece.end != WHOLE and not is_url(piece.path):
        if open_range is not None:
            return open_range(piece)
        return RangeStream(piece.path, piece.start, piece.end, piece.identity, header)  # type: ignore[arg-type]
    return _Joined(header, piece_bytes(piece))


def footers_whole(pieces: List[Piece], rule: Rule, footer: int) -> List[Piece]:
    """The pieces with each file's last piece joined to those before it until it holds the
    ``footer`` records that ``skipfooter`` drops."""
    joined: List[Piece] = []
    for piece in pieces:
        joined.append(piece)
        if piece.end == WHOLE or piece.end < piece.identity.size:
            continue
        while len(joined) > 1 and joined[-2].path == piece.path:
            last = joined[-1]
            if len(record_ends(piece_bytes(last), rule)) >= footer:
                break
            joined[-2:] = [joined[-2]._replace(end=last.end)]
    return joined


def parse_fetched(parser: "CsvPartition", fetched: Tuple[Piece, bytes]) -> Any:
    piece, data = fetched
    return parser(piece, data)


class CutPartition:
    """Reads and parses one partition whose range the workers planned (the piece is the result
    of the task that picked it). Projected as the parser is, so a computation that needs only
    some columns has pandas parse only those, as with ranges planned on the client."""

    def __init__(self, parser: CsvPartition, enforce: bool) -> None:
        self.parser = copy.copy(parser)
        self.parser.open_range = PartitionStream
        self.enforce = enforce

    @property
    def columns(self) -> List[Any]:
        return self.parser.columns

    def project_columns(self, columns: Sequence[Any]) -> "CutPartition":
        return CutPartition(self.parser.project_columns(columns), self.enforce)

    def __call__(self, piece: Piece) -> Any:
        if piece.start == piece.end:
            return self.parser.meta  # no record ends in its block
        frame = self.parser(piece)
        if self.enforce:
            from dask.dataframe.utils import check_meta

            frame = check_meta(frame, self.parser.meta, funcname="read_csv")
        return frame
