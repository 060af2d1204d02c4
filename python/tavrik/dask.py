"""Dask bags and data frames over record-aligned ranges of files, local or behind URLs.

Every file is planned once, on the client: a local file through one descriptor with
:func:`tavrik.plan` (its identity, i.e. size, modification time, inode and device, from the same
descriptor), a URL by range reads around each cut point (its identity is its size and what the
store reports that changes on a rewrite: ETag, modification time...). The task graph then
carries only the path or URL, the identity and ``(start, end)`` per partition: each worker
checks that the file is still the one that was planned and reads its own range, with
``os.pread`` or one range request. Workers on other machines need local files at the same path
through a shared file system; a copy is another file (its inode differs) and is refused. Workers
never load the tavrik library.

A file that is replaced, rewritten or shortened after planning makes the worker that finds it
raise :class:`tavrik.FileChangedError` ("file changed since planning: PATH (...)") instead of
returning records cut in the wrong places.

Compressed files (``.gz``, ``.bz2``, ``.xz``, ``.zst``) cannot be cut: each is read whole as one
partition, decompressed on the worker.

    >>> import tavrik.dask
    >>> lines = tavrik.dask.read_text("/data/logs/*.log", blocksize="64MiB")
    >>> records = tavrik.dask.read_records("https://example.org/big.log", npartitions=64)
    >>> frame = tavrik.dask.read_csv("/data/export-*.csv")   # quoted newlines stay in their field
"""

from __future__ import annotations

import bz2
import codecs
import csv
import glob
import gzip
import io
import lzma
import os
import warnings
from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

import dask.bag as db
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph
from dask.utils import parse_bytes

from ._args import PathArg, check_count, check_delimiter, check_dialect, partition_count
from ._errors import FileChangedError, os_error
from ._plan import plan, plan_descriptor, plan_reader
from ._read import (
    OPEN_FLAGS,
    Dialect,
    FileIdentity,
    Identity,
    RangeStream,
    csv_record_ends,
    first_record,
    open_checked,
    read_range,
    split_csv_records,
    split_records,
)
from ._remote import RemoteIdentity, is_url, local_path

__all__ = [
    "FileIdentity",
    "RemoteIdentity",
    "Piece",
    "read_text",
    "read_csv",
    "read_records",
    "read_blocks",
    "read_range",
    "split_records",
    "split_csv_records",
]

UrlPath = Union[PathArg, str, Sequence[Union[PathArg, str]]]
StorageOptions = Optional[Dict[str, Any]]

# File name endings of the compressions that "infer" recognises.
_COMPRESSIONS = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zst": "zstd"}
_STDLIB_DECOMPRESSORS = {
    "gzip": lambda raw, mode: gzip.GzipFile(fileobj=raw, mode=mode),
    "bz2": bz2.BZ2File,
    "xz": lzma.LZMAFile,
    "lzma": lzma.LZMAFile,
}
_WHOLE = -1  # a piece's end when it is the whole (decompressed) file


class Piece(NamedTuple):
    """One planned range of one file, as a task carries it to a worker."""

    path: str  # absolute path or URL
    start: int
    end: int  # exclusive; -1 for a compressed file read whole
    identity: Identity
    compression: Optional[str] = None
    storage_options: StorageOptions = None
    header: Optional[bytes] = None  # the file's first record, for pieces that start later


# -- on the workers ---------------------------------------------------------------------------


def _decompressed(raw: Any, compression: str) -> bytes:
    opener = _STDLIB_DECOMPRESSORS.get(compression)
    if opener is None:
        from fsspec.compression import compr

        if compression not in compr:
            raise ValueError(f"unknown compression {compression!r}")
        opener = compr[compression]
    with opener(raw, "rb") as stream:
        return stream.read()


def piece_bytes(piece: Piece) -> bytes:
    """The bytes of a piece (decompressed if it is a compressed file), after checking that its
    file is still the planned one."""
    if piece.end != _WHOLE:
        return read_range(
            piece.path, piece.start, piece.end, piece.identity,
            storage_options=piece.storage_options,
        )  # fmt: skip
    if is_url(piece.path):
        from ._remote import check_unchanged, filesystem

        fs, inner = filesystem(piece.path, piece.storage_options)
        check_unchanged(fs, inner, piece.path, piece.identity, during=False)  # type: ignore[arg-type]
        with fs.open(inner, "rb") as raw:
            return _decompressed(raw, piece.compression)  # type: ignore[arg-type]
    fd = open_checked(piece.path, piece.identity)  # type: ignore[arg-type]
    with os.fdopen(fd, "rb") as raw:
        return _decompressed(raw, piece.compression)  # type: ignore[arg-type]


