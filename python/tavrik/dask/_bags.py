"""Dask bags of text, records or blocks: ``read_text``, ``read_records``, ``read_blocks``."""

from __future__ import annotations

import codecs
import warnings
from typing import Any, List, Optional, Tuple, Union

import dask.bag as db
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from .._args import check_count, check_delimiter, partition_count
from .._rule import Rule, has_summaries, rule_of
from ._partitions import blocks_partition, records_partition, text_of_fetched, text_partition
from ._pieces import Piece, StorageOptions
from ._planning import UrlPath, first_record_header, plan_pieces
from ._segments import worker_blocks, worker_cut_parts

__all__ = ["read_text", "read_records", "read_blocks"]


def _bag(name: str, tasks: dict, npartitions: int) -> db.Bag:
    graph = HighLevelGraph.from_collections(name, tasks, dependencies=())
    return db.Bag(graph, name, npartitions)


def _partitioned(pieces: List[Piece], files_per_partition: Optional[int]) -> List[Tuple[Piece, ...]]:
    if files_per_partition is None:
        return [(piece,) for piece in pieces]
    step = check_count("files_per_partition", files_per_partition)
    return [tuple(pieces[i : i + step]) for i in range(0, len(pieces), step)]


# linedelimiter values that Dask reads as text-mode newlines (newline= of open()): None gives
# universal newlines ("\\r\\n" and "\\r" become "\\n"), "" splits there without translating.
_NEWLINES = (None, "", "\n", "\r", "\r\n")


def _cut_at_bytes(encoding: Optional[str], delimiter: bytes) -> bool:
    """Whether text in ``encoding`` can be cut at the bytes of ``delimiter`` as ASCII writes it
    (utf-8, latin-1...; not utf-16)."""
    if encoding is None:
        return True
    codecs.lookup(encoding)
    plain = "utf-8" if codecs.lookup(encoding).name == "utf-8-sig" else encoding
    try:
        return delimiter.decode("ascii").encode(plain) == delimiter
    except UnicodeError:
        return False


def _no_header(read, size: int, rule: Rule):
    return 0, None


