"""What a task carries to a worker (a :class:`Piece`: one planned range of one file) and how
the worker reads its bytes, decompressing a compressed file read whole."""

from __future__ import annotations

import bz2
import gzip
import lzma
import os
from typing import Any, Dict, NamedTuple, Optional

from .._read import Identity, open_checked, read_range
from .._remote import is_url

__all__ = ["Piece", "WHOLE", "StorageOptions", "compression_of", "piece_bytes"]

StorageOptions = Optional[Dict[str, Any]]

# File name endings of the compressions that "infer" recognises.
_COMPRESSIONS = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zst": "zstd", ".zip": "zip"}
_STDLIB_DECOMPRESSORS = {
    "gzip": lambda raw, mode: gzip.GzipFile(fileobj=raw, mode=mode),
    "bz2": bz2.BZ2File,
    "xz": lzma.LZMAFile,
    "lzma": lzma.LZMAFile,
}
WHOLE = -1  # a piece's end when it is the whole (decompressed) file


class Piece(NamedTuple):
    """One planned range of one file, as a task carries it to a worker."""

    path: str  # absolute path or URL
    start: int
    end: int  # exclusive; -1 for a compressed file read whole
    identity: Identity
    compression: Optional[str] = None
    storage_options: StorageOptions = None
    header: Optional[bytes] = None  # the file's first record, for pieces that start later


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
    if piece.end != WHOLE:
        return read_range(
            piece.path, piece.start, piece.end, piece.identity,
            storage_options=piece.storage_options,
        )  # fmt: skip
    if is_url(piece.path):
        from .._remote import check_unchanged, filesystem

        fs, inner = filesystem(piece.path, piece.storage_options)
        check_unchanged(fs, inner, piece.path, piece.identity, during=False)  # type: ignore[arg-type]
        with fs.open(inner, "rb") as raw:
            return _decompressed(raw, piece.compression)  # type: ignore[arg-type]
    fd = open_checked(piece.path, piece.identity)  # type: ignore[arg-type]
    with os.fdopen(fd, "rb") as raw:
        return _decompressed(raw, piece.compression)  # type: ignore[arg-type]



def compression_of(path: str, compression: Optional[str]) -> Optional[str]:
    """The compression of ``path``: ``compression`` itself, or for ``"infer"`` the one its
    name ends with, or for a local file whose name says nothing the one its first bytes show
    (``None`` for none): a gzip file named ``.log`` is not read as text."""
    if compression == "infer":
        by_name = _COMPRESSIONS.get(os.path.splitext(path)[1].lower())
        if by_name is not None or is_url(path):
            return by_name
        from ._compressed_pieces import compression_by_magic

        return compression_by_magic(path)
    return compression
