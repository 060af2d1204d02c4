"""Dask data frames of CSV files: ``read_csv``, each partition parsed by ``pandas.read_csv``."""

from __future__ import annotations

import codecs
import copy
import csv
import io
import re
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

from dask.base import tokenize

from .._args import check_count
from .._read import RangeStream, read_range
from .._remote import is_url
from .._rule import RecordEnds, Rule, has_summaries, record_ends, records_from
from ._pieces import WHOLE, Piece, StorageOptions, piece_bytes
from ._planning import UrlPath, plan_pieces
from ._segments import PartitionStream, local_cut_pieces, worker_blocks, worker_cut_parts

__all__ = ["read_csv"]


class _CsvPartition:
    """Parses one piece with pandas and checks its column types against ``meta`` as Dask does
    (a mismatch raises Dask's "Mismatched dtypes" ``ValueError``). Dask asks it for fewer
    columns when a computation needs only some (``frame[["a"]].sum()``): pandas then parses
    only those. With ``path_column``, that column holds the piece's path.

    As in Dask, ``skiprows`` and the header row apply to a file's first piece and
    ``skipfooter`` to its last; later pieces start with the header the planner found. A row
    that pandas would refuse in the whole file is refused with pandas' error and the row's line
    in the file (counted by ``rule``)."""

    def __init__(
        self,
        pandas_kwargs: Dict[str, Any],
        meta: Any,
        path_column: Optional[str] = None,
        paths: Sequence[str] = (),
        rule: Optional[Rule] = None,
        row_index: bool = False,
        open_range: Optional[Callable[[Piece], io.RawIOBase]] = None,
    ) -> None:
        self.pandas_kwargs = pandas_kwargs
        # How a local piece is read when its bytes are not given (a RangeStream by default).
        self.open_range = open_range
        # Whether the file's first rows are wider than its header (pandas makes the extra
        # fields the index): then later partitions may start with such rows too.
        self.row_index = row_index
        self.meta = meta
        self.path_column = path_column
        self.paths = list(paths)
        self.rule = Rule() if rule is None else rule

    @property
    def columns(self) -> List[Any]:
        return list(self.meta.columns)

    def project_columns(self, columns: Sequence[Any]) -> "_CsvPartition":
        if list(columns) == self.columns:
            return self
        parsed = [c for c in columns if c != self.path_column]
        path_column = self.path_column if self.path_column in columns else None
        return _CsvPartition(
            dict(self.pandas_kwargs, usecols=parsed),
            self.meta[list(columns)],
            path_column,
            self.paths,
            self.rule,
            self.row_index,
            self.open_range,
        )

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
            if len(first) and not self.row_index and _implicit_index(first):
                raise type(err)(_too_many_fields(first, piece, self.rule, kwargs)) from None
            # pandas counted lines from the piece's start, the header in front of it included.
            before = _records_before(piece, self.rule) - (1 if piece.header else 0)
            message = re.sub(
                r"line (\d+)", lambda m: f"line {int(m.group(1)) + before}", str(err), count=1
            )
            raise type(err)(message) from None
        if piece.start > 0 and len(frame) and not self.row_index and _implicit_index(frame):
            # A first row wider than the header: pandas would take the extra fields as the
            # index, but in the whole file this row is no header's neighbour and is refused.
            raise pandas.errors.ParserError(_too_many_fields(frame, piece, self.rule, kwargs))
        if len(frame) == 0:  # blank lines only: keep the types of the other partitions
            return self.meta
        parsed = [c for c in self.columns if c != self.path_column]
        # usecols keeps the file's column order; the projection asked for its own.
        if "usecols" in self.pandas_kwargs:
            frame = frame[parsed]
        coerce_dtypes(frame, self.meta.dtypes.to_dict())
        if self.path_column is not None:
            frame[self.path_column] = pandas.Categorical([piece.path] * len(frame), self.paths)
            frame = frame[self.columns]
        return frame


