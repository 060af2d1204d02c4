"""Reading planned ranges back, from a local file (positional reads) or a URL (range reads),
after checking that the file is still the one that was planned."""

from __future__ import annotations

import ctypes
import io
import os
import stat
from typing import Any, Dict, List, NamedTuple, Optional, Union

from ._args import PathArg, check_size, encode_path
from ._errors import FileChangedError
from ._library import INPUT_FD, INPUT_PATH, Input, get_library
from ._remote import RemoteIdentity, is_url, local_path, read_remote

__all__ = ["FileIdentity", "read_range", "RangeStream"]

# Opening never blocks, not even on a FIFO put where the file was.
OPEN_FLAGS = os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK


def _kernel_id() -> Optional[str]:
    # Device numbers mean something only within one running kernel; this tells whether a worker
    # shares the planner's (same machine and boot, containers included).
    try:
        with open("/proc/sys/kernel/random/boot_id") as boot_id:
            return boot_id.read().strip() or None
    except OSError:
        return None


class FileIdentity(NamedTuple):
    """What a planned local file looked like: a reader reads only a file that still matches.

    The change time is set by the kernel on every write (and on a change of owner or mode) and
    cannot be put back, so a rewrite of the same size whose modification time was restored
    (as timestamp-preserving tools do) is still seen."""

    size: int
    mtime_ns: int
    ctime_ns: int
    inode: int
    device: int
    kernel: Optional[str]  # boot id of the planning machine; ``device`` is compared only there

    @classmethod
    def of(cls, status: os.stat_result) -> "FileIdentity":
        """The identity of the file ``status`` describes."""
        return cls(
            status.st_size, status.st_mtime_ns, status.st_ctime_ns, status.st_ino, status.st_dev,
            _kernel_id(),
        )  # fmt: skip

    def differences(self, status: os.stat_result) -> List[str]:
        """How the file described by ``status`` differs from this one ("size 10 -> 7", ...)."""
        found = []
        if not stat.S_ISREG(status.st_mode):
            found.append("no longer a regular file")
        pairs = [
            ("size", self.size, status.st_size),
            ("mtime_ns", self.mtime_ns, status.st_mtime_ns),
            ("ctime_ns", self.ctime_ns, status.st_ctime_ns),
            ("inode", self.inode, status.st_ino),
        ]
        if self.kernel is not None and self.kernel == _kernel_id():
            pairs.append(("device", self.device, status.st_dev))
        found.extend(f"{name} {old} -> {new}" for name, old, new in pairs if old != new)
        return found


Identity = Union[FileIdentity, RemoteIdentity]


def changed(path: Union[str, bytes], detail: str) -> FileChangedError:
    return FileChangedError(f"file changed since planning: {os.fsdecode(path)} ({detail})", path)


def pread_exactly(fd: int, path: Union[str, bytes], start: int, end: int) -> bytes:
    """Bytes ``[start, end)`` through ``fd``; a file that ends early has changed."""
    length = end - start
    if length <= 0:
        return b""
    os.posix_fadvise(fd, start, length, os.POSIX_FADV_SEQUENTIAL)
    first = os.pread(fd, length, start)
    if len(first) == length:  # the usual case: one read, no extra copy
        return first
    parts = [first]
    got = len(first)
    while got < length:
        part = os.pread(fd, length - got, start + got)
        if not part:
            raise changed(path, f"it ends at {start + got}, inside the planned range [{start}, {end})")
        parts.append(part)
        got += len(part)
    return b"".join(parts)