def read_text(
    urlpath: UrlPath,
    blocksize: Union[int, str, None] = None,
    compression: Optional[str] = "infer",
    encoding: Optional[str] = "utf-8",
    errors: str = "strict",
    linedelimiter: Optional[str] = None,
    collection: bool = True,
    storage_options: StorageOptions = None,
    files_per_partition: Optional[int] = None,
    include_path: bool = False,
    *,
    npartitions: Optional[int] = None,
    delimiter: Union[bytes, str, None] = None,
    header: bool = False,
    quote: Optional[bytes] = None,
    separator: bytes = b",",
    escapechar: Optional[bytes] = None,
    doublequote: bool = True,
    threads: int = 0,
    rule: Optional[Rule] = None,
) -> Any:
    """A bag of the lines of one or more files: ``dask.bag.read_text``'s parameters, in its
    order and with its meanings, over ranges planned by tavrik.

    ``urlpath`` is a path, a glob (``"logs/*.log"``), a list of them, or URLs that fsspec
    knows (``http(s)://``, ``s3://``... with ``storage_options`` for its file system). Each
    file is cut into partitions of about ``blocksize`` bytes (an int, or ``"64MiB"``; as Dask,
    ``size // blocksize`` of them), or into ``npartitions`` partitions; with neither every file
    is one partition. ``files_per_partition`` groups that many whole files into each partition
    instead. Compressed files (``compression="infer"`` goes by ``.gz``, ``.bz2``, ``.xz``,
    ``.zst``, ``.zip``) are one partition each, with a warning when ``blocksize`` was given.

    Lines keep their line end and are decoded with ``encoding`` and ``errors``. As in Dask,
    ``linedelimiter=None`` reads universal newlines (``"\\r\\n"`` and a lone ``"\\r"`` end a
    line and become ``"\\n"``), ``""`` ends lines there without translating, ``"\\n"``,
    ``"\\r\\n"`` or ``"\\r"`` alone ends a line (bytes kept exactly), and any other string is a
    delimiter that ends records. ``delimiter`` (bytes or str) is the same as a delimiter string
    given to ``linedelimiter``; giving both is a ``TypeError``. ``encoding=None`` gives
    ``bytes`` records split at the delimiter (``b"\\n"`` unless given). ``utf-8-sig`` drops the
    byte order mark at the start of each file. An encoding that does not write the line end as
    its ASCII bytes (UTF-16, UTF-32) cannot be cut: each such file is read whole, with a
    warning when ``blocksize`` or ``npartitions`` was given. With ``include_path``, elements are
    ``(line, path)`` tuples. ``collection=False`` returns a list of ``dask.delayed`` lists, one
    per partition, as Dask does.

    With ``header``, every partition starts with its file's first record (a CSV header, say).
    With ``quote`` (``b'"'`` for ordinary CSV; see :func:`tavrik.plan`), records are CSV
    records kept exactly: a newline inside a quoted field stays in its record, files are cut
    only between records, planned by the workers from summaries of the blocks they fetch, as
    :func:`read_csv` does (on the client with ``files_per_partition`` or an older library).
    ``separator`` separates
    fields; ``escapechar``, ``doublequote`` and ``threads`` are as for :func:`tavrik.plan`.
    Data that ends inside quotes raises :class:`tavrik.UnterminatedQuoteError`. ``rule`` (a
    :class:`tavrik.Rule`) gives ``delimiter`` or the CSV dialect at once; records are then
    kept exactly.
    """
    if rule is not None:
        if linedelimiter is not None or delimiter is not None:
            raise TypeError("give rule= or linedelimiter/delimiter, not both")
        rule = rule_of(rule, b"\n", quote, separator, escapechar, doublequote, threads)
        quote, separator, escapechar = rule.quote, rule.separator, rule.escapechar
        doublequote, threads = rule.doublequote, rule.threads
        delimiter = None if rule.csv else rule.delimiter
    if delimiter is not None and linedelimiter is not None:
        raise TypeError("give linedelimiter or delimiter, not both")
    if files_per_partition is not None and (blocksize is not None or npartitions is not None):
        raise ValueError("files_per_partition cannot be combined with blocksize or npartitions")
    # How a partition's text is split: by the rule on its bytes (None), by io's text mode
    # ("io", newline), or at a delimiter string of decoded text ("split", delimiter).
    text_split: Optional[Tuple[str, Optional[str]]] = None
    given: Union[bytes, str, None] = None
    if delimiter is None and linedelimiter in _NEWLINES and quote is None and encoding is not None:
        pattern = b"\n" if linedelimiter in (None, "") else linedelimiter.encode("ascii")
        if linedelimiter in (None, ""):
            text_split = ("io", linedelimiter)
    else:
        given = delimiter if delimiter is not None else linedelimiter
        given = "\n" if given is None else given
        if isinstance(given, str):
            given_bytes = given.encode("utf-8" if encoding is None else encoding)
        else:
            given_bytes = given
        pattern = check_delimiter(given_bytes)
    whole = not _cut_at_bytes(encoding, pattern)
    if whole:
        if given is None:
            text_split = ("io", linedelimiter)
        elif isinstance(given, str) and quote is None:
            text_split = ("split", given)
        else:
            raise ValueError(
                f"{encoding} text cannot be cut at bytes; give the delimiter as str (without "
                "quote) to split each whole file's text"
            )
    rule = Rule(b"\n" if whole else pattern, quote, separator, escapechar, doublequote, threads)
    if whole and (blocksize is not None or npartitions is not None):
        warnings.warn(
            f"text in {encoding} cannot be cut at byte offsets: each file is read whole as one "
            "partition (blocksize/npartitions ignored)",
            UserWarning,
            stacklevel=2,
        )
        blocksize = npartitions = None
    options = (rule, encoding, errors, bool(include_path), bool(header), text_split)
    finder = first_record_header if header else _no_header
    if rule.csv and files_per_partition is None and has_summaries():
        blocks = worker_blocks(urlpath, npartitions, blocksize, rule, compression, finder,
                               storage_options)  # fmt: skip
        if blocks is not None:
            bag = db.from_delayed(worker_cut_parts(blocks, rule, text_of_fetched, *options))
            return bag if collection else bag.to_delayed(optimize_graph=False)
    pieces = plan_pieces(
        urlpath, npartitions, blocksize, rule, "pread", compression,
        first_record_header if header else None, storage_options,
    )  # fmt: skip
    parts = _partitioned(pieces, files_per_partition)
    name = "tavrik-read-text-" + tokenize(parts, options)
    tasks = {(name, i): (text_partition, part, *options) for i, part in enumerate(parts)}
    bag = _bag(name, tasks, len(parts))
    return bag if collection else bag.to_delayed(optimize_graph=False)


