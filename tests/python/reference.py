"""Slow, obviously correct cuts to compare the library against."""


def chunk_ranges(data: bytes, target: int, delimiter: bytes):
    # A chunk's end is searched for from start + target: a delimiter ending before that point,
    # or straddling it, never ends the chunk.
    ranges, start, size = [], 0, len(data)
    while start < size:
        found = data.find(delimiter, start + target)
        end = size if found < 0 else found + len(delimiter)
        ranges.append((start, end))
        start = end
    return ranges


def partition_ranges(data: bytes, n: int, delimiter: bytes):
    # Target i * size / n moves forward to the end of the first delimiter ending at or after
    # it; targets inside an earlier partition are skipped, and a target with no delimiter
    # after it closes the list.
    size = len(data)
    if size == 0:
        return []
    n = min(n, size)
    m = len(delimiter)
    cuts, prev = [], 0
    for i in range(1, n):
        target = i * size // n
        if target <= prev:
            continue
        if target >= m and data[target - m : target] == delimiter:
            cut = target
        else:
            found = data.find(delimiter, target)
            if found < 0:
                break
            cut = found + m
        cuts.append(cut)
        prev = cut
    bounds = [0] + [c for c in cuts if c < size] + [size]
    return list(zip(bounds, bounds[1:]))


def fixed_ranges(size: int, chunk_size: int):
    return [(s, min(s + chunk_size, size)) for s in range(0, size, chunk_size)]