def _implicit_index(frame: Any) -> bool:
    # index_col is refused: any index but the default one is pandas' implicit index.
    import pandas

    return not isinstance(frame.index, pandas.RangeIndex)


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
            if record.strip(_BLANK):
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


_BLANK = b" \t\r\n"  # a record of only these bytes is a blank line to pandas


def _refuse_unsupported(pandas_kwargs: Dict[str, Any]) -> None:
    """Dask's errors for the options its read_csv refuses, and ours for what is not built."""
    if "index" in pandas_kwargs or "index_col" in pandas_kwargs:
        raise ValueError(
            "Keywords 'index' and 'index_col' not supported. "
            "Use dd.read_csv(...).set_index('my-index') instead"
        )
    for key in ("iterator", "chunksize"):
        if key in pandas_kwargs:
            raise ValueError(f"{key} not supported for dd.read_csv")
    if pandas_kwargs.get("nrows", None):
        raise ValueError(
            "The 'nrows' keyword is not supported by `dd.read_csv`. To achieve the same "
            "behavior, it's recommended to use `dd.read_csv(...).head(n=nrows)`"
        )
    if isinstance(pandas_kwargs.get("header"), list):
        raise TypeError("List of header rows not supported for dd.read_csv")
    if pandas_kwargs.get("comment") is not None:
        raise ValueError(
            "read_csv does not support comment= yet: a comment may hide quotes and line ends "
            "from the cuts; strip comments first, or read with pandas"
        )
    if callable(pandas_kwargs.get("skiprows")):
        raise TypeError(
            "skiprows must be an int or a list of row numbers here; a callable is not supported"
        )


def _skipped_rows(skiprows: Any) -> Callable[[int], bool]:
    if skiprows is None:
        return lambda index: False
    if isinstance(skiprows, int):
        return lambda index: index < skiprows
    rows = set(skiprows)
    return rows.__contains__


def _rows_begin(pandas_kwargs: Dict[str, Any]):
    """The planner's :data:`HeaderFinder` for these options: the file's rows begin at its header
    row (pandas' choice after ``skiprows``, blank lines and ``header=N``), or at its first data
    row without a header; later pieces start with that header unless ``names`` replace it."""
    skipped = _skipped_rows(pandas_kwargs.get("skiprows"))
    names = pandas_kwargs.get("names")
    header = pandas_kwargs.get("header", "infer" if names is None else None)
    skip_blank = pandas_kwargs.get("skip_blank_lines", True)
    later = header if isinstance(header, int) and not isinstance(header, bool) else 0
    prepend = header is not None and names is None

    def find(read, size: int, rule: Rule) -> Tuple[int, Optional[bytes]]:
        wanted = later
        for index, (start, record) in enumerate(records_from(read, size, rule)):
            if skipped(index) or (skip_blank and not record.strip(_BLANK)):
                continue
            if wanted:
                wanted -= 1
                continue
            return start, record if prepend else None
        return size, None

    return find


def _sample(piece: Piece, rule: Rule, sample: int) -> bytes:
    """The first records of a piece, about ``sample`` bytes of them, after its header."""
    whole = piece_bytes(piece) if piece.end == WHOLE else None
    size = len(whole) if whole is not None else piece.end - piece.start
    length = sample
    while True:
        if whole is not None:
            data = whole[:length]
        else:
            end = min(piece.end, piece.start + length)
            data = read_range(piece.path, piece.start, end, piece.identity,
                              storage_options=piece.storage_options)  # fmt: skip
        if len(data) >= size:
            break
        ends = record_ends(data, rule, final=False)
        data = data[: ends[-1]] if ends else b""
        if data:
            break
        length *= 4  # the first record is longer than the sample
    return (piece.header or b"") + data


def _footers_whole(pieces: List[Piece], rule: Rule, footer: int) -> List[Piece]:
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


def _parse_fetched(parser: "_CsvPartition", fetched: Tuple[Piece, bytes]) -> Any:
    piece, data = fetched
    return parser(piece, data)