# What str.splitlines breaks at besides "\n"; text without any of them splits there exactly
# like at "\n", and several times faster than any other way.
_OTHER_LINE_BREAKS = "\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"


def _split_text(text: str, delimiter: str) -> List[str]:
    # Records keep their delimiter, as dask.bag.read_text's lines do.
    if delimiter == "\n":
        if not any(ch in text for ch in _OTHER_LINE_BREAKS):
            return text.splitlines(keepends=True)
        return list(io.StringIO(text, newline="\n"))
    parts = text.split(delimiter)
    tail = parts.pop()
    records = [part + delimiter for part in parts]
    if tail:
        records.append(tail)
    return records


def _text_partition(
    pieces: Tuple[Piece, ...],
    delimiter: bytes,
    encoding: Optional[str],
    errors: str,
    include_path: bool,
    header: bool,
    dialect: Dialect = None,
) -> list:
    out: list = []
    for piece in pieces:
        data = piece_bytes(piece)
        if header and piece.header is not None:
            data = piece.header + data
        if dialect is not None:
            records = split_csv_records(data, dialect, keep_delimiter=True)
            if encoding is not None:
                records = [record.decode(encoding, errors) for record in records]
        elif encoding is None:
            if delimiter == b"\n" and b"\r" not in data:  # bytes lines break only at \n, \r
                records: list = data.splitlines(keepends=True)
            else:
                records = split_records(data, delimiter, keep_delimiter=True)
        else:
            records = _split_text(data.decode(encoding, errors), delimiter.decode(encoding))
        if include_path:
            records = [(record, piece.path) for record in records]
        out.extend(records)
    return out


def _records_partition(
    pieces: Tuple[Piece, ...], delimiter: bytes, keep_delimiter: bool, dialect: Dialect = None
) -> list:
    out: List[bytes] = []
    for piece in pieces:
        data = piece_bytes(piece)
        if dialect is not None:
            out.extend(split_csv_records(data, dialect, keep_delimiter))
        else:
            out.extend(split_records(data, delimiter, keep_delimiter))
    return out


def _blocks_partition(pieces: Tuple[Piece, ...]) -> List[bytes]:
    return [piece_bytes(piece) for piece in pieces]


class _CsvPartition:
    """Parses one piece with pandas. Dask asks it for fewer columns when a computation needs
    only some (``frame[["a"]].sum()``): pandas then parses only those."""

    def __init__(self, pandas_kwargs: Dict[str, Any], meta: Any) -> None:
        self.pandas_kwargs = pandas_kwargs
        self.meta = meta

    @property
    def columns(self) -> List[Any]:
        return list(self.meta.columns)

    def project_columns(self, columns: Sequence[Any]) -> "_CsvPartition":
        if list(columns) == self.columns:
            return self
        return _CsvPartition(dict(self.pandas_kwargs, usecols=list(columns)), self.meta[list(columns)])

    def __call__(self, piece: Piece) -> Any:
        import pandas

        try:
            with _csv_source(piece) as source:
                frame = pandas.read_csv(source, **self.pandas_kwargs)
        except pandas.errors.EmptyDataError:  # an empty piece of a file without a header
            return self.meta
        if len(frame) == 0:  # blank lines only: keep the types of the other partitions
            return self.meta
        # usecols keeps the file's column order; the projection asked for its own.
        return frame[self.columns] if "usecols" in self.pandas_kwargs else frame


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
    if piece.end != _WHOLE and not is_url(piece.path):
        return RangeStream(piece.path, piece.start, piece.end, piece.identity, header)  # type: ignore[arg-type]
    return _Joined(header, piece_bytes(piece))


# -- on the client ----------------------------------------------------------------------------


