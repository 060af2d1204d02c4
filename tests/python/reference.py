"""Slow, obviously correct cuts to compare the library against.

Records are those of one left-to-right reading of the whole data: find the delimiter from 0,
then from the end of each occurrence found. Cuts fall only on the ends of those occurrences,
which for a delimiter that can overlap itself ("\\n\\n", "aba") is fewer than every match.
"""

from bisect import bisect_left


def record_ends(data: bytes, delimiter: bytes):
    """Ends of the delimiter occurrences of a left-to-right reading, in order."""
    ends, m = [], len(delimiter)
    found = data.find(delimiter)
    while found >= 0:
        ends.append(found + m)
        found = data.find(delimiter, found + m)
    return ends


def _first_from(ends, m: int, position: int):
    # End of the first occurrence that begins at or after position, or None.
    i = bisect_left(ends, position + m)
    return ends[i] if i < len(ends) else None


def chunk_ranges(data: bytes, target: int, delimiter: bytes):
    # A chunk's end is searched for from start + target: a delimiter ending before that point,
    # or straddling it, never ends the chunk.
    ends, m = record_ends(data, delimiter), len(delimiter)
    ranges, start, size = [], 0, len(data)
    while start < size:
        end = _first_from(ends, m, start + target)
        end = size if end is None else end
        ranges.append((start, end))
        start = end
    return ranges


def partition_ranges(data: bytes, n: int, delimiter: bytes):
    # Target i * size / n stays when an occurrence ends exactly there, or else moves to the end
    # of the first occurrence beginning at or after it; targets inside an earlier partition are
    # skipped, and a target with no delimiter after it closes the list.
    size = len(data)
    if size == 0:
        return []
    n = min(n, size)
    ends, m = record_ends(data, delimiter), len(delimiter)
    exact = set(ends)
    cuts, prev = [], 0
    for i in range(1, n):
        target = i * size // n
        if target <= prev:
            continue
        cut = target if target in exact else _first_from(ends, m, target)
        if cut is None:
            break
        cuts.append(cut)
        prev = cut
    bounds = [0] + [c for c in cuts if c < size] + [size]
    return list(zip(bounds, bounds[1:]))


def fixed_ranges(size: int, chunk_size: int):
    return [(s, min(s + chunk_size, size)) for s in range(0, size, chunk_size)]


def csv_records(data: bytes, quote: bytes = b'"', separator: bytes = b",", **dialect):
    """Ends of the records Python's csv module reads from data (as from a file opened with
    newline=''), and whether the data ends inside a quoted field.

    The ends come from feeding the reader one line at a time: each row it returns ends where
    the lines it has taken so far end. In its default dialect the reader accepts a quoted field
    that never closes and reads it to the end; a sentinel line tells that case apart: it lands
    inside that field, newline and all, where otherwise its newline would end a record."""
    import csv
    import io

    text = data.decode("latin-1")  # one character per byte: offsets stay byte offsets
    sentinel = "\x02\n"
    assert sentinel[0] not in text
    lines = io.StringIO(text, newline="").readlines() + [sentinel]
    consumed = [0]

    def feed():
        for line in lines:
            consumed[0] += len(line)
            yield line

    # Further csv dialect options (escapechar, doublequote) as bytes or values.
    options = {k: v.decode("latin-1") if isinstance(v, bytes) else v for k, v in dialect.items()}
    reader = csv.reader(feed(), quotechar=quote.decode("latin-1"),
                        delimiter=separator.decode("latin-1"), **options)  # fmt: skip
    rows = [(row, consumed[0]) for row in reader]
    unterminated = bool(rows[-1][0]) and rows[-1][0][-1].endswith(sentinel)
    ends = [min(end, len(data)) for _row, end in rows]
    # The sentinel's own record (or the sentinel glued to an unfinished last record) is no end.
    return sorted(set(ends) - {0}) if ends else [], unterminated

def csv_chunk_ranges(data: bytes, target: int, ends):
    # A chunk ends at the first record end whose last newline byte (the "\n" of "\r\n") lies
    # at or after start + target, as for the byte delimiter b"\n".
    ranges, start = [], 0
    while start < len(data):
        end = next((e for e in ends if e - 1 >= start + target), len(data))
        ranges.append((start, end))
        start = end
    return ranges


def csv_partition_ranges(data: bytes, n: int, ends):
    # Target i * size / n stays where a record ends, or else moves to the end of the record it
    # falls in (also from the middle of a \r\n).
    size = len(data)
    if size == 0:
        return []
    n = min(n, size)
    cuts, prev = [], 0
    for i in range(1, n):
        target = i * size // n
        if target <= prev:
            continue
        cut = ends[bisect_left(ends, target)] if ends and ends[-1] >= target else size
        cuts.append(cut)
        prev = cut
    bounds = [0] + sorted({c for c in cuts if c < size}) + [size]
    return list(zip(bounds, bounds[1:]))
