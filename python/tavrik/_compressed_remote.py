"""Compressed objects behind URLs: the library reads them through a reader of range requests;
their indexes are kept in the cache folder under the URL, its ETag or modification time and
its size."""

from __future__ import annotations

import ctypes
from typing import Any, Callable, List, Optional

from . import _index_cache
from ._compressed import (
    _BY_NAME,
    FORMAT_NONE,
    CompressedIdentity,
    CompressedIndex,
    IndexArg,
    _drain,
    cached_index,
    check_compression,
    format_name,
    named_index,
)
from ._errors import TavrikError, TavrikValueError, UnsupportedFormatError
from ._library import INPUT_READER, READ_FN, Input, get_library

__all__ = ["RemoteCompressed", "open_remote_compressed"]

# A failed read with no errno (-1 to -4095 would read as -errno).
_NO_OS_ERROR = -(1 << 32)


class RemoteCompressed:
    """A compressed object behind a URL, read by range requests through a library reader
    input. Exceptions a read raises are kept and raised again in place of the library's."""

    def __init__(self, url: str, fs: Any, inner: str, identity: Any, sequential: bool) -> None:
        from ._remote import range_reader

        self.url = url
        self.fs, self.inner, self.identity = fs, inner, identity
        read = range_reader(fs, inner, identity.size, sequential=sequential)
        self.failures: List[BaseException] = []

        def trampoline(_context: Optional[int], offset: int, buffer: Any, length: int) -> int:
            try:
                data = read(offset, length)
                ctypes.memmove(buffer, data, len(data))
                return len(data)
            except BaseException as err:  # noqa: B902 - raised again after the call
                self.failures.append(err)
                number = err.errno if isinstance(err, OSError) else None
                return -number if isinstance(number, int) and 0 < number <= 4095 else _NO_OS_ERROR

        self._callback = READ_FN(trampoline)  # alive as long as the input is
        self.source = Input(
            struct_size=ctypes.sizeof(Input), kind=INPUT_READER, fd=-1, read=self._callback,
            size=identity.size,
        )  # fmt: skip
        self.format = FORMAT_NONE

    def raised(self, err: TavrikError) -> BaseException:
        """What to raise for a failed call: the reader's own exception when it had one."""
        return self.failures[0] if self.failures else err

    def key(self) -> bytes:
        stamps = ";".join(f"{k}={v}" for k, v in self.identity.stamps)
        return _index_cache.url_key(self.url, stamps, self.identity.size)


_SUFFIXES = (".gz", ".bgz", ".bz2", ".xz", ".zst", ".zstd")


def _named_compressed(url: str) -> bool:
    path = url.split("?", 1)[0].split("#", 1)[0].lower()
    return path.endswith(_SUFFIXES)


def open_remote_compressed(
    url: str, compression: Optional[str], storage_options: Any = None
) -> Optional[RemoteCompressed]:
    """The object, when ``compression`` says to read it decompressed and it is compressed;
    ``None`` to read its own bytes."""
    from ._compressed import detect
    from ._remote import filesystem, identify

    check_compression(compression)
    library = get_library()
    if compression is None or getattr(library, "tavrik_index_build", None) is None:
        return None
    # "infer" goes by a URL's name, as Dask does, so a plain object costs no extra request;
    # "auto" looks at its first bytes.
    if compression == "infer" and not _named_compressed(url):
        return None
    fs, inner = filesystem(url, storage_options)
    identity = identify(fs, inner, url)
    remote = RemoteCompressed(url, fs, inner, identity, sequential=True)
    try:
        found = detect(library, remote.source, url)
    except TavrikError as err:
        raise remote.raised(err) from None
    if found == FORMAT_NONE and compression not in _BY_NAME:
        return None
    if compression in _BY_NAME and found != _BY_NAME[compression]:
        raise TavrikValueError(f"{url}: not {compression} data")
    if not (int(library.tavrik_compressed_formats()) >> found) & 1:
        raise UnsupportedFormatError(
            f"{url} is {format_name(found)}-compressed, and this build of the tavrik library "
            "cannot read it"
        )
    remote.format = found
    return remote