class RangeStream(io.RawIOBase):
    """A binary stream of ``prefix`` followed by bytes ``[start, end)`` of a local file, read in
    order through one descriptor checked against ``identity`` (as :func:`read_range` does).

    Readers such as ``pandas.read_csv`` take a large range piece by piece this way: asking the
    kernel for tens of MiB in one read costs more than the reads themselves, in fresh memory to
    fault in, and the range is never held whole. A file that ends early raises
    :class:`FileChangedError`.
    """

    def __init__(
        self,
        path: Union[str, bytes],
        start: int,
        end: int,
        identity: Optional[FileIdentity] = None,
        prefix: bytes = b"",
    ) -> None:
        super().__init__()
        self._fd = -1  # close() runs even when opening fails
        self._decompressed = None
        self._fd = open_checked(path, identity)
        from ._compressed import CompressedIdentity, DecompressedStream

        if isinstance(identity, CompressedIdentity):
            # A planned range of a compressed file: its decompressed bytes.
            try:
                self._decompressed = DecompressedStream(
                    self._fd, path, identity, start, end, prefix
                )
            except BaseException:
                self.close()
                raise
            return
        self._path = path
        self._range = (start, end)
        self._position = start
        self._prefix = prefix
        if end > start:
            os.posix_fadvise(self._fd, start, end - start, os.POSIX_FADV_SEQUENTIAL)

    def readable(self) -> bool:
        return True

    def read(self, size: Optional[int] = -1) -> bytes:
        if self._decompressed is not None:
            if size is None or size < 0:
                return b"".join(iter(lambda: self._decompressed.read(1 << 22), b""))
            return self._decompressed.read(size)
        start, end = self._range
        if size is None or size < 0:
            prefix, self._prefix = self._prefix, b""
            rest = pread_exactly(self._fd, self._path, self._position, end)
            self._position = end
            return prefix + rest
        if self._prefix:
            out, self._prefix = self._prefix[:size], self._prefix[size:]
            return out
        length = min(size, end - self._position)
        if length <= 0:
            return b""
        data = os.pread(self._fd, length, self._position)
        if not data:
            raise changed(
                self._path, f"it ends at {self._position}, inside the planned range [{start}, {end})"
            )
        self._position += len(data)
        return data

    def readinto(self, buffer: Any) -> int:
        data = self.read(len(memoryview(buffer)))
        memoryview(buffer).cast("B")[: len(data)] = data
        return len(data)

    def close(self) -> None:
        decompressed, self._decompressed = getattr(self, "_decompressed", None), None
        if decompressed is not None:
            decompressed.close()
        fd, self._fd = self._fd, -1
        if fd >= 0:
            os.close(fd)
        super().close()


def open_checked(path: Union[str, bytes], identity: Optional[FileIdentity]) -> int:
    """A descriptor of ``path``, checked against ``identity`` when one is given."""
    fd = os.open(path, OPEN_FLAGS)
    try:
        if identity is not None:
            differences = identity.differences(os.fstat(fd))
            if differences:
                raise changed(path, ", ".join(differences))
    except BaseException:
        os.close(fd)
        raise
    return fd