def _expand(urlpath: UrlPath, storage_options: StorageOptions) -> List[str]:
    """The files ``urlpath`` names: absolute paths and URLs, globs expanded (sorted)."""
    if isinstance(urlpath, (str, bytes, os.PathLike)):
        items: Iterable[Any] = [urlpath]
    else:
        items = list(urlpath)
    found: List[str] = []
    for item in items:
        if is_url(item):
            from ._remote import glob_urls

            found.extend(glob_urls(item, storage_options))
            continue
        path = os.fsdecode(os.fspath(local_path(item)))
        if glob.has_magic(path):
            matches = sorted(glob.glob(path))
            if not matches:
                raise FileNotFoundError(2, "no file matches", path)
        else:
            matches = [path]
        # Workers may run elsewhere with another working directory.
        found.extend(os.path.abspath(match) for match in matches)
    if not found:
        raise FileNotFoundError(2, "no files found", str(urlpath))
    return found


def _compression_of(path: str, compression: Optional[str]) -> Optional[str]:
    if compression == "infer":
        return _COMPRESSIONS.get(os.path.splitext(path)[1].lower())
    return compression


def _partitions_for(size: int, npartitions: Optional[int], blocksize: Optional[int]) -> int:
    if npartitions is not None:
        return npartitions
    if blocksize is not None:
        return max(1, -(-size // blocksize))
    return 1


def _plan_local(
    path: str,
    npartitions: Optional[int],
    blocksize: Optional[int],
    delimiter: bytes,
    mode: str,
    compression: Optional[str],
    header: bool,
    dialect: Dialect = None,
) -> List[Piece]:
    try:
        fd = os.open(path, OPEN_FLAGS)
    except OSError as err:
        # Let the library name the reason, as every other entry point does: open(2) says
        # "No such device or address" for a socket, the library "not a regular file: socket".
        plan(path, 1, delimiter, mode)
        raise os_error(err.errno, f"cannot open: {err.strerror}", path) from None
    try:
        # Planned through the descriptor and identified from it: the identity is that of the
        # file the ranges belong to, even if the path is renamed over meanwhile. A write during
        # planning shows as a changed identity.
        before = os.fstat(fd)
        if compression is not None:
            return [Piece(path, 0, _WHOLE, FileIdentity.of(before), compression)]
        count = _partitions_for(before.st_size, npartitions, blocksize)
        # One range needs no cut (nor a quote-aware reading of the whole file); planning still
        # refuses what is not a regular file.
        quote, separator = dialect if dialect is not None and count > 1 else (None, b",")
        ranges = plan_descriptor(
            fd, count, delimiter, mode, filename=path, quote=quote, separator=separator
        )
        if count == 1 and ranges:
            ranges = [(0, before.st_size)]
        first = b""
        if header and len(ranges) > 1:
            read = lambda at, length: os.pread(fd, length, at)  # noqa: E731
            first = first_record(read, ranges[0][1], delimiter, dialect)
        after = os.fstat(fd)
    finally:
        os.close(fd)
    differences = FileIdentity.of(before).differences(after)
    if differences:
        raise FileChangedError(
            f"file changed during planning: {path} ({', '.join(differences)})", path
        )
    identity = FileIdentity.of(after)
    return _pieces(path, ranges or [(0, 0)], identity, None, first)


def _plan_remote(
    url: str,
    npartitions: Optional[int],
    blocksize: Optional[int],
    delimiter: bytes,
    compression: Optional[str],
    header: bool,
    storage_options: StorageOptions,
    dialect: Dialect = None,
) -> List[Piece]:
    from ._remote import check_unchanged, filesystem, identify, range_reader

    fs, inner = filesystem(url, storage_options)
    identity = identify(fs, inner, url)
    if compression is not None:
        return [Piece(url, 0, _WHOLE, identity, compression, storage_options)]
    count = _partitions_for(identity.size, npartitions, blocksize)
    # Quote-aware planning reads the whole object in order: in large requests, not per piece.
    read = range_reader(fs, inner, identity.size, sequential=dialect is not None)
    if count == 1:
        ranges = [(0, identity.size)] if identity.size else []
    else:
        quote, separator = dialect if dialect is not None else (None, b",")
        ranges = plan_reader(read, identity.size, count, delimiter, quote=quote, separator=separator)
    first = b""
    if header and len(ranges) > 1:
        first = first_record(read, ranges[0][1], delimiter, dialect)
    check_unchanged(fs, inner, url, identity, during=True)
    return _pieces(url, ranges or [(0, 0)], identity, storage_options, first)


def _pieces(path, ranges, identity, storage_options, first: bytes) -> List[Piece]:
    return [
        Piece(path, start, end, identity, None, storage_options, first if start > 0 else None)
        for start, end in ranges
    ]


def plan_pieces(
    urlpath: UrlPath,
    npartitions: Optional[int] = None,
    blocksize: Union[int, str, None] = None,
    delimiter: bytes = b"\n",
    mode: str = "pread",
    compression: Optional[str] = "infer",
    header: bool = False,
    storage_options: StorageOptions = None,
    dialect: Dialect = None,
) -> List[Piece]:
    """Plans every file ``urlpath`` names into :class:`Piece` ranges, in file order.

    ``npartitions`` pieces per file at most, or pieces of about ``blocksize`` bytes, or one
    piece per file when neither is given (giving both is a ``ValueError``). A compressed file
    is one piece; ``UserWarning`` says once that ``blocksize``/``npartitions`` were ignored for
    it. With ``header``, pieces after a file's first carry the file's first record. With
    ``dialect`` (``(quote, separator)`` byte values), cuts and the header are CSV records.
    """
    if npartitions is not None and blocksize is not None:
        raise ValueError("give blocksize or npartitions, not both")
    if npartitions is not None:
        npartitions = check_count("npartitions", npartitions)
    size: Optional[int] = None
    if blocksize is not None:
        size = check_count("blocksize", parse_bytes(blocksize) if isinstance(blocksize, str) else blocksize)
    pattern = check_delimiter(delimiter)
    pieces: List[Piece] = []
    ignored = False
    for path in _expand(urlpath, storage_options):
        kind = _compression_of(path, compression)
        ignored = ignored or (kind is not None and (npartitions or size) is not None)
        if is_url(path):
            pieces += _plan_remote(
                path, npartitions, size, pattern, kind, header, storage_options, dialect
            )
        else:
            pieces += _plan_local(path, npartitions, size, pattern, mode, kind, header, dialect)
    if ignored:
        warnings.warn(
            "compressed files cannot be cut: each is read whole as one partition "
            "(blocksize/npartitions ignored for them)",
            UserWarning,
            stacklevel=3,
        )
    return pieces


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
    pattern = _text_delimiter(delimiter, encoding)
    dialect = check_dialect(quote, separator, pattern)
    pieces = plan_pieces(
        urlpath, npartitions, blocksize, pattern, "pread", compression, header, storage_options,
        dialect,
    )  # fmt: skip
    parts = _partitioned(pieces, files_per_partition)
    options = (pattern, encoding, errors, bool(include_path), bool(header), dialect)
    name = "tavrik-read-text-" + tokenize(parts, options)
    tasks = {(name, i): (_text_partition, part, *options) for i, part in enumerate(parts)}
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
    pattern = check_delimiter(delimiter)
    dialect = check_dialect(quote, separator, pattern)
    pieces = plan_pieces(
        urlpath, partition_count(npartitions, n, required=False), blocksize, pattern, mode,
        compression, False, storage_options, dialect,
    )  # fmt: skip
    keep = bool(keep_delimiter)
    name = "tavrik-read-records-" + tokenize(pieces, pattern, keep, dialect)
    tasks = {
        (name, i): (_records_partition, (piece,), pattern, keep, dialect)
        for i, piece in enumerate(pieces)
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
    pattern = check_delimiter(delimiter)
    dialect = check_dialect(quote, separator, pattern)
    pieces = plan_pieces(
        urlpath, partition_count(npartitions, n, required=False), blocksize, pattern, mode,
        compression, False, storage_options, dialect,
    )  # fmt: skip
    name = "tavrik-read-blocks-" + tokenize(pieces, pattern)
    tasks = {(name, i): (_blocks_partition, (piece,)) for i, piece in enumerate(pieces)}
    return _bag(name, tasks, len(pieces))


# Options of pandas.read_csv that address rows of the whole file, which no partition sees.
_WHOLE_FILE_OPTIONS = ("skiprows", "skipfooter", "nrows", "index_col", "iterator", "chunksize")
_META_SAMPLE = 256 * 1024


def _sample(piece: Piece, delimiter: bytes, dialect: Dialect) -> bytes:
    """The first records of a piece, about ``_META_SAMPLE`` bytes of them, after its header."""
    whole = piece_bytes(piece) if piece.end == _WHOLE else None
    size = len(whole) if whole is not None else piece.end - piece.start
    length = _META_SAMPLE
    while True:
        if whole is not None:
            data = whole[:length]
        else:
            end = min(piece.end, piece.start + length)
            data = read_range(piece.path, piece.start, end, piece.identity,
                              storage_options=piece.storage_options)  # fmt: skip
        if len(data) >= size:
            break
        if dialect is None:
            data = data[: data.rfind(delimiter) + len(delimiter)]
        else:
            ends = csv_record_ends(data, dialect, final=False)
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
    "lineterminator": None,
    "escapechar": None,
    "doublequote": True,
    "skipinitialspace": False,
    "delim_whitespace": False,
}


def _csv_dialect(pandas_kwargs: Dict[str, Any]) -> Dialect:
    """The ``(quote, separator)`` bytes pandas reads with these options, for quote-aware cuts;
    ``None`` when quotes are ordinary characters (``quoting=csv.QUOTE_NONE``)."""
    if pandas_kwargs.get("quoting", csv.QUOTE_MINIMAL) == csv.QUOTE_NONE:
        return None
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
    return check_dialect(found[0], found[1])


def read_csv(
    urlpath: UrlPath,
    blocksize: Union[int, str, None] = _DEFAULT_BLOCKSIZE,
    npartitions: Optional[int] = None,
    *,
    quoted_newlines: bool = True,
    compression: Optional[str] = "infer",
    storage_options: StorageOptions = None,
    **pandas_kwargs: Any,
) -> Any:
    """A ``dask.dataframe.DataFrame`` of one or more CSV files, each partition parsed by
    ``pandas.read_csv(**pandas_kwargs)`` with its file's header.

    Files are named and cut as for :func:`read_text` (``blocksize``, 64 MiB unless
    ``npartitions`` is given, or ``npartitions``; ``blocksize=None`` for one partition per file). Each partition after a file's
    first gets the file's header record prepended before parsing, so every partition has the
    file's column names; ``header=None`` in ``pandas_kwargs`` turns that off. Column types come
    from the first 256 KiB of the first file, as Dask does; pass ``dtype`` to fix them.
    Options that address rows of the whole file (``skiprows``, ``nrows``, ``skipfooter``,
    ``index_col``, ``chunksize``, ``iterator``) raise ``ValueError``.

    Files are cut only where a record ends, as pandas reads them: a newline inside a quoted
    field (``quotechar``, fields separated by ``sep``) stays in its field. Planning reads each
    file that is cut once, whole, at memory speed (a URL in requests of 8 MiB); data that ends
    inside quotes raises :class:`tavrik.UnterminatedQuoteError`. For files known to hold no
    newline in a quoted field, ``quoted_newlines=False`` cuts at the first line end after each
    target instead (``lineterminator`` if given), reading only around the cuts. Options that
    change how quotes are read (``escapechar``, ``doublequote=False``, ``skipinitialspace``,
    ``lineterminator``, a ``sep`` longer than one character) need ``quoted_newlines=False``;
    ``quoting=csv.QUOTE_NONE`` needs no quote-aware cuts and gets none.
    """
    import dask.dataframe as dd
    import pandas

    refused = [key for key in _WHOLE_FILE_OPTIONS if key in pandas_kwargs]
    if refused:
        raise ValueError(f"read_csv cannot apply {', '.join(refused)} to cut files")
    has_header = pandas_kwargs.get("header", "infer") is not None
    terminator = pandas_kwargs.get("lineterminator")
    delimiter = terminator.encode(pandas_kwargs.get("encoding") or "utf-8") if terminator else b"\n"
    dialect = _csv_dialect(pandas_kwargs) if quoted_newlines else None
    if isinstance(blocksize, _DefaultBlocksize) and npartitions is not None:
        blocksize = None
    if blocksize is not None and npartitions is not None:
        raise ValueError("give blocksize or npartitions, not both")
    pieces = plan_pieces(
        urlpath, npartitions, blocksize, delimiter, "pread", compression, has_header,
        storage_options, dialect,
    )  # fmt: skip
    sample = _sample(pieces[0], delimiter, dialect)
    meta = pandas.read_csv(io.BytesIO(sample), **pandas_kwargs).iloc[:0]
    return dd.from_map(
        _CsvPartition(pandas_kwargs, meta),
        pieces,
        meta=meta,
        label="tavrik-read-csv",
        token=tokenize(pieces, pandas_kwargs, dialect),
        enforce_metadata=False,
    )