class _CutPartition:
    """Reads and parses one partition whose range the workers planned (the piece is the result
    of the task that picked it). Projected as the parser is, so a computation that needs only
    some columns has pandas parse only those, as with ranges planned on the client."""

    def __init__(self, parser: _CsvPartition, enforce: bool) -> None:
        self.parser = copy.copy(parser)
        self.parser.open_range = PartitionStream
        self.enforce = enforce

    @property
    def columns(self) -> List[Any]:
        return self.parser.columns

    def project_columns(self, columns: Sequence[Any]) -> "_CutPartition":
        return _CutPartition(self.parser.project_columns(columns), self.enforce)

    def __call__(self, piece: Piece) -> Any:
        if piece.start == piece.end:
            return self.parser.meta  # no record ends in its block
        frame = self.parser(piece)
        if self.enforce:
            from dask.dataframe.utils import check_meta

            frame = check_meta(frame, self.parser.meta, funcname="read_csv")
        return frame


def _frame_of_pieces(pieces: list, parse: _CutPartition, meta: Any, token: str) -> Any:
    """A frame with one partition per delayed piece, parsed by ``parse``, or ``None`` where
    Dask's collections are expressions (then ``from_delayed``, which parses every column).

    This is the layer ``from_delayed`` builds, with a parser that Dask may project: its
    partitions depend on the tasks that pick their ranges, and are read in their own tasks,
    so no partition's bytes are kept as a task result."""
    import dask.dataframe as dd

    if getattr(dd, "_dask_expr_enabled", lambda: False)():
        return None
    try:
        from dask.blockwise import BlockwiseDepDict
        from dask.dataframe.core import new_dd_object
        from dask.highlevelgraph import HighLevelGraph
        from dask.layers import DataFrameIOLayer
    except ImportError:
        return None
    name = f"tavrik-read-csv-{token}"
    inputs = BlockwiseDepDict({(k,): p.key for k, p in enumerate(pieces)}, produces_keys=True)
    layer = DataFrameIOLayer(name, parse.columns, inputs, parse, label="tavrik-read-csv")
    graph = HighLevelGraph.from_collections(name, layer, dependencies=pieces)
    return new_dd_object(graph, name, meta, [None] * (len(pieces) + 1))


class _DefaultBlocksize(str):
    """read_csv's default blocksize: it gives way to an explicit ``npartitions``."""


_DEFAULT_BLOCKSIZE = _DefaultBlocksize("64MiB")

# pandas.read_csv options under which quotes are not read as the quote-aware cuts read them.
_QUOTING_OPTIONS = {
    "skipinitialspace": False,
    "delim_whitespace": False,
}


def _csv_rule(pandas_kwargs: Dict[str, Any], delimiter: bytes, threads: int) -> Rule:
    """The record rule pandas reads with these options, for quote-aware cuts; lines ending in
    ``delimiter`` when quotes are ordinary characters (``quoting=csv.QUOTE_NONE``)."""
    if pandas_kwargs.get("quoting", csv.QUOTE_MINIMAL) == csv.QUOTE_NONE:
        return Rule(delimiter)
    changed = [
        f"{key}={pandas_kwargs[key]!r}"
        for key, default in _QUOTING_OPTIONS.items()
        if pandas_kwargs.get(key, default) != default
    ]
    if changed:
        raise ValueError(
            f"quote-aware cuts follow pandas' quoting; {', '.join(changed)} needs "
            "quoted_newlines=False (cuts at line ends: no newline may sit inside quotes then)"
        )
    encoding = pandas_kwargs.get("encoding") or "utf-8"
    if codecs.lookup(encoding).name == "utf-8-sig":
        encoding = "utf-8"  # the byte order mark opens the file, not every character
    found: List[Optional[bytes]] = []
    for name, keys, default in (("quotechar", ("quotechar",), '"'),
                                ("sep", ("sep", "delimiter"), ","),
                                ("escapechar", ("escapechar",), None)):  # fmt: skip
        value = next((pandas_kwargs[k] for k in keys if pandas_kwargs.get(k) is not None), default)
        if value is None:
            found.append(None)
            continue
        raw = value.encode(encoding) if isinstance(value, str) else None
        if raw is None or len(raw) != 1:
            raise ValueError(
                f"quote-aware cuts need a {name} of one byte in {encoding}, got {value!r}; "
                "pass quoted_newlines=False to cut at line ends"
            )
        found.append(raw)
    doublequote = bool(pandas_kwargs.get("doublequote", True))
    return Rule(delimiter, found[0], found[1], found[2], doublequote, threads)


