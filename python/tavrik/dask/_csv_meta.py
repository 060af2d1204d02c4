"""The column types of a read_csv frame, as Dask finds them: pandas parses the first
``sample_rows`` rows of the first ``sample`` bytes of the first file, read on to the next record
end whatever partitions those bytes fall in."""

from __future__ import annotations

import io
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence

from .._read import read_range
from .._rule import RecordEnds, Rule, record_ends
from ._csv_options import CsvOptions, rows_needed

__all__ = ["Sample", "read_sample", "Meta", "frame_meta", "implicit_index"]

_STEP = 64 << 10  # how far past ``sample`` each read looks for the record's end


class Sample(NamedTuple):
    data: bytes  # the file's first bytes, ending where a record ends (or where the file does)
    path: str
    size: int  # of the file
    fetched: bytes = b""  # every byte read from the file's start, ``data`` and a little more


def read_sample(
    path: str, identity: Any, storage_options: Any, rule: Rule, sample: Optional[int],
    read: Optional[Callable[[int, int], bytes]] = None,
) -> Sample:
    """The first ``sample`` bytes of the file and on to the record end after them (records read
    from the file's start, so quotes are followed); the whole file for ``sample=None``.
    ``read(start, end)`` reads a range (``read_range`` of the planned file by default)."""
    if read is None:
        def read(start: int, end: int) -> bytes:
            return read_range(path, start, end, identity, storage_options=storage_options)

    size = identity.size
    data = read(0, size if sample is None else min(size, sample))
    if len(data) >= size:
        return Sample(data, path, size, data)
    reading = RecordEnds(rule)
    reading.feed(data)  # the ends inside the sample: only the one after it counts
    parts = [data]
    at = len(data)
    while at < size:
        more = read(at, min(size, at + _STEP))
        ends = reading.feed(more)
        parts.append(more)
        if ends:
            fetched = b"".join(parts)
            return Sample(fetched[: ends[0]], path, size, fetched)
        at += len(more)
    fetched = b"".join(parts)
    return Sample(fetched, path, size, fetched)


def implicit_index(frame: Any) -> bool:
    # index_col is refused: any index but the default one is pandas' implicit index (rows
    # wider than the header).
    import pandas

    return not isinstance(frame.index, pandas.RangeIndex)


class Meta(NamedTuple):
    frame: Any  # the empty frame Dask knows the collection by
    dtypes: Dict[Any, Any]  # what each partition is coerced to ("category" where unknown)
    row_index: bool  # the first rows are wider than the header: pandas made an index of them
    paths: List[Any]  # the path column's categories (converted as its converter says)


def _too_small(options: CsvOptions, sample: Sample, wanted: int, rule: Rule) -> None:
    if len(sample.data) >= sample.size or len(sample.data) < wanted:
        return  # the whole file, or the sample ended early: nothing more was there
    if len(record_ends(sample.data, rule)) < rows_needed(options.pandas_kwargs):
        raise ValueError(
            "Sample is not large enough to include at least one row of data. Please increase "
            "the number of bytes in `sample` in the call to `read_csv`/`read_table`"
        )


def frame_meta(
    options: CsvOptions, sample: Sample, sample_size: int, sample_rows: int,
    assume_missing: bool, paths: Sequence[str], check_size: bool = True,
) -> Meta:
    import pandas
    from dask.dataframe.utils import clear_known_categories

    kwargs = {k: v for k, v in options.pandas_kwargs.items() if k != "skipfooter"}
    if check_size:
        _too_small(options, sample, sample_size, options.rule)
    try:
        head = pandas.read_csv(io.BytesIO(sample.data), nrows=sample_rows, **kwargs)
    except pandas.errors.ParserError as err:
        if "EOF" in str(err):
            raise ValueError(
                "EOF encountered while reading header. \nPass argument `sample_rows` and make "
                "sure the value of `sample` is large enough to accommodate that many rows of "
                "data"
            ) from err
        raise
    row_index = len(head) > 0 and implicit_index(head)
    meta = head.iloc[:0]
    specified = options.pandas_kwargs.get("dtype")
    if specified is None:
        specified = {}
    if assume_missing and isinstance(specified, dict):
        for column in meta.columns:
            if pandas.api.types.is_integer_dtype(meta[column].dtype) and column not in specified:
                meta[column] = meta[column].astype(float)
    # Categories the sample saw are not all a file holds: as Dask, only categories the caller
    # gave are known; every partition keeps its own otherwise.
    dtypes = meta.dtypes.to_dict()
    categorical = meta.select_dtypes(include=["category"]).columns
    if isinstance(specified, dict):
        known = {c for c in categorical if isinstance(specified.get(c), pandas.CategoricalDtype)
                 and specified[c].categories is not None}  # fmt: skip
    else:
        known = set()
    unknown = [c for c in categorical if c not in known]
    for column in unknown:
        dtypes[column] = "category"
    column = options.path_column
    shown: List[Any] = []
    if column is not None:
        if column in meta.columns:
            raise ValueError(
                f"the file has a column named {column!r}; give include_path_column another name"
            )
        convert = options.path_converter
        shown = sorted({convert(p) if convert else p for p in paths})
        meta[column] = pandas.Categorical([], shown)
    if unknown:
        meta = clear_known_categories(meta, cols=unknown)
    return Meta(meta, dtypes, row_index, shown)


class FirstFileSample:
    """A :data:`HeaderFinder` for planning that finds every file's header in turn, for the
    workers' cuts, and keeps the type sample of the first: the first file's first bytes are
    read once, for its header and the sample both (a URL's are not fetched twice), and the
    workers' first block starts from them."""

    def __init__(self, finder: Any, sample: Optional[int], first_block: Callable[[int], Optional[int]]):
        self.finder = finder
        self.sample = sample  # None: the first block (sample=False)
        self.first_block = first_block  # the first block's size in a file of this size
        self.taken: Optional[Sample] = None

    def __call__(self, read: Callable[[int, int], bytes], size: int, rule: Rule):
        if self.taken is not None:
            return self.finder(read, size, rule)
        wanted = self.sample if self.sample is not None else self.first_block(size)
        self.taken = read_sample("", _Sized(size), None, rule, wanted,
                                 lambda start, end: read(start, end - start))  # fmt: skip
        data = self.taken.fetched

        def cached(at: int, length: int) -> bytes:
            if at + length <= len(data) or len(data) >= size:
                return data[at : at + length]
            return read(at, length)

        return self.finder(cached, size, rule)

    def first(self, path: str) -> Optional[Sample]:
        """The sample of the first file planned, ``path``."""
        return None if self.taken is None else self.taken._replace(path=path)

    @property
    def fetched(self) -> bytes:
        """The first file's first bytes, as read."""
        return b"" if self.taken is None else self.taken.fetched


class _Sized(NamedTuple):
    size: int
