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