def read_records(
    urlpath: UrlPath,
    npartitions: Optional[int] = None,
    delimiter: bytes = b"\n",
    mode: str = "pread",
    keep_delimiter: bool = False,
    *,
    blocksize: Union[int, str, None] = None,
    compression: Optional[str] = "infer",
    storage_options: StorageOptions = None,
    n: Optional[int] = None,
    quote: Optional[bytes] = None,
    separator: bytes = b",",
    escapechar: Optional[bytes] = None,
    doublequote: bool = True,
    threads: int = 0,
    rule: Optional[Rule] = None,
) -> db.Bag:
    """A bag of the records (``bytes``) of one or more files, one partition per planned range.

    ``urlpath``, ``blocksize``, ``compression`` and ``storage_options`` are as for
    :func:`read_text`; ``npartitions`` (or ``n``) is the number of partitions per file. Every
    record appears exactly once whatever the partitioning; a file gets fewer partitions than
    asked for when it has too few records. ``delimiter`` is one byte or a pattern such as
    ``b"\\r\\n"``; records leave it out unless ``keep_delimiter`` is true. ``mode`` is the
    planning mode of :func:`tavrik.plan` for local files. With ``quote`` and ``separator``,
    records are CSV records, as for :func:`read_text`; they leave out their newline
    (``\\n``, ``\\r\\n`` or ``\\r``) unless ``keep_delimiter`` is true. ``rule`` (a
    :class:`tavrik.Rule`) gives the rule at once, in place of its keywords.
    """
    rule = rule_of(rule, delimiter, quote, separator, escapechar, doublequote, threads)
    pieces = plan_pieces(
        urlpath, partition_count(npartitions, n, required=False), blocksize, rule, mode,
        compression, None, storage_options,
    )  # fmt: skip
    keep = bool(keep_delimiter)
    name = "tavrik-read-records-" + tokenize(pieces, rule, keep)
    tasks = {
        (name, i): (records_partition, (piece,), rule, keep) for i, piece in enumerate(pieces)
    }
    return _bag(name, tasks, len(pieces))


def read_blocks(
    urlpath: UrlPath,
    npartitions: Optional[int] = None,
    delimiter: bytes = b"\n",
    mode: str = "pread",
    *,
    blocksize: Union[int, str, None] = None,
    compression: Optional[str] = "infer",
    storage_options: StorageOptions = None,
    n: Optional[int] = None,
    quote: Optional[bytes] = None,
    separator: bytes = b",",
    escapechar: Optional[bytes] = None,
    doublequote: bool = True,
    threads: int = 0,
    rule: Optional[Rule] = None,
) -> db.Bag:
    """A bag with one ``bytes`` block per planned range; each block holds whole records.
    Parameters as for :func:`read_records`."""
    rule = rule_of(rule, delimiter, quote, separator, escapechar, doublequote, threads)
    pieces = plan_pieces(
        urlpath, partition_count(npartitions, n, required=False), blocksize, rule, mode,
        compression, None, storage_options,
    )  # fmt: skip
    name = "tavrik-read-blocks-" + tokenize(pieces, rule)
    tasks = {(name, i): (blocks_partition, (piece,)) for i, piece in enumerate(pieces)}
    return _bag(name, tasks, len(pieces))

