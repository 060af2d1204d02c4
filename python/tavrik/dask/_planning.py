"""Planning on the client: the files a urlpath names, and each file cut into :class:`Piece`
ranges, a local file through one descriptor and a URL by range reads."""

from __future__ import annotations

import glob
import os
import warnings
from typing import Any, Callable, Iterable, List, Optional, Sequence, Tuple, Union

from dask.utils import parse_bytes

from .._args import PathArg, check_count
from .._errors import FileChangedError, os_error
from .._plan import plan, plan_descriptor, plan_read
from .._read import OPEN_FLAGS, FileIdentity
from .._remote import is_url, local_path
from .._rule import Rule, first_record
from ._pieces import WHOLE, Piece, StorageOptions, compression_of

__all__ = ["UrlPath", "HeaderFinder", "first_record_header", "plan_pieces"]

UrlPath = Union[PathArg, str, Sequence[Union[PathArg, str]]]

# Finds where a file's rows begin: ``(offset of its first row, bytes every later piece starts
# with or None)``, from ``read(offset, length)``, the file's size and the rule. Pieces that start
# at or before that offset are joined into the first.
HeaderFinder = Callable[[Callable[[int, int], bytes], int, Rule], Tuple[int, Optional[bytes]]]


def first_record_header(read: Callable[[int, int], bytes], size: int, rule: Rule):
    """Every piece after the first starts with the file's first record."""
    return 0, first_record(read, size, rule)


class NoFilesError(FileNotFoundError, ValueError):
    """No file matches: a ``FileNotFoundError``, and the ``ValueError`` Dask's readers raise."""


def _expand(urlpath: UrlPath, storage_options: StorageOptions) -> List[str]:
    """The files ``urlpath`` names: absolute paths and URLs, globs expanded (sorted)."""
    if isinstance(urlpath, (str, bytes, os.PathLike)):
        items: Iterable[Any] = [urlpath]
    else:
        items = list(urlpath)
    found: List[str] = []
    for item in items:
        if is_url(item):
            from .._remote import glob_urls

            found.extend(glob_urls(item, storage_options))
            continue
        path = os.fsdecode(os.fspath(local_path(item)))
        if glob.has_magic(path):
            matches = sorted(glob.glob(path))
            if not matches:
                raise NoFilesError(2, "no file matches", path)
        else:
            matches = [path]
        # Workers may run elsewhere with another working directory.
        found.extend(os.path.abspath(match) for match in matches)
    if not found:
        raise NoFilesError(2, "no files found", str(urlpath))
    return found


