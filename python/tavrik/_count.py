"""Counting records, as the tool's ``count`` does: of a file's bytes, or of the decompressed
records of a compressed file."""

from __future__ import annotations

import ctypes
import os
from typing import Any, Dict, Optional, Union

from ._args import PathArg
from ._compressed import _OPEN_FLAGS, IndexArg, _fd_input, index_for, open_compressed
from ._library import get_library
from ._errors import TavrikError, TavrikValueError
from ._remote import is_url, local_path
from ._rule import Rule, rule_of

__all__ = ["count"]


def count(
    path: Union[PathArg, int],
    delimiter: bytes = b"\n",
    *,
    quote: Optional[bytes] = None,
    separator: bytes = b",",
    escapechar: Optional[bytes] = None,
    doublequote: bool = True,
    threads: int = 0,
    compression: Optional[str] = "infer",
    index: IndexArg = None,
    rule: Optional[Rule] = None,
    storage_options: Optional[Dict[str, Any]] = None,
) -> int:
    """The number of records of the file (a path or an open descriptor): its record ends, plus
    one when bytes follow the last (a last line without its newline), as ``tavrik count`` and a
    CSV reader count them. The rule is :func:`tavrik.plan`'s (``delimiter``, or ``quote`` and
    the CSV dialect), and so are ``compression`` and ``index``: a compressed file is counted
    by its decompressed records (in parallel from its index, by up to ``threads`` threads).
    ``rule`` (a :class:`tavrik.Rule`) gives the rule at once, in place of its keywords; a URL
    is counted when it is compressed (by range requests), with ``storage_options``."""
    rule = rule_of(rule, delimiter, quote, separator, escapechar, doublequote, threads)
    if isinstance(path, str) and is_url(path):
        from ._compressed_remote import open_remote_compressed, remote_index

        remote = open_remote_compressed(path, compression, storage_options)
        if remote is None:
            raise TavrikValueError(f"{path}: tavrik.count reads local files and compressed URLs")
        try:
            return remote_index(remote, index).count(remote.source, rule)
        except TavrikError as err:
            raise remote.raised(err) from None
    target: Any = path if isinstance(path, int) else local_path(path)
    held = open_compressed(target, compression)
    if held is not None:
        with held:
            return index_for(held.fd, held.filename, held.format, index, rule.threads).count(
                held.fd, rule
            )
    library = get_library()
    fd = os.dup(target) if isinstance(target, int) else os.open(target, _OPEN_FLAGS)
    filename: Any = None if isinstance(target, int) else target
    try:
        source = _fd_input(fd)
        out = ctypes.c_uint64(0)
        if library.tavrik_count_records(ctypes.byref(source), rule.ref(), ctypes.byref(out)) != 0:
            raise library.error(filename, call="tavrik_count_records")
        return int(out.value)
    finally:
        os.close(fd)
