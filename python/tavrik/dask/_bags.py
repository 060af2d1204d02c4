"""Dask bags of text, records or blocks: ``read_text``, ``read_records``, ``read_blocks``."""

from __future__ import annotations

import codecs
from typing import List, Optional, Tuple, Union

import dask.bag as db
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from .._args import check_count, check_delimiter, partition_count
from .._rule import Rule
from ._partitions import blocks_partition, records_partition, text_partition
from ._pieces import Piece, StorageOptions
from ._planning import UrlPath, plan_pieces

__all__ = ["read_text", "read_records", "read_blocks"]


def _bag(name: str, tasks: dict, npartitions: int) -> db.Bag:
    graph = HighLevelGraph.from_collections(name, tasks, dependencies=())
    return db.Bag(graph, name, npartitions)


def _partitioned(pieces: List[Piece], files_per_partition: Optional[int]) -> List[Tuple[Piece, ...]]:
    if files_per_partition is None:
        return [(piece,) for piece in pieces]
    step = check_count("files_per_partition", files_per_partition)
    return [tuple(pieces[i : i + step]) for i in range(0, len(pieces), step)]


def _text_delimiter(delimiter: Union[bytes, str], encoding: Optional[str]) -> bytes:
    if isinstance(delimiter, str):
        return check_delimiter(delimiter.encode(encoding or "utf-8"))
    pattern = check_delimiter(delimiter)
    if encoding is not None:
        # Files are cut at the delimiter's bytes: the encoding must write it as those bytes.
        codecs.lookup(encoding)
        try:
            same = pattern.decode(encoding).encode(encoding) == pattern
        except UnicodeError:
            same = False
        if not same:
            raise ValueError(
                f"delimiter {pattern!r} is not the same bytes in {encoding!r}; records are cut "
                "at the delimiter's bytes, so use an ASCII-compatible encoding such as utf-8"
            )
    return pattern


def read_text(
    urlpath: UrlPath,
    blocksize: Union[int, str, None] = None,
    npartitions: Optional[int] = None,
    delimiter: Union[bytes, str] = b"\n",
    encoding: Optional[str] = "utf-8",
    errors: str = "strict",
    include_path: bool = False,
    files_per_partition: Optional[int] = None,
    compression: Optional[str] = "infer",
    storage_options: StorageOptions = None,
    *,
    header: bool = False,
    linedelimiter: Union[bytes, str, None] = None,
    quote: Optional[bytes] = None,
    separator: bytes = b",",
) -> db.Bag:
    """A bag of the text records of one or more files, like ``dask.bag.read_text``.

    ``urlpath`` is a path, a glob (``"logs/*.log"``), a list of them, or URLs that fsspec
    knows (``http(s)://``, ``s3://``... with ``storage_options`` for its file system). Each
    file is cut into partitions of about ``blocksize`` bytes (an int, or ``"64MiB"``), or into
    ``npartitions`` partitions; exactly one of them may be given, and with neither every file is
    one partition. ``files_per_partition`` groups that many whole files into each partition
    instead. Compressed files (``compression="infer"`` goes by ``.gz``, ``.bz2``, ``.xz``,
    ``.zst``) are one partition each, with a warning when ``blocksize`` was given.

    A record keeps its delimiter, as ``read_text``'s lines do; it is decoded with
    ``encoding`` and ``errors`` (``encoding=None`` gives ``bytes``). Unlike ``read_text``'s
    default, lines are not read with universal newlines: ``"\\r\\n"`` stays as it is, and only
    ``delimiter`` (``linedelimiter`` is the same parameter under Dask's name) ends a record.
    With ``include_path``, elements are ``(record, path)`` tuples.

    With ``header``, every partition starts with its file's first record (a CSV header, say):
    it is handed to each partition's consumer, so ``bag.map_partitions(f)`` sees it first. Other
    records appear exactly once.

    With ``quote`` (``b'"'`` for ordinary CSV; see :func:`tavrik.plan`), records are CSV
    records: a newline inside a quoted field stays in its record, files are cut only between
    records (planning reads each cut file whole, once), and a record ends with its ``\\n``,
    ``\\r\\n`` or ``\\r``. ``separator`` separates fields. Data that ends inside quotes raises
    :class:`tavrik.UnterminatedQuoteError`.
    """
    if linedelimiter is not None:
        delimiter = linedelimiter
    if files_per_partition is not None and (blocksize is not None or npartitions is not None):
        raise ValueError("files_per_partition cannot be combined with blocksize or npartitions")
    rule = Rule(_text_delimiter(delimiter, encoding), quote, separator)
    pieces = plan_pieces(
        urlpath, npartitions, blocksize, rule, "pread", compression, header, storage_options
    )
    parts = _partitioned(pieces, files_per_partition)
    options = (rule, encoding, errors, bool(include_path), bool(header))
    name = "tavrik-read-text-" + tokenize(parts, options)
    tasks = {(name, i): (text_partition, part, *options) for i, part in enumerate(parts)}
    return _bag(name, tasks, len(parts))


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
) -> db.Bag:
    """A bag of the records (``bytes``) of one or more files, one partition per planned range.

    ``urlpath``, ``blocksize``, ``compression`` and ``storage_options`` are as for
    :func:`read_text`; ``npartitions`` (or ``n``) is the number of partitions per file. Every
    record appears exactly once whatever the partitioning; a file gets fewer partitions than
    asked for when it has too few records. ``delimiter`` is one byte or a pattern such as
    ``b"\\r\\n"``; records leave it out unless ``keep_delimiter`` is true. ``mode`` is the
    planning mode of :func:`tavrik.plan` for local files. With ``quote`` and ``separator``,
    records are CSV records, as for :func:`read_text`; they leave out their newline
    (``\\n``, ``\\r\\n`` or ``\\r``) unless ``keep_delimiter`` is true.
    """
    rule = Rule(delimiter, quote, separator)
    pieces = plan_pieces(
        urlpath, partition_count(npartitions, n, required=False), blocksize, rule, mode,
        compression, False, storage_options,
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
) -> db.Bag:
    """A bag with one ``bytes`` block per planned range; each block holds whole records.
    Parameters as for :func:`read_records`."""
    rule = Rule(delimiter, quote, separator)
    pieces = plan_pieces(
        urlpath, partition_count(npartitions, n, required=False), blocksize, rule, mode,
        compression, False, storage_options,
    )  # fmt: skip
    name = "tavrik-read-blocks-" + tokenize(pieces, rule)
    tasks = {(name, i): (blocks_partition, (piece,)) for i, piece in enumerate(pieces)}
    return _bag(name, tasks, len(pieces))