def _partitions_for(size: int, npartitions: Optional[int], blocksize: Optional[int]) -> int:
    if npartitions is not None:
        return npartitions
    if blocksize is not None:
        # As Dask's read_bytes: as many blocks of at least blocksize as the size holds.
        return max(1, size // blocksize)
    return 1


def unchanged_during_planning(
    path: str, before: os.stat_result, after: os.stat_result
) -> FileIdentity:
    """The file's identity after planning, or :class:`FileChangedError` when it differs from
    the one before."""
    differences = FileIdentity.of(before).differences(after)
    if differences:
        raise FileChangedError(
            f"file changed during planning: {path} ({', '.join(differences)})", path
        )
    return FileIdentity.of(after)


def _plan_local(
    path: str,
    npartitions: Optional[int],
    blocksize: Optional[int],
    rule: Rule,
    mode: str,
    compression: Optional[str],
    header: Optional[HeaderFinder],
) -> List[Piece]:
    try:
        fd = os.open(path, OPEN_FLAGS)
    except OSError as err:
        # Let the library name the reason, as every other entry point does: open(2) says
        # "No such device or address" for a socket, the library "not a regular file: socket".
        plan(path, 1, mode=mode)
        raise os_error(err.errno, f"cannot open: {err.strerror}", path) from None
    try:
        # Planned through the descriptor and identified from it: the identity is that of the
        # file the ranges belong to, even if the path is renamed over meanwhile. A write during
        # planning shows as a changed identity.
        before = os.fstat(fd)
        if compression is not None:
            from ._compressed_pieces import plan_compressed

            cut = plan_compressed(path, npartitions, blocksize, rule, compression, header)
            return cut or [Piece(path, 0, WHOLE, FileIdentity.of(before), compression)]
        count = _partitions_for(before.st_size, npartitions, blocksize)
        # One range needs no cut (nor a quote-aware reading of the whole file); planning still
        # refuses what is not a regular file.
        cut = rule if count > 1 or not rule.csv else Rule(rule.delimiter)
        ranges = plan_descriptor(fd, count, cut, mode, filename=path)
        if count == 1 and ranges:
            ranges = [(0, before.st_size)]
        first: Tuple[int, Optional[bytes]] = (0, None)
        if header is not None and len(ranges) > 1:
            read = lambda at, length: os.pread(fd, length, at)  # noqa: E731
            first = header(read, before.st_size, rule)
        after = os.fstat(fd)
    finally:
        os.close(fd)
    identity = unchanged_during_planning(path, before, after)
    return _pieces(path, ranges or [(0, 0)], identity, None, first)


def _plan_remote(
    url: str,
    npartitions: Optional[int],
    blocksize: Optional[int],
    rule: Rule,
    compression: Optional[str],
    header: Optional[HeaderFinder],
    storage_options: StorageOptions,
) -> List[Piece]:
    from .._remote import check_unchanged, filesystem, identify, range_reader

    fs, inner = filesystem(url, storage_options)
    if compression is not None and compression != "zip" and (npartitions or blocksize):
        from .._compressed_remote import plan_remote_pieces

        count_for = lambda size: _partitions_for(size, npartitions, blocksize)  # noqa: E731
        cut = plan_remote_pieces(url, count_for, rule, compression, header, storage_options)
        if cut:
            return cut
    identity = identify(fs, inner, url)
    if compression is not None:
        return [Piece(url, 0, WHOLE, identity, compression, storage_options)]
    count = _partitions_for(identity.size, npartitions, blocksize)
    # Quote-aware planning reads the whole object in order: in large requests, not per piece.
    read = range_reader(fs, inner, identity.size, sequential=rule.csv)
    if count == 1:
        ranges = [(0, identity.size)] if identity.size else []
    else:
        ranges = plan_read(read, identity.size, count, rule)
    first: Tuple[int, Optional[bytes]] = (0, None)
    if header is not None and len(ranges) > 1:
        first = header(read, identity.size, rule)
    check_unchanged(fs, inner, url, identity, during=True)
    return _pieces(url, ranges or [(0, 0)], identity, storage_options, first)


def _pieces(path, ranges, identity, storage_options, first) -> List[Piece]:
    begin, header = first
    # The rows begin in the first piece: it reaches at least to where they begin.
    joined = [end for start, end in ranges if start <= begin]
    ranges = [(0, joined[-1]), *((s, e) for s, e in ranges if s > begin)] if joined else ranges
    return [
        Piece(path, start, end, identity, None, storage_options, header if start > 0 else None)
        for start, end in ranges
    ]


def block_sizes(npartitions: Any, blocksize: Any) -> Tuple[Optional[int], Optional[int]]:
    """``npartitions`` and ``blocksize`` checked, the block size in bytes (giving both is a
    ``ValueError``)."""
    if npartitions is not None and blocksize is not None:
        raise ValueError("give blocksize or npartitions, not both")
    if npartitions is not None:
        npartitions = check_count("npartitions", npartitions)
    size: Optional[int] = None
    if isinstance(blocksize, float):
        # As Dask: a whole number of bytes may come as a float.
        if not blocksize.is_integer():
            raise TypeError("blocksize must be an integer")
        blocksize = int(blocksize)
    if blocksize is not None:
        value = parse_bytes(blocksize) if isinstance(blocksize, str) else blocksize
        size = check_count("blocksize", value)
    return npartitions, size


expand_paths = _expand
partitions_for = _partitions_for


def plan_pieces(
    urlpath: UrlPath,
    npartitions: Optional[int] = None,
    blocksize: Union[int, str, None] = None,
    rule: Optional[Rule] = None,
    mode: str = "pread",
    compression: Optional[str] = "infer",
    header: Optional[HeaderFinder] = None,
    storage_options: StorageOptions = None,
) -> List[Piece]:
    """Plans every file ``urlpath`` names into :class:`Piece` ranges, in file order.

    ``npartitions`` pieces per file at most, or pieces of about ``blocksize`` bytes, or one
    piece per file when neither is given (giving both is a ``ValueError``). A compressed local
    file that the library reads is cut by its decompressed size, each piece carrying the
    checkpoint its worker decompresses from (a URL's too, by range requests); a ``.zip`` or a
    format the library lacks is one piece, and ``UserWarning`` says once that ``blocksize``/``npartitions`` were ignored for
    it. With ``header`` (a :data:`HeaderFinder`), pieces after a file's first carry the bytes it
    finds (such as the file's first record), and no piece but the first starts before the
    file's rows begin. Records
    end by ``rule`` (a :class:`tavrik._rule.Rule`; lines by default).
    """
    rule = Rule() if rule is None else rule
    npartitions, size = block_sizes(npartitions, blocksize)
    pieces: List[Piece] = []
    ignored = False
    for path in _expand(urlpath, storage_options):
        kind = compression_of(path, compression)
        if is_url(path):
            planned = _plan_remote(path, npartitions, size, rule, kind, header, storage_options)
        else:
            planned = _plan_local(path, npartitions, size, rule, mode, kind, header)
        whole = kind is not None and any(p.end == WHOLE for p in planned)
        ignored = ignored or (whole and (npartitions or size) is not None)
        pieces += planned
    if ignored:
        warnings.warn(
            "some compressed files cannot be cut (a .zip, or a format this library lacks): "
            "each is read whole as one partition (blocksize/npartitions ignored for them)",
            UserWarning,
            stacklevel=3,
        )
    return pieces

