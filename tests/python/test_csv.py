"""Quote-aware cuts of CSV data: every entry point against the records Python's csv module reads,
and data that ends inside quotes."""

import os
import random

import fsspec
import pytest
from reference import csv_chunk_ranges, csv_partition_ranges, csv_records

import tavrik
from tavrik._rule import RecordEnds, Rule, record_ends, split_records

Q = b'"'
CSV = Rule(quote=Q)

CASES = {
    "quoted newline": b'id,text\n1,"two\nlines"\n2,plain\n3,"x\n\ny"\n',
    "doubled quotes": b'a,"say ""hi""\nthen ""bye"""\nb,"""\n"""\n"""",""\n',
    "crlf": b'a,b\r\n"c\r\nd",e\r\nf,"g\r\n"\r\n\r\nh,i\r\n',
    "lone cr": b'a\rb,"c\rd"\r"e\n"\rf',
    "empty fields": b',,\n"",""\n,"\n",\n\n,\n""\n',
    "quote inside a field": b'5"3,x\n6"\n7,"a\nb"\nc"d"\n"e"f"g\nh',
    "quote after a closing quote": b'"a"b"c\n"d"""e\nf\n"g"""\nh\n',
    "no final newline": b'x,"y\nz"\nlast,"fi\nnal"',
    "separator right after a quote": b'"a",",",""","\n",\n",b\n',
    "long quoted run": b'"' + b"\n" * 300 + b'""' * 50 + b'"\n' + b"tail\n" * 40,
}


def every_end_of(ranges):
    return [end for _start, end in ranges]


@pytest.fixture(params=sorted(CASES))
def case(request, write_file):
    data = CASES[request.param]
    ends, unterminated = csv_records(data)
    assert not unterminated and ends[-1] == len(data)
    return write_file(data, "case.csv"), data, ends


def test_plan_cuts_at_every_record_end_in_every_mode(case):
    path, data, ends = case
    # One target per byte: every record end becomes a cut.
    many = len(data)
    for mode in ("mmap", "windowed", "pread"):
        assert every_end_of(tavrik.plan(path, many, mode=mode, quote=Q)) == ends, mode
    fd = os.open(path, os.O_RDONLY)
    try:
        assert every_end_of(tavrik.plan(fd, many, quote=Q)) == ends
    finally:
        os.close(fd)
    read = lambda offset, length: data[offset : offset + length]  # noqa: E731
    assert every_end_of(tavrik.plan_reader(read, len(data), many, quote=Q)) == ends
    for n in (2, 3, 5, 8):
        expected = csv_partition_ranges(data, n, ends)
        assert tavrik.plan(path, n, quote=Q, mode="mmap") == expected, n
        assert tavrik.plan_reader(read, len(data), n, quote=Q) == expected, n


def test_file_chunks_and_partitions(case):
    path, data, ends = case
    with tavrik.open(path) as f:
        for target in (1, 2, 5, 13, 40):
            chunks = f.chunks(target, quote=Q)
            assert chunks.ranges() == csv_chunk_ranges(data, target, ends), target
            assert b"".join(chunks) == data
        for n in (1, 2, 4, 7, len(data)):
            assert f.partitions(n, quote=Q).ranges() == csv_partition_ranges(data, n, ends), n


@pytest.mark.parametrize("piece", [1, 2, 3, 7, 1 << 20])
def test_streamed_record_ends_and_records(case, piece):
    # What Dask workers split their blocks with and header detection reads, piece by piece.
    _path, data, ends = case
    reading = RecordEnds(CSV)
    got = [end for at in range(0, len(data), piece) for end in reading.feed(data[at : at + piece])]
    last = reading.finish()
    got += [last] if last is not None else []
    # A last record without a line end is no record end to the reading; it ends the data.
    assert got + ([len(data)] if got[-1:] != [len(data)] else []) == ends
    assert record_ends(data, CSV) == ends
    records = split_records(data, CSV, keep_delimiter=True)
    assert b"".join(records) == data and len(records) == len(ends)
    # Without keep_delimiter each record loses exactly its line end.
    for bare, kept in zip(split_records(data, CSV), records):
        assert kept.startswith(bare) and kept[len(bare) :] in (b"\n", b"\r", b"\r\n", b"")
    assert records[-1] == data[ends[-2] if len(ends) > 1 else 0 :]


