"""The bag partitions, computed on the workers: records or blocks of the pieces a task
carries."""

from __future__ import annotations

import io
from typing import List, Optional, Tuple

from .._read import Dialect, split_csv_records, split_records
from ._pieces import Piece, piece_bytes

__all__ = ["text_partition", "records_partition", "blocks_partition"]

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


def text_partition(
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


def records_partition(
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


def blocks_partition(pieces: Tuple[Piece, ...]) -> List[bytes]:
    return [piece_bytes(piece) for piece in pieces]

