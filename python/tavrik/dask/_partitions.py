"""The bag partitions, computed on the workers: records or blocks of the pieces a task
carries."""

from __future__ import annotations

import codecs
import io
from typing import Any, List, Optional, Tuple

from .._rule import Rule, record_ends, split_records
from ._pieces import Piece, piece_bytes

__all__ = ["text_partition", "records_partition", "blocks_partition"]


def _text_records(data: bytes, rule: Rule, encoding: str, errors: str) -> List[str]:
    # Records keep their delimiter, as dask.bag.read_text's lines do. The block is decoded at
    # once; where every byte is one character (ASCII text) it is cut at the same offsets.
    ends = record_ends(data, rule)
    if not ends or ends[-1] != len(data):
        ends.append(len(data))
    starts = [0, *ends[:-1]]
    text = data.decode(encoding, errors)
    source = text if len(text) == len(data) else None
    if source is None:
        return [data[s:e].decode(encoding, errors) for s, e in zip(starts, ends) if e > s]
    return [source[s:e] for s, e in zip(starts, ends) if e > s]


def _split_text(text: str, how: Tuple[str, Optional[str]]) -> List[str]:
    kind, value = how
    if kind == "io":  # text-mode newlines, as open() reads them: Dask's lines
        if value in (None, "") and "\r" not in text:
            # Without "\r", text mode ends lines at "\n" alone. str.splitlines does that about
            # 2.5 times faster, where it finds none of its other line breaks (\v, \f, \x1c to
            # \x1e, \x85, \u2028, \u2029): exactly as many lines as newlines.
            lines = text.splitlines(keepends=True)
            if len(lines) == text.count("\n") + (0 if text.endswith("\n") or not text else 1):
                return lines
        return list(io.StringIO(text, newline=value))
    assert value is not None
    parts = text.split(value)
    tail = parts.pop()
    return [part + value for part in parts] + ([tail] if tail else [])


def text_partition(
    pieces: Tuple[Piece, ...],
    rule: Rule,
    encoding: Optional[str],
    errors: str,
    include_path: bool,
    header: bool,
    text_split: Optional[Tuple[str, Optional[str]]] = None,
    fetched: Optional[Tuple[bytes, ...]] = None,
) -> list:
    """The text records of the pieces, read from their files or given as ``fetched``."""
    out: list = []
    for i, piece in enumerate(pieces):
        data = piece_bytes(piece) if fetched is None else fetched[i]
        starts_file = piece.start == 0 or (header and piece.header is not None)
        if header and piece.header is not None:
            data = piece.header + data
        codec = encoding
        if codec is not None and codecs.lookup(codec).name == "utf-8-sig":
            # The byte order mark is at the start of the file only.
            if starts_file and data.startswith(codecs.BOM_UTF8):
                data = data[len(codecs.BOM_UTF8) :]
            codec = "utf-8"
        if codec is None:
            records: list = split_records(data, rule, keep_delimiter=True)
        elif text_split is not None:
            records = _split_text(data.decode(codec, errors), text_split)
        else:
            records = _text_records(data, rule, codec, errors)
        if include_path:
            records = [(record, piece.path) for record in records]
        out.extend(records)
    return out


def records_partition(pieces: Tuple[Piece, ...], rule: Rule, keep_delimiter: bool) -> list:
    out: List[bytes] = []
    for piece in pieces:
        out.extend(split_records(piece_bytes(piece), rule, keep_delimiter))
    return out


def blocks_partition(pieces: Tuple[Piece, ...]) -> List[bytes]:
    return [piece_bytes(piece) for piece in pieces]


def text_of_fetched(*options_and_fetched: Any) -> list:
    """:func:`text_partition` of one piece whose bytes were fetched already: ``(piece, data)``
    after ``text_partition``'s options."""
    *options, (piece, data) = options_and_fetched
    if not data:  # no record ends in its block: no records, not even the header
        return []
    return text_partition((piece,), *options, fetched=(data,))
