"""Cut large files into record-aligned pieces with the tavrik library.

>>> import tavrik
>>> with tavrik.open("data.csv") as f:
...     for view in f.partitions(4):
...         process(view)             # a read-only memoryview into the mapping
>>> tavrik.plan("data.csv", 4)         # [(0, 5012), (5012, 10040), ...]

:func:`plan` works from a path and keeps nothing open, which makes it the planner for
distributed work: ``tavrik.dask`` (imported on demand) builds Dask bags from its ranges.

The shared library is found on first use (see :func:`load_library`).
"""

from ._errors import LibraryError, TavrikError, TavrikOSError
from ._file import Chunks, File, open
from ._library import Library, get_library, load_library
from ._plan import plan

__version__ = "1.5.0"

__all__ = [
    "Chunks",
    "File",
    "Library",
    "LibraryError",
    "TavrikError",
    "TavrikOSError",
    "__version__",
    "get_library",
    "load_library",
    "open",
    "plan",
]
