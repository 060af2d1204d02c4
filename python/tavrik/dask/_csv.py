"""Dask data frames of CSV files: ``read_csv``, each partition parsed by ``pandas.read_csv``.

The options are settled first (``_csv_options``), then one of two plans is chosen: the workers
cut the files (each summarises a block, one small task composes the cuts) where the library
can, else the client plans every file's ranges. The column types come from the first file's
sample (``_csv_meta``) and every partition is parsed by one ``CsvPartition`` (``_csv_parse``).
"""

from __future__ import annotations

import warnings
from typing import Any, List, Optional, Union

from dask.base import tokenize

from .._args import check_count
from .._rule import Rule, has_summaries, record_ends
from ._csv_meta import FirstFileSample, Sample, frame_meta, read_sample
from ._csv_options import CsvOptions, csv_options, rows_begin
from ._csv_parse import CsvPartition, CutPartition, footers_whole, parse_fetched
from ._pieces import WHOLE, Piece, StorageOptions, piece_bytes
from ._planning import UrlPath, block_sizes, partitions_for, plan_pieces
from ._segments import local_cut_pieces, worker_blocks, worker_cut_parts

__all__ = ["read_csv"]


class _DefaultBlocksize(str):
    """read_csv's default blocksize: it gives way to an explicit ``npartitions``."""


_DEFAULT_BLOCKSIZE = _DefaultBlocksize("64MiB")
_KNOWN_MAX = 4 << 20  # bytes read while planning that a task may carry


class _WorkerCuts:
    """The workers plan the cuts: one list of blocks per file."""

    def __init__(self, blocks: List[List[Piece]], sampler: FirstFileSample) -> None:
        self.blocks = blocks
        self.sampler = sampler

    @property
    def paths(self) -> List[str]:
        """The files that hold bytes (as in Dask, an empty file names no path category)."""
        return [b[0].path for b in self.blocks if b[0].identity.size]

    @property
    def cut(self) -> bool:
        return any(len(file_blocks) > 1 for file_blocks in self.blocks)

    def sample(self, rule: Rule, size: Optional[int]) -> Sample:
        first = self.blocks[0][0]
        taken = self.sampler.first(first.path)
        if taken is not None:
            return taken
        return read_sample(first.path, first.identity, first.storage_options, rule, size)

    def frame(self, parser: CsvPartition, meta: Any, enforce: bool, token: str) -> Any:
        import dask.dataframe as dd

        rule = parser.rule
        planned = local_cut_pieces(self.blocks, rule)
        if planned is not None:
            name = tokenize([p.key for p in planned], token)
            frame = _frame_of_pieces(planned, CutPartition(parser, enforce), meta, name)
            if frame is not None:
                return frame
        # The sample's bytes start the first block's fetch, when small enough to ride in the
        # graph (a sample=False one is a whole block: fetched again instead).
        known = self.sampler.fetched if len(self.sampler.fetched) <= _KNOWN_MAX else b""
        parts = worker_cut_parts(self.blocks, rule, parse_fetched, parser, first_bytes=known)
        return dd.from_delayed(parts, meta=meta, verify_meta=enforce)


class _ClientCuts:
    """The client plans every file's ranges."""

    def __init__(self, pieces: List[Piece]) -> None:
        self.pieces = pieces

    @property
    def paths(self) -> List[str]:
        """The files that hold bytes (as in Dask, an empty file names no path category)."""
        return list(dict.fromkeys(p.path for p in self.pieces if p.identity.size))

    @property
    def cut(self) -> bool:
        return len(self.pieces) > len({piece.path for piece in self.pieces})

    def sample(self, rule: Rule, size: Optional[int]) -> Sample:
        first = self.pieces[0]
        if first.end != WHOLE:
            return read_sample(first.path, first.identity, first.storage_options, rule, size)
        whole = piece_bytes(first)  # decompressed: read whole anyway
        after = [end for end in record_ends(whole, rule) if size is not None and end > size]
        return Sample(whole[: after[0]] if after else whole, first.path, len(whole))

    def frame(self, parser: CsvPartition, meta: Any, enforce: bool, token: str) -> Any:
        import dask.dataframe as dd

        return dd.from_map(parser, self.pieces, meta=meta, label="tavrik-read-csv",
                           token=tokenize(self.pieces, token), enforce_metadata=enforce)  # fmt: skip


def _frame_of_pieces(pieces: list, parse: CutPartition, meta: Any, token: str) -> Any:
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