@pytest.mark.parametrize("shift", range(-4, 5))
@pytest.mark.parametrize("newline", [b"\n", b"\r\n"], ids=["lf", "crlf"])
def test_a_quoted_newline_at_every_offset_around_the_target(write_file, shift, newline):
    # Two partitions of 200 bytes: the target is 100. A quoted field holds a newline at
    # 100 + shift; the record around it ends well after.
    head = b"h\n" * 40  # 80 bytes of one-letter records
    field = b'"' + b"q" * (100 + shift - len(head) - 3) + newline + b'more"'
    data = head + b"a," + field + b"\n"
    data += b"z" * (199 - len(data)) + b"\n"
    assert len(data) == 200 and data.index(newline, len(head)) == 100 + shift
    path = write_file(data)
    ends, _ = csv_records(data)
    record_end = len(head) + len(b"a,") + len(field) + 1
    assert record_end in ends
    for mode in ("mmap", "windowed", "pread"):
        assert tavrik.plan(path, 2, mode=mode, quote=Q) == [(0, record_end), (record_end, 200)]
    with tavrik.open(path) as f:
        assert f.chunks(100, quote=Q).ranges() == csv_chunk_ranges(data, 100, ends)
        assert f.chunks(100, quote=Q).ranges()[0] == (0, record_end)
    if shift >= 0:  # without quote awareness the cut falls inside the field
        assert tavrik.plan(path, 2)[0][1] == 100 + shift + len(newline)


def test_random_data_against_the_csv_module():
    rng = random.Random(14)
    alphabet = [b'"', b'"', b'""', b",", b"\n", b"\r", b"\r\n", b"a", b"5", b" "]
    checked = 0
    for _ in range(400):
        data = b"".join(rng.choices(alphabet, k=rng.randrange(1, 50)))
        ends, unterminated = csv_records(data)
        read = lambda offset, length: data[offset : offset + length]  # noqa: E731
        if unterminated:
            with pytest.raises(tavrik.UnterminatedQuoteError) as library:
                tavrik.plan_reader(read, len(data), 3, quote=Q)
            with pytest.raises(tavrik.UnterminatedQuoteError) as streamed:
                record_ends(data, CSV)
            assert library.value.offset == streamed.value.offset
            assert data[streamed.value.offset] == ord('"')
            continue
        checked += 1
        assert every_end_of(tavrik.plan_reader(read, len(data), len(data), quote=Q)) == ends, data
        assert record_ends(data, CSV) == ends, data
        # Read as the start of longer data: only ends whose newline can no longer change.
        cut = rng.randrange(len(data) + 1)
        settled = [e for e in ends if e < cut or (e == cut and data[e - 1] == ord("\n"))]
        assert record_ends(data[:cut], CSV, final=False) == settled, (data, cut)
    assert checked > 150


UNTERMINATED = [
    (b'a,"b\nc', 2),
    (b'"x""', 0),
    (b'a\n"', 2),
    (b'x,y\r\n1,"2""\r\n3\r\n', 7),
    (b'"ok"\n5"3,"never\n' + b"padding\n" * 5000, 9),
    (b'a;\'b\n', 2),  # a custom quote and separator
]


@pytest.mark.parametrize("data,offset", UNTERMINATED)
def test_data_ending_inside_quotes_names_the_opening_quote(write_file, data, offset):
    path = write_file(data)
    dialect = {"quote": b"'", "separator": b";"} if b"'" in data else {"quote": Q}
    expected = f"unterminated quoted field: the quote at offset {offset} never closes"
    calls = {
        "plan mmap": lambda: tavrik.plan(path, 3, mode="mmap", **dialect),
        "plan windowed": lambda: tavrik.plan(path, 3, mode="windowed", **dialect),
        "plan pread": lambda: tavrik.plan(path, 3, mode="pread", **dialect),
        "plan reader": lambda: tavrik.plan_reader(
            lambda at, n: data[at : at + n], len(data), 3, **dialect
        ),
        "chunks": lambda: tavrik.open(path).chunks(1000, **dialect),
        "partitions": lambda: tavrik.open(path).partitions(1, **dialect),
    }
    for name, call in calls.items():
        with pytest.raises(tavrik.UnterminatedQuoteError, match=expected) as caught:
            call()
        assert caught.value.offset == offset, name
        assert isinstance(caught.value, ValueError) and isinstance(caught.value, tavrik.TavrikError)
    with pytest.raises(tavrik.UnterminatedQuoteError, match=expected):
        record_ends(data, Rule(**dialect))
    # pandas refuses the same data.
    import pandas

    options = {"quotechar": "'", "sep": ";"} if b"'" in data else {}
    with pytest.raises(pandas.errors.ParserError, match="EOF inside string"):
        pandas.read_csv(path, header=None, **options)