def remote_index(remote: RemoteCompressed, index: IndexArg = None) -> CompressedIndex:
    """The object's index: built for this call (``index=False``), a named file, or the cache
    folder's entry for the URL and its identity (built and stored when missing or stale)."""
    import os

    def build() -> CompressedIndex:
        return CompressedIndex.build(remote.source, remote.format, remote.url)

    def load(data: bytes) -> CompressedIndex:
        return CompressedIndex.load(remote.source, data, remote.url)

    try:
        if index is False:
            return build()
        if index is not None and index is not True:
            return named_index(os.fspath(index), load, build)
        return cached_index(remote.key(), load, build)
    except TavrikError as err:
        raise remote.raised(err) from None


def read_remote_decompressed(
    url: str, start: int, end: int, identity: Any, storage_options: Any, compression: Optional[str],
    index: IndexArg = None,
) -> Optional[bytes]:  # fmt: skip
    """Decompressed bytes ``[start, end)`` of a compressed object (``None`` when it is not
    one): from the checkpoint a :class:`CompressedIdentity` carries, else from its index."""
    from ._remote import check_unchanged, filesystem

    library = get_library()
    if isinstance(identity, CompressedIdentity):
        fs, inner = filesystem(url, storage_options)
        check_unchanged(fs, inner, url, identity.file, during=False)
        remote = RemoteCompressed(url, fs, inner, identity.file, sequential=True)
        usable = identity.checkpoint if start >= identity.checkpoint_for else None
        data = usable or b""
        reader = library.tavrik_range_reader_new(
            ctypes.byref(remote.source), data if usable else None, len(data), start, end
        )
        return _read_all(library, remote, reader, start, end)
    remote = open_remote_compressed(url, compression, storage_options)
    if remote is None:
        return None
    found = remote_index(remote, index)
    reader = library.tavrik_index_range_reader(
        found._handle, ctypes.byref(remote.source), start, end
    )
    return _read_all(library, remote, reader, start, end)


def _read_all(library: Any, remote: RemoteCompressed, reader: Any, start: int, end: int) -> bytes:
    try:
        if not reader:
            raise library.error(remote.url, call="tavrik_range_reader_new")
        return _drain(library, reader, end - start, remote.url)
    except TavrikError as err:
        raise remote.raised(err) from None


def plan_remote_pieces(url: str, count_for: Callable[[int], int], rule: Any, compression: str,
                       header: Any, storage_options: Any) -> Optional[list]:  # fmt: skip
    """Dask pieces of a compressed object cut by decompressed size, each with its checkpoint;
    ``None`` to read it whole."""
    from .dask._pieces import Piece
    from ._remote import check_unchanged

    try:
        remote = open_remote_compressed(url, compression, storage_options)
    except UnsupportedFormatError:
        return None
    if remote is None:
        return None
    index = remote_index(remote)
    try:
        size = int(index.info().decompressed_size)
        ranges = index.plan(remote.source, count_for(size), rule) if size else [(0, 0)]
        begin, first = 0, None
        if header is not None and len(ranges) > 1:
            def read(at: int, length: int) -> bytes:
                return index.read(remote.source, at, min(size, at + length))

            begin, first = header(read, size, rule)
    except TavrikError as err:
        raise remote.raised(err) from None
    joined = [e for s, e in ranges if s <= begin]
    if joined:
        ranges = [(0, joined[-1]), *((s, e) for s, e in ranges if s > begin)]
    check_unchanged(remote.fs, remote.inner, url, remote.identity, during=True)
    name = format_name(remote.format)
    return [
        Piece(url, s, e, CompressedIdentity(size, remote.identity, name,
                                            index.checkpoint(s) if e > s else None, s),
              None, storage_options, first if s > 0 else None)  # fmt: skip
        for s, e in ranges
    ]
