"""Dask data frames of CSV files: ``read_csv``, each partition parsed by ``pandas.read_csv``."""

from __future__ import annotations

import codecs
import csv
import io
from typing import Any, Dict, List, Optional, Sequence, Union

from dask.base import tokenize

from .._args import check_count
from .._read import RangeStream, read_range
from .._remote import is_url
from .._rule import Rule, record_ends
from ._pieces import WHOLE, Piece, StorageOptions, piece_bytes
from ._planning import UrlPath, plan_pieces

__all__ = ["read_csv"]


class _CsvPartition:
    """Parses one piece with pandas and checks its column types against ``meta`` as Dask does
    (a mismatch raises Dask's "Mismatched dtypes" ``ValueError``). Dask asks it for fewer
    columns when a computation needs only some (``frame[["a"]].sum()``): pandas then parses
    only those. With ``path_column``, that column holds the piece's path."""

    def __init__(
        self,
        pandas_kwargs: Dict[str, Any],
        meta: Any,
        path_column: Optional[str] = None,
        paths: Sequence[str] = (),
    ) -> None:
        self.pandas_kwargs = pandas_kwargs
        self.meta = meta
        self.path_column = path_column
        self.paths = list(paths)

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
        )

    def __call__(self, piece: Piece) -> Any:
        import pandas
        from dask.dataframe.io.csv import coerce_dtypes

        try:
            with _csv_source(piece) as source:
                frame = pandas.read_csv(source, **self.pandas_kwargs)
        except pandas.errors.EmptyDataError:  # an empty piece of a file without a header
            return self.meta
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


def _csv_source(piece: Piece) -> io.RawIOBase:
    """The piece, after its file's header when it has one, as a stream for pandas: a local range
    is read piece by piece as pandas asks for it."""
    header = piece.header or b""
    if piece.end != WHOLE and not is_url(piece.path):
        return RangeStream(piece.path, piece.start, piece.end, piece.identity, header)  # type: ignore[arg-type]
    return _Joined(header, piece_bytes(piece))


# Options of pandas.read_csv that address rows of the whole file, which no partition sees.
_WHOLE_FILE_OPTIONS = ("skiprows", "skipfooter", "nrows", "index_col", "iterator", "chunksize")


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


class _DefaultBlocksize(str):
    """read_csv's default blocksize: it gives way to an explicit ``npartitions``."""


_DEFAULT_BLOCKSIZE = _DefaultBlocksize("64MiB")

# pandas.read_csv options under which quotes are not read as the quote-aware cuts read them.
_QUOTING_OPTIONS = {
    "escapechar": None,
    "doublequote": True,
    "skipinitialspace": False,
    "delim_whitespace": False,
}