def test_urls_are_planned_like_the_local_file(write_file):
    data = b"".join(CASES[name] for name in sorted(CASES)) * 50
    path = write_file(data)
    url = "memory://tavrik-test/quoted.csv"
    with fsspec.open(url, "wb") as out:
        out.write(data)
    for n in (1, 4, 33):
        assert tavrik.plan(url, n, quote=Q) == tavrik.plan(path, n, quote=Q)
    with fsspec.open("memory://tavrik-test/open.csv", "wb") as out:
        out.write(b'a\n"b\n')
    with pytest.raises(tavrik.UnterminatedQuoteError, match="offset 2 never closes"):
        tavrik.plan("memory://tavrik-test/open.csv", 2, quote=Q)


def test_other_quote_and_separator(write_file):
    data = b"a;'b\nc';'d;''e'\n'f''\n';g\n"
    path = write_file(data)
    ends, _ = csv_records(data, b"'", b";")
    assert ends == [data.index(b"e'\n") + 3, len(data)]
    assert every_end_of(tavrik.plan(path, len(data), quote=b"'", separator=b";")) == ends
    # A separator that is not the file's changes which quotes open a field.
    assert every_end_of(tavrik.plan(path, len(data), quote=b"'")) == csv_records(data, b"'")[0]


@pytest.mark.parametrize(
    "kwargs,error,text",
    [
        ({"quote": '"'}, TypeError, "one byte, not str"),
        ({"quote": b'""'}, ValueError, "exactly one byte"),
        ({"quote": b"\n"}, ValueError, "quote must not be a newline"),
        ({"quote": Q, "separator": b"\r"}, ValueError, "separator must not be a newline"),
        ({"quote": b",", "separator": b","}, ValueError, "quote and separator must differ"),
        ({"quote": Q, "delimiter": b";"}, ValueError, "cannot be combined"),
    ],
)
def test_dialect_arguments(write_file, kwargs, error, text):
    path = write_file(b"a\n")
    with pytest.raises(error, match=text):
        tavrik.plan(path, 2, **kwargs)
    with pytest.raises(error, match=text), tavrik.open(path) as f:
        f.partitions(2, **kwargs)


DIALECTS = {
    # An escaped quote or newline does not open, close or end anything.
    "escapechar": (
        {"escapechar": b"\\"},
        b'a,b\\\nc,d\n"e\\"\nf",g\n\\"h,i\n"j\\\\",k\n\\\\\nl\n',
    ),
    # Each quote closes the field: "x""\n starts a new quoted field after the closing quote.
    "no doublequote": ({"doublequote": False}, b'a,"x""\ny"\n"p""q"\nr,s\n"t\nu"\n'),
    "both": ({"escapechar": b"\\", "doublequote": False}, b'"a\\"\nb"\n"c""\nd\n"e\\\n"\nf\n'),
}


@pytest.mark.parametrize("name", sorted(DIALECTS))
def test_dialect_options_reach_the_library_in_every_entry_point(write_file, name):
    dialect, data = DIALECTS[name]
    ends, unterminated = csv_records(data, **dialect)
    assert not unterminated and ends != csv_records(data)[0]  # the options change the cuts
    path = write_file(data, "dialect.csv")
    many = len(data)
    for threads in (0, 1, 2):
        got = every_end_of(tavrik.plan(path, many, quote=Q, threads=threads, **dialect))
        assert got == ends, threads
    read = lambda offset, length: data[offset : offset + length]  # noqa: E731
    assert every_end_of(tavrik.plan_reader(read, len(data), many, quote=Q, **dialect)) == ends
    with tavrik.open(path) as f:
        assert every_end_of(f.partitions(many, quote=Q, **dialect).ranges()) == ends
        assert every_end_of(f.chunks(1, quote=Q, **dialect).ranges()) == ends
        records = [bytes(r) for r in f.records(quote=Q, keep_delimiter=True, **dialect)]
    assert [len(b"".join(records[: i + 1])) for i in range(len(records))] == ends


@pytest.mark.parametrize(
    "kwargs,error,text",
    [
        ({"escapechar": b"\\"}, ValueError, "only with quote"),
        ({"doublequote": False}, ValueError, "only with quote"),
        ({"quote": Q, "escapechar": b'"'}, tavrik.TavrikValueError, "^escapechar and quote must differ$"),
        ({"quote": Q, "escapechar": b","}, tavrik.TavrikValueError, "^escapechar and separator must differ$"),
        ({"quote": Q, "escapechar": b"\n"}, tavrik.TavrikValueError, "^escapechar must not be a newline$"),
        ({"quote": Q, "escapechar": "\\"}, TypeError, "one byte, not str"),
        ({"quote": Q, "threads": -1}, ValueError, "threads must be >= 0"),
    ],
)
def test_dialect_arguments_are_checked(write_file, kwargs, error, text):
    path = write_file(b"a\n", "a.csv")
    with pytest.raises(error, match=text):
        tavrik.plan(path, 2, **kwargs)