def read_csv(
    urlpath: UrlPath,
    blocksize: Union[int, str, None] = _DEFAULT_BLOCKSIZE,
    lineterminator: Optional[str] = None,
    compression: Optional[str] = "infer",
    sample: int = 256000,
    sample_rows: int = 10,
    enforce: bool = False,
    assume_missing: bool = False,
    storage_options: StorageOptions = None,
    include_path_column: Union[bool, str] = False,
    *,
    npartitions: Optional[int] = None,
    quoted_newlines: bool = True,
    threads: int = 0,
    **pandas_kwargs: Any,
) -> Any:
    """A ``dask.dataframe.DataFrame`` of one or more CSV files, each partition parsed by
    ``pandas.read_csv(**pandas_kwargs)`` with its file's header: the parameters of
    ``dask.dataframe.read_csv`` in its order and with its meanings.

    Files are named and cut as for :func:`read_text` (``blocksize``, 64 MiB unless
    ``npartitions`` is given, or ``npartitions``; ``blocksize=None`` for one partition per
    file). A file's rows begin where pandas would find them: after ``skiprows`` and blank
    lines, at its header row (``header=N`` counts non-blank rows, as in pandas); each
    partition after a file's first gets that header record prepended before parsing, so every
    partition has the file's column names (``header=None``, or ``names`` without a header,
    turns that off). As in Dask, ``skiprows`` applies to a file's first partition and
    ``skipfooter`` to its last. A row wider than the header raises pandas' own ``ParserError``
    with its line in the file, also when it opens a partition. As in Dask, column types come
    from the first ``sample_rows`` rows of the first ``sample`` bytes of the first file; a
    partition whose types differ raises Dask's "Mismatched dtypes" ``ValueError``: pass
    ``dtype``, or ``assume_missing=True`` to read unspecified integer columns as floats.
    ``include_path_column`` (``True`` for ``"path"``, or a name) adds a categorical column of
    each row's file. ``enforce`` checks every partition's columns against the first's.
    ``index_col``, ``nrows``, ``chunksize``, ``iterator`` and a list ``header`` raise Dask's
    errors; ``comment`` is not supported yet (``ValueError``).

    Files are cut only where a record ends, as pandas reads them: a newline inside a quoted
    field (``quotechar``, fields separated by ``sep``, with pandas' ``escapechar`` and
    ``doublequote``) stays in its field. With a library that summarises segments (ABI 1.9),
    the workers plan the cuts: each task summarises one block of a file (a local file's read
    by the library and not kept, a URL's fetched once and kept), one small task composes the
    summaries into the cuts, and each partition is parsed from its range: a local file's read
    as pandas asks for it (only the columns a computation uses are parsed, as with ranges
    planned on the client), a URL's from the blocks already fetched. No process reads the file
    whole and a URL is fetched about once
    (``skipfooter``, or rows that begin after the first block, fall back to planning on the
    client: one pass over each file with up to ``threads`` threads, 0 for the available cores;
    a URL in requests of 8 MiB). Data that ends inside quotes raises
    :class:`tavrik.UnterminatedQuoteError` with planning's message, when the frame is computed
    if the workers plan. For
    files known to hold no newline in a quoted field, ``quoted_newlines=False`` cuts at the
    first line end after each target instead, reading only around the cuts; a
    ``lineterminator`` cuts there too, as Dask does. ``skipinitialspace``,
    ``delim_whitespace`` and a ``sep`` longer than one character need
    ``quoted_newlines=False``; ``quoting=csv.QUOTE_NONE`` needs no quote-aware cuts and gets
    none.
    """
    import dask.dataframe as dd
    import pandas

    _refuse_unsupported(pandas_kwargs)
    if lineterminator is None:
        lineterminator = pandas_kwargs.pop("lineterminator", None)
    if lineterminator is not None:
        pandas_kwargs["lineterminator"] = lineterminator
        encoding = pandas_kwargs.get("encoding") or "utf-8"
        if codecs.lookup(encoding).name == "utf-8-sig":
            encoding = "utf-8"
        rule = Rule(lineterminator.encode(encoding))
    else:
        rule = _csv_rule(pandas_kwargs, b"\n", threads) if quoted_newlines else Rule()
    if isinstance(blocksize, _DefaultBlocksize) and npartitions is not None:
        blocksize = None
    if blocksize is not None and npartitions is not None:
        raise ValueError("give blocksize or npartitions, not both")
    blocks = None
    if rule.csv and not pandas_kwargs.get("skipfooter") and has_summaries():
        blocks = worker_blocks(urlpath, npartitions, blocksize, rule, compression,
                               _rows_begin(pandas_kwargs), storage_options)  # fmt: skip
    if blocks is not None:
        first = blocks[0][0]
        pieces = [first._replace(start=0, end=first.identity.size, header=None)]
    else:
        pieces = plan_pieces(
            urlpath, npartitions, blocksize, rule, "pread", compression,
            _rows_begin(pandas_kwargs), storage_options,
        )  # fmt: skip
    if pandas_kwargs.get("skipfooter"):
        pieces = _footers_whole(pieces, rule, int(pandas_kwargs["skipfooter"]))
    head = _sample(pieces[0], rule, check_count("sample", sample))
    head_kwargs = {k: v for k, v in pandas_kwargs.items() if k != "skipfooter"}
    sampled = pandas.read_csv(io.BytesIO(head), nrows=sample_rows, **head_kwargs)
    meta = sampled.iloc[:0]
    row_index = len(sampled) > 0 and _implicit_index(sampled)
    specified = pandas_kwargs.get("dtype") or {}
    if assume_missing and isinstance(specified, dict):
        for column in meta.columns:
            if pandas.api.types.is_integer_dtype(meta[column].dtype) and column not in specified:
                meta[column] = meta[column].astype(float)
    path_column = "path" if include_path_column is True else include_path_column or None
    paths = sorted({piece.path for piece in pieces} if blocks is None
                   else {file_blocks[0].path for file_blocks in blocks})  # fmt: skip
    if path_column is not None:
        if path_column in meta.columns:
            raise ValueError(
                f"the file has a column named {path_column!r}; "
                "give include_path_column another name"
            )
        meta[path_column] = pandas.Categorical([], paths)
    parser = _CsvPartition(pandas_kwargs, meta, path_column, paths, rule, row_index)
    if blocks is not None:
        planned = local_cut_pieces(blocks, rule)
        if planned is not None:
            token = tokenize([p.key for p in planned], pandas_kwargs, rule, assume_missing,
                             path_column, sample_rows, enforce)  # fmt: skip
            frame = _frame_of_pieces(planned, _CutPartition(parser, bool(enforce)), meta, token)
            if frame is not None:
                return frame
        return dd.from_delayed(
            worker_cut_parts(blocks, rule, _parse_fetched, parser),
            meta=meta,
            verify_meta=bool(enforce),
        )
    return dd.from_map(
        parser,
        pieces,
        meta=meta,
        label="tavrik-read-csv",
        token=tokenize(pieces, pandas_kwargs, rule, assume_missing, path_column, sample_rows),
        enforce_metadata=bool(enforce),
    )
