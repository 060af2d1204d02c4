"""Dask bags and data frames over record-aligned ranges of files, local or behind URLs.

Every file is planned once, on the client: a local file through one descriptor with
:func:`tavrik.plan` (its identity, i.e. size, modification time, inode and device, from the same
descriptor), a URL by range reads around each cut point (its identity is its size and what the
store reports that changes on a rewrite: ETag, modification time...). The task graph then
carries only the path or URL, the identity and ``(start, end)`` per partition: each worker
checks that the file is still the one that was planned and reads its own range, with
``os.pread`` or one range request. Workers on other machines need local files at the same path
through a shared file system; a copy is another file (its inode differs) and is refused. Workers
split their ranges into records with the tavrik library, which they load as the client does
(from inside the installed package, or ``TAVRIK_LIBRARY``).

A file that is replaced, rewritten or shortened after planning makes the worker that finds it
raise :class:`tavrik.FileChangedError` ("file changed since planning: PATH (...)") instead of
returning records cut in the wrong places.

Compressed files (``.gz``, ``.bz2``, ``.xz``, ``.zst``, ``.zip``) cannot be cut: each is read
whole as one partition, decompressed on the worker.

    >>> import tavrik.dask
    >>> lines = tavrik.dask.read_text("/data/logs/*.log", blocksize="64MiB")
    >>> records = tavrik.dask.read_records("https://example.org/big.log", npartitions=64)
    >>> frame = tavrik.dask.read_csv("/data/export-*.csv")   # quoted newlines stay in their field
"""

try:
    import dask.bag as _bag  # every module of this package needs it
except ImportError as err:  # pragma: no cover - depends on what is installed
    raise ImportError(
        "tavrik.dask needs dask and distributed (read_csv also pandas): on Debian install "
        "python3-dask python3-distributed python3-pandas, or pip install dask[bag] distributed "
        f"pandas into your environment ({err})"
    ) from err

del _bag

from .._read import FileIdentity, read_range
from .._remote import RemoteIdentity
from .._rule import Rule, split_records
from ._bags import read_blocks, read_records, read_text
from ._csv import read_csv
from ._pieces import Piece
from ._planning import NoFilesError, plan_pieces

__all__ = [
    "FileIdentity",
    "NoFilesError",
    "Piece",
    "RemoteIdentity",
    "Rule",
    "plan_pieces",
    "read_blocks",
    "read_csv",
    "read_range",
    "read_records",
    "read_text",
    "split_records",
]


def __dir__():
    return __all__