def test_rule_pickles_with_its_dialect():
    import pickle

    rule = Rule(quote=Q, escapechar=b"\\", doublequote=False, threads=3)
    again = pickle.loads(pickle.dumps(rule))
    assert again == rule and again.value.csv_flags == 3 and again.value.threads == 3
    assert again != Rule(quote=Q, escapechar=b"\\", threads=3)
    # A worker unpickles the rule of every task it runs: it builds and checks it once.
    library = tavrik.get_library()
    if library.tavrik_check_rule is not None:
        checks = []
        check = library.tavrik_check_rule
        library.tavrik_check_rule = lambda value: checks.append(value) or check(value)
        try:
            from tavrik._rule import _shared_rule

            _shared_rule.cache_clear()
            fresh = Rule(quote=b"'", separator=b";", escapechar=b"\\")
            copies = [pickle.loads(pickle.dumps(fresh)) for _ in range(5)]
        finally:
            library.tavrik_check_rule = check
        assert all(c == fresh for c in copies) and len(checks) == 2  # made, then unpickled once


@pytest.mark.parametrize("seed", range(4))
def test_segment_summaries_compose_into_the_cuts_of_one_reading(case, seed):
    from tavrik._rule import compose, has_summaries, summarize

    if not has_summaries():
        pytest.skip("the library predates segment summaries")
    _path, data, ends = case
    rng = random.Random(seed)
    bounds = sorted({0, len(data), *rng.sample(range(1, len(data)), min(3, len(data) - 1))})
    segments = list(zip(bounds, bounds[1:]))
    summaries = [summarize(CSV, data[s:e], s, e == len(data)) for s, e in segments]
    ranges = compose(CSV, summaries)
    for (s, e), (start, end) in zip(segments, ranges):
        # Each range starts at the first record end at or after its segment's start.
        first = 0 if s == 0 else min(x for x in ends if x >= s)
        assert start == end or start == first
    tiles = [r for r in ranges if r[0] != r[1]]
    assert tiles[0][0] == 0 and tiles[-1][1] == len(data)
    assert all(a[1] == b[0] for a, b in zip(tiles, tiles[1:]))
    # Data that ends inside quotes fails as planning does.
    opened = [summarize(CSV, b'a\n"b', 0, False), summarize(CSV, b"\nc", 4, True)]
    with pytest.raises(tavrik.UnterminatedQuoteError, match="offset 2 never closes"):
        compose(CSV, opened)


def test_split_records_takes_a_rule_or_a_delimiter():
    data = b"a;b;;c"
    assert split_records(data, b";") == split_records(data, Rule(b";")) == [b"a", b"b", b"", b"c"]
    assert split_records(data, bytearray(b";"), keep_delimiter=True) == [b"a;", b"b;", b";", b"c"]
    with pytest.raises(TypeError, match=r"takes a tavrik.Rule or a delimiter as bytes, not str; write b';'"):
        split_records(data, ";")
    with pytest.raises(TypeError, match="tavrik.Rule or a delimiter as bytes, not int"):
        split_records(data, 59)


def test_a_rule_value_stands_for_the_rule_keywords(write_file):
    dialect, data = DIALECTS["escapechar"]
    path = write_file(data, "rule.csv")
    rule = tavrik.Rule(quote=Q, **dialect)
    many = len(data)
    expected = tavrik.plan(path, many, quote=Q, **dialect)
    assert tavrik.plan(path, many, rule=rule) == expected
    assert tavrik.plan_reader(lambda at, n: data[at : at + n], many, many, rule=rule) == expected
    with tavrik.open(path) as f:
        assert f.partitions(many, rule=rule).ranges() == expected
        assert [bytes(r) for r in f.records(rule=rule)] == [
            bytes(r) for r in f.records(quote=Q, **dialect)
        ]
    # A delimiter given as bytes is a rule too.
    assert tavrik.plan(path, 3, rule=b"\n") == tavrik.plan(path, 3)
    with pytest.raises(TypeError, match=r"give rule= or the rule keywords \(quote\), not both"):
        tavrik.plan(path, 2, rule=rule, quote=Q)
    with pytest.raises(TypeError, match="takes a tavrik.Rule or a delimiter as bytes, not str"):
        tavrik.plan(path, 2, rule="\n")