def read_range(
    path_or_url: Union[PathArg, str],
    start: int,
    end: int,
    identity: Optional[Identity] = None,
    *,
    storage_options: Optional[Dict[str, Any]] = None,
    compression: Optional[str] = "infer",
    index: Any = None,
    checkpoint: Optional[bytes] = None,
) -> bytes:
    """Reads bytes ``[start, end)`` of a file (positional reads) or of a URL (one range read
    through fsspec; ``storage_options`` go to its file system). ``end < start`` is a
    ``ValueError``.

    Without ``identity`` this reads what is there, like ``os.pread``: fewer bytes where the
    file ends before ``end``. With ``identity`` (taken when the ranges were planned, see
    ``tavrik.dask``), the file is first checked against it, and :class:`FileChangedError` is
    raised if it differs or if the data ends before ``end``: the file changed after the ranges
    were planned, and reading on would give records cut in the wrong places or lose some.

    Only regular files are read: a FIFO, socket, device, directory or procfs/sysfs file is
    refused at once, as :func:`tavrik.plan` refuses it (the same exception and reason, after
    "input check failed: "); every OS error carries the path as ``filename``.

    Of a compressed local file (see :func:`tavrik.plan`; ``compression`` as there, ``None``
    for the file's own bytes), ``start`` and ``end`` are decompressed offsets and exactly those
    decompressed bytes come back, decompressed from the nearest start point before ``start``:
    from ``checkpoint`` (bytes a planner took from the index, so that no index file is needed
    here), else from the index (``index`` as for :func:`tavrik.plan`). A range past the end of
    the data, or data that does not decode, raises :class:`CompressedDataError`. With an
    ``identity`` from a plan of the file's own bytes, its own bytes are read.
    """
    start = check_size("start", start)
    end = check_size("end", end)
    if end < start:
        raise ValueError(f"end must be >= start, got start={start}, end={end}")
    if is_url(path_or_url):
        from ._compressed import CompressedIdentity

        planned_compressed = isinstance(identity, CompressedIdentity)
        if compression is not None and (identity is None or planned_compressed):
            from ._compressed_remote import read_remote_decompressed

            data = read_remote_decompressed(
                path_or_url,  # type: ignore[arg-type]
                start, end, identity, storage_options, compression, index,
            )  # fmt: skip
            if data is not None:
                return data
        if identity is not None and not isinstance(identity, RemoteIdentity):
            raise TypeError("a URL's identity is a RemoteIdentity")
        return read_remote(path_or_url, start, end, identity, storage_options)  # type: ignore[arg-type]
    path = local_path(path_or_url)
    try:
        fd = open_checked(path, identity)  # type: ignore[arg-type]
    except FileChangedError:
        raise
    except OSError:
        _refuse(path)  # the planner's words for why, when it has them
        raise
    try:
        from ._compressed import CompressedIdentity, read_identified

        if isinstance(identity, CompressedIdentity):
            return read_identified(fd, path, identity, start, end)
        # A range planned with a FileIdentity is one of the file's own bytes.
        if compression is not None and identity is None:
            from ._compressed import FORMAT_NONE, check_compression, index_for, read_with_checkpoint
            from ._compressed import resolve_format
            from ._library import get_library

            check_compression(compression)
            fmt = (
                resolve_format(get_library(), fd, path, compression)
                if stat.S_ISREG(os.fstat(fd).st_mode)
                else FORMAT_NONE
            )  # fmt: skip
            if fmt != FORMAT_NONE:
                if checkpoint is not None:
                    return read_with_checkpoint(fd, path, checkpoint, start, end)
                return index_for(fd, path, fmt, index).read(fd, start, end)
        # The library tells regular files from the rest (procfs and sysfs files look regular
        # to stat), without reading.
        _refuse(fd, path)
        if identity is None:
            return _pread_available(fd, start, end)
        return pread_exactly(fd, path, start, end)
    finally:
        os.close(fd)


def _refuse(source: Union[int, str, bytes], filename: Union[str, bytes, None] = None) -> None:
    """Raises the library's refusal of ``source`` (a path, or a descriptor of ``filename``) when
    it is not a readable regular file, in planning's words; reads none of its data."""
    library = get_library()
    if library.tavrik_check_input is None:  # a library older than 1.10: planning refuses it
        from ._plan import plan, plan_descriptor
        from ._rule import lines

        if isinstance(source, int):
            plan_descriptor(source, 1, lines(), filename=filename)
        else:
            plan(source, 1)
        return
    if isinstance(source, int):
        checked = Input(struct_size=ctypes.sizeof(Input), kind=INPUT_FD, source_mode=2, fd=source)
    else:
        filename = os.fspath(source)
        checked = Input(struct_size=ctypes.sizeof(Input), kind=INPUT_PATH, source_mode=2,
                        path=encode_path(source), fd=-1)  # fmt: skip
    if library.tavrik_check_input(ctypes.byref(checked), None) != 0:
        raise library.error(filename, call="tavrik_check_input")


def _pread_available(fd: int, start: int, end: int) -> bytes:
    parts: List[bytes] = []
    position = start
    while position < end:
        part = os.pread(fd, end - position, position)
        if not part:
            break
        parts.append(part)
        position += len(part)
    return parts[0] if len(parts) == 1 else b"".join(parts)