def _csv_rule(pandas_kwargs: Dict[str, Any], delimiter: bytes) -> Rule:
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
            f"quote-aware cuts follow pandas' default quoting; {', '.join(changed)} needs "
            "quoted_newlines=False (cuts at line ends: no newline may sit inside quotes then)"
        )
    encoding = pandas_kwargs.get("encoding") or "utf-8"
    if codecs.lookup(encoding).name == "utf-8-sig":
        encoding = "utf-8"  # the byte order mark opens the file, not every character
    found = []
    for name, keys, default in (("quotechar", ("quotechar",), '"'),
                                ("sep", ("sep", "delimiter"), ",")):  # fmt: skip
        value = next((pandas_kwargs[k] for k in keys if pandas_kwargs.get(k) is not None), default)
        raw = value.encode(encoding) if isinstance(value, str) else None
        if raw is None or len(raw) != 1:
            raise ValueError(
                f"quote-aware cuts need a {name} of one byte in {encoding}, got {value!r}; "
                "pass quoted_newlines=False to cut at line ends"
            )
        found.append(raw)
    return Rule(delimiter, quote=found[0], separator=found[1])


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
    **pandas_kwargs: Any,
) -> Any:
    """A ``dask.dataframe.DataFrame`` of one or more CSV files, each partition parsed by
    ``pandas.read_csv(**pandas_kwargs)`` with its file's header: the parameters of
    ``dask.dataframe.read_csv`` in its order and with its meanings.

    Files are named and cut as for :func:`read_text` (``blocksize``, 64 MiB unless
    ``npartitions`` is given, or ``npartitions``; ``blocksize=None`` for one partition per
    file). Each partition after a file's first gets the file's header record prepended before
    parsing, so every partition has the file's column names; ``header=None`` in
    ``pandas_kwargs`` turns that off. As in Dask, column types come from the first
    ``sample_rows`` rows of the first ``sample`` bytes of the first file; a partition whose
    types differ raises Dask's "Mismatched dtypes" ``ValueError``: pass ``dtype``, or
    ``assume_missing=True`` to read unspecified integer columns as floats.
    ``include_path_column`` (``True`` for ``"path"``, or a name) adds a categorical column of
    each row's file. ``enforce`` checks every partition's columns against the first's. Options
    that address rows of the whole file (``skiprows``, ``nrows``, ``skipfooter``,
    ``index_col``, ``chunksize``, ``iterator``) raise ``ValueError``.

    Files are cut only where a record ends, as pandas reads them: a newline inside a quoted
    field (``quotechar``, fields separated by ``sep``) stays in its field. Planning reads each
    file that is cut once, whole, at memory speed (a URL in requests of 8 MiB); data that ends
    inside quotes raises :class:`tavrik.UnterminatedQuoteError`. For files known to hold no
    newline in a quoted field, ``quoted_newlines=False`` cuts at the first line end after each
    target instead, reading only around the cuts; a ``lineterminator`` cuts there too, as
    Dask does. Options that change how quotes are read (``escapechar``, ``doublequote=False``,
    ``skipinitialspace``, a ``sep`` longer than one character) need ``quoted_newlines=False``;
    ``quoting=csv.QUOTE_NONE`` needs no quote-aware cuts and gets none.
    """
    import dask.dataframe as dd
    import pandas

    refused = [key for key in _WHOLE_FILE_OPTIONS if key in pandas_kwargs]
    if refused:
        raise ValueError(f"read_csv cannot apply {', '.join(refused)} to cut files")
    has_header = pandas_kwargs.get("header", "infer") is not None
    if lineterminator is None:
        lineterminator = pandas_kwargs.pop("lineterminator", None)
    if lineterminator is not None:
        pandas_kwargs["lineterminator"] = lineterminator
        encoding = pandas_kwargs.get("encoding") or "utf-8"
        if codecs.lookup(encoding).name == "utf-8-sig":
            encoding = "utf-8"
        rule = Rule(lineterminator.encode(encoding))
    else:
        rule = _csv_rule(pandas_kwargs, b"\n") if quoted_newlines else Rule()
    if isinstance(blocksize, _DefaultBlocksize) and npartitions is not None:
        blocksize = None
    if blocksize is not None and npartitions is not None:
        raise ValueError("give blocksize or npartitions, not both")
    pieces = plan_pieces(
        urlpath, npartitions, blocksize, rule, "pread", compression, has_header, storage_options
    )
    head = _sample(pieces[0], rule, check_count("sample", sample))
    meta = pandas.read_csv(io.BytesIO(head), nrows=sample_rows, **pandas_kwargs).iloc[:0]
    specified = pandas_kwargs.get("dtype") or {}
    if assume_missing and isinstance(specified, dict):
        for column in meta.columns:
            if pandas.api.types.is_integer_dtype(meta[column].dtype) and column not in specified:
                meta[column] = meta[column].astype(float)
    path_column = "path" if include_path_column is True else include_path_column or None
    paths = sorted({piece.path for piece in pieces})
    if path_column is not None:
        if path_column in meta.columns:
            raise ValueError(
                f"the file has a column named {path_column!r}; "
                "give include_path_column another name"
            )
        meta[path_column] = pandas.Categorical([], paths)
    return dd.from_map(
        _CsvPartition(pandas_kwargs, meta, path_column, paths),
        pieces,
        meta=meta,
        label="tavrik-read-csv",
        token=tokenize(pieces, pandas_kwargs, rule, assume_missing, path_column, sample_rows),
        enforce_metadata=bool(enforce),
    )