def _choose_plan(
    urlpath: UrlPath, options: CsvOptions, npartitions: Any, blocksize: Any, compression: Any,
    sample: Optional[int], storage_options: StorageOptions,
):
    """The workers' cuts where the library summarises blocks and the files allow it (quote-aware
    cuts, no ``skipfooter``, rows that begin in the first block, nothing compressed), else the
    client's."""
    rule, kwargs = options.rule, options.pandas_kwargs
    finder = rows_begin(kwargs)
    if rule.csv and not kwargs.get("skipfooter") and has_summaries():
        count, size = block_sizes(npartitions, blocksize)
        sampler = FirstFileSample(finder, sample,
                                  lambda total: total // partitions_for(total, count, size))  # fmt: skip
        blocks = worker_blocks(urlpath, npartitions, blocksize, rule, compression, sampler,
                               storage_options)  # fmt: skip
        if blocks is not None:
            return _WorkerCuts(blocks, sampler)
    pieces = plan_pieces(urlpath, npartitions, blocksize, rule, "pread", compression, finder,
                         storage_options)  # fmt: skip
    if kwargs.get("skipfooter"):
        pieces = footers_whole(pieces, rule, int(kwargs["skipfooter"]))
    return _ClientCuts(pieces)


def read_csv(
    urlpath: UrlPath,
    blocksize: Union[int, str, None] = _DEFAULT_BLOCKSIZE,
    lineterminator: Optional[str] = None,
    compression: Optional[str] = "infer",
    sample: Union[int, bool] = 256000,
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
    with its line in the file, also when it opens a partition.

    As in Dask, column types come from the first ``sample_rows`` rows of the first ``sample``
    bytes of the first file, read on to the next record end (whatever partitions they fall
    in; ``sample=False``: the first partition's bytes); a partition whose types differ raises
    Dask's "Mismatched dtypes" ``ValueError``: pass ``dtype``, or ``assume_missing=True`` to
    read unspecified integer columns as floats. Categorical columns keep each partition's own
    categories (unknown to Dask) unless ``dtype`` gives a ``CategoricalDtype`` with them.
    ``include_path_column`` (``True`` for ``"path"``, or a name) adds a categorical column of
    each row's file, converted by ``converters[name]`` when given. ``enforce`` checks every
    partition's columns against the first's. ``index_col``, ``nrows``, ``chunksize``,
    ``iterator`` and a list ``header`` raise Dask's errors; ``comment`` is not supported yet
    (``ValueError``). A ``lineterminator`` of one character goes to pandas and cuts there, a
    longer one (``"\\r\\n"``) leaves pandas its own line ends, as in Dask. Text in an encoding
    whose line ends are not ASCII bytes (UTF-16, UTF-32) is read each file whole, with one
    ``UserWarning`` when a ``blocksize`` or ``npartitions`` was given.

    Files are cut only where a record ends, as pandas reads them: a newline inside a quoted
    field (``quotechar``, fields separated by ``sep``, with pandas' ``escapechar`` and
    ``doublequote``) stays in its field. With a library that summarises segments (ABI 1.9),
    the workers plan the cuts: each task summarises one block of a file (a local file's read
    by the library and not kept, a URL's fetched once and kept), one small task composes the
    summaries into the cuts, and each partition is parsed from its range: a local file's read
    as pandas asks for it (only the columns a computation uses are parsed, as with ranges
    planned on the client), a URL's from the blocks already fetched. No process reads the file
    whole and a URL is fetched about once: the client's sample is the first block's start
    (``skipfooter``, or rows that begin after the first block, fall back to planning on the
    client: one pass over each file with up to ``threads`` threads, 0 for the available cores;
    a URL in requests of 8 MiB). Data that ends inside quotes raises
    :class:`tavrik.UnterminatedQuoteError` with planning's message, when the frame is computed
    if the workers plan. For files known to hold no newline in a quoted field,
    ``quoted_newlines=False`` cuts at the first line end after each target instead, reading
    only around the cuts. ``skipinitialspace``, ``delim_whitespace`` and a ``sep`` (or
    ``quotechar``, ``escapechar``) longer than one byte let a quote open where the cuts cannot
    follow it: such files are cut at line ends with a ``UserWarning`` (none with
    ``quoted_newlines=False``); ``quoting=csv.QUOTE_NONE`` needs no quote-aware cuts and gets
    none.
    """
    options = csv_options(pandas_kwargs, lineterminator, quoted_newlines, threads,
                          include_path_column)  # fmt: skip
    sample_size = None if sample is False else check_count("sample", sample)
    if isinstance(blocksize, _DefaultBlocksize) and npartitions is not None:
        blocksize = None
    if blocksize is not None and npartitions is not None:
        raise ValueError("give blocksize or npartitions, not both")
    if options.whole_files is not None:
        if npartitions is not None or not isinstance(blocksize, (_DefaultBlocksize, type(None))):
            warnings.warn(
                f"text in {options.whole_files} cannot be cut at byte offsets: each file is read "
                "whole as one partition (blocksize/npartitions ignored)",
                UserWarning,
                stacklevel=2,
            )
        blocksize = npartitions = None
        sample_size = None  # whole files: the first is the sample, pandas reads its rows
    plan = _choose_plan(urlpath, options, npartitions, blocksize, compression, sample_size,
                        storage_options)  # fmt: skip
    if options.line_cuts is not None and plan.cut:
        warnings.warn(
            f"read_csv cuts at line ends with {options.line_cuts}: quote-aware cuts need "
            "one-byte quotechar, sep and escapechar and no skipinitialspace or delim_whitespace, "
            "so a newline inside quotes would split its record; pass quoted_newlines=False if "
            "the files hold none",
            UserWarning,
            stacklevel=2,
        )
    head = plan.sample(options.rule, _first_partition(plan) if sample is False else sample_size)
    meta = frame_meta(options, head, sample_size or 0, sample_rows, assume_missing, plan.paths,
                      check_size=sample_size is not None)  # fmt: skip
    parser = CsvPartition(options.pandas_kwargs, meta, options.path_column, options.path_converter,
                          options.rule)  # fmt: skip
    token = tokenize(options.pandas_kwargs, options.rule, assume_missing, options.path_column,
                     sample_rows, sample, bool(enforce), meta.frame, meta.dtypes, blocksize,
                     npartitions)  # fmt: skip
    return plan.frame(parser, meta.frame, bool(enforce), token)


def _first_partition(plan: Any) -> Optional[int]:
    """``sample=False``: the size of the first partition (planned or block)."""
    if isinstance(plan, _WorkerCuts):
        first = plan.blocks[0][0]
    else:
        first = plan.pieces[0]
    return None if first.end == WHOLE else first.end - first.start
