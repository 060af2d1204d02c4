"""Cut large files into record-aligned pieces with the tavrik library.

>>> import tavrik
>>> with tavrik.open("data.csv") as f:
...     for view in f.partitions(4):
...         process(view)             # a read-only memoryview into the mapping
>>> tavrik.plan("data.csv", 4)         # [(0, 5012), (5012, 10040), ...]
>>> tavrik.plan("https://example.org/big.log", 64)   # by range reads around each cut
>>> tavrik.read_range("data.csv", 0, 5012)
>>> tavrik.plan("export.csv", 8, quote=b'"')   # CSV whose quoted fields hold newlines
>>> tavrik.plan("big.log.gz", 8)      # decompressed ranges; read_range gives their bytes
>>> tavrik.count("big.log.gz")        # the records, as `tavrik count` counts them
>>> csv = tavrik.Rule(quote=b'"', escapechar=b"\\")   # a rule made once, checked once
>>> tavrik.plan("export.csv", 8, rule=csv)

:func:`plan` works from a path, an open descriptor or a URL (through fsspec, imported only
then) and keeps nothing open, which makes it the planner for distributed work: ``tavrik.dask``
(imported on demand) builds Dask bags and data frames from its ranges. :func:`plan_reader`
plans data that a function of yours reads.

Views from :func:`open` point into a mapping of the file: if another process truncates the file
while they are in use, touching a lost page raises ``SIGBUS`` and kills the interpreter. For
files that others may shorten, plan with ``mode="pread"`` and read ranges with ``os.pread``.

The shared library is found on first use (see :func:`load_library`).
"""

from ._count import count
from ._errors import (
    CompressedDataError,
    FileChangedError,
    LibraryError,
    StaleIndexError,
    TavrikError,
    TavrikOSError,
    TavrikValueError,
    UnsupportedFormatError,
    UnterminatedQuoteError,
)
from ._file import Chunks, File, open
from ._library import Library, get_library, load_library
from ._plan import plan, plan_reader
from ._read import read_range
from ._rule import Rule

__version__ = "1.11.0"

__all__ = [
    "Chunks",
    "CompressedDataError",
    "File",
    "FileChangedError",
    "Library",
    "LibraryError",
    "StaleIndexError",
    "TavrikError",
    "TavrikOSError",
    "TavrikValueError",
    "UnsupportedFormatError",
    "UnterminatedQuoteError",
    "__version__",
    "count",
    "get_library",
    "load_library",
    "open",
    "plan",
    "plan_reader",
    "read_range",
    "Rule",
]
