"""tavrik.dask.read_csv against pandas.read_csv of the whole file, for every way of cutting small
files: the same frame, or the same error with the same message (line numbers of the file)."""

import io

import pytest

pandas = pytest.importorskip("pandas")
pytest.importorskip("dask.dataframe")

import tavrik.dask  # noqa: E402

JUNK_FIRST = b"junk\n\nmore,1\na,b\n1,2\n3,4\n5,6\n7,8\n"
WIDE_LATE = b"a\n1\n2\n4\n5\n6\n7,8\n9\n10\n"

CASES = {
    "blank lines before the header": (b"\nid,name\n1,alice\n2,bob\n3,carol\n4,dave\n", {}),
    "blank and spaces before the header": (b"\n \n\t\n\nid,name\n1,a\n\n2,b\n3,c\n", {}),
    "header after skiprows": (JUNK_FIRST, {"skiprows": 2, "dtype": str}),
    "skiprows list": (JUNK_FIRST, {"skiprows": [0, 2]}),
    "skiprows and header=1": (JUNK_FIRST, {"skiprows": 1, "header": 1}),
    "skiprows past a quoted newline": (
        b'"x\ny",z\n\na,b\n1,"2\n3"\n4,5\n', {"skiprows": 1, "dtype": str}
    ),
    "skipfooter": (b"a,b\n1,2\n3,4\n5,6\n7,8\nfooter\n", {"skipfooter": 2, "engine": "python"}),
    "header=None": (b"\n1,2\n3,4\n5,6\n", {"header": None}),
    "names replace the header": (b"a,b\n1,2\n3,4\n5,6\n", {"names": ["x", "y"], "header": 0}),
    "names without a header": (b"1,2\n3,4\n5,6\n", {"names": ["x", "y"]}),
    "escapechar": (b'a,b\n1,"x\\"\n,y"\n2,"\\\nz"\n3,w\n', {"escapechar": "\\"}),
    "doublequote=False": (b'a,b\n1,"x"\n2,"p\nq"\n3,r\n', {"doublequote": False}),
    "a row wider than the header opens a partition": (b"a\n1\n1,2,3\n4\n5,6,7", {}),
    "a wider row after blank lines": (b"a\n1\n2\n4\n\n5,6,7\n8\n", {}),
    "a wider row inside a later partition": (WIDE_LATE, {}),
    "a wider row after a quoted newline": (b'a\n"1\n2"\n3\n4,5\n', {}),
    # The first row of a partition is wider, and so is a later one: the first is reported.
    "two wider rows in a partition": (b"a\n1\n2\n3\n4,5\n6,7,8\n9\n", {}),
    # Every row wider than the header (pandas' trailing delimiter): the first field is the index.
    "trailing delimiters": (b"A,B,C\n1,2,3,\n4,5,6,\n7,8,9,", {}),
    "a first partition of only the header": (b"a,b,c\n1,2,3\n4,5,6\n7,8,9\n", {}),
}


def outcome(read):
    try:
        return "frame", read().reset_index(drop=True)
    except Exception as err:  # the same error, class and message, is part of the contract
        return type(err), str(err)


@pytest.mark.parametrize("name", sorted(CASES))
def test_read_csv_equals_pandas_or_fails_like_it(tmp_path, name):
    data, kwargs = CASES[name]
    path = tmp_path / "case.csv"
    path.write_bytes(data)
    expected = outcome(lambda: pandas.read_csv(io.BytesIO(data), **kwargs))
    # Enough partitions to put a cut after every record somewhere.
    for n in range(1, len(data) // 2 + 2):
        frame = tavrik.dask.read_csv
        got = outcome(lambda: frame(str(path), npartitions=n, **kwargs).compute(scheduler="sync"))
        assert got[0] == expected[0], (n, got)
        if got[0] == "frame":
            pandas.testing.assert_frame_equal(got[1], expected[1], check_dtype=False)
        else:
            assert got[1] == expected[1], n


def test_header_on_a_later_cut_uses_dasks_sample(tmp_path):
    # Many blank lines: the header lies beyond several cuts; the first partition reaches it.
    path = tmp_path / "late.csv"
    path.write_bytes(b"\n" * 500 + b"x,y\n" + b"1,2\n" * 200)
    frame = tavrik.dask.read_csv(str(path), blocksize=100)
    assert list(frame.columns) == ["x", "y"]
    assert frame.npartitions < 23  # the blank lines' cuts are joined into the first partition
    got = frame.compute(scheduler="sync")
    assert len(got) == 200 and got.x.sum() == 200


@pytest.mark.parametrize(
    "kwargs,error,text",
    [
        ({"index_col": 0}, ValueError, "Keywords 'index' and 'index_col' not supported"),
        ({"nrows": 3}, ValueError, "'nrows' keyword is not supported"),
        ({"chunksize": 3}, ValueError, "chunksize not supported"),
        ({"iterator": True}, ValueError, "iterator not supported"),
        ({"header": [0, 1]}, TypeError, "List of header rows not supported"),
        ({"comment": "#"}, ValueError, "does not support comment="),
        ({"skiprows": lambda i: i == 1}, TypeError, "a callable is not supported"),
        ({"threads": -1}, ValueError, "threads must be >= 0"),
    ],
)
def test_read_csv_refuses_as_dask_does(tmp_path, kwargs, error, text):
    path = tmp_path / "a.csv"
    path.write_bytes(b"a,b\n1,2\n")
    with pytest.raises(error, match=text):
        tavrik.dask.read_csv(str(path), **kwargs)


def test_threads_are_the_librarys(tmp_path):
    path = tmp_path / "t.csv"
    path.write_bytes(b'a,b\n' + b'1,"x\ny"\n' * 5000)
    for threads in (1, 2):
        frame = tavrik.dask.read_csv(str(path), blocksize=4000, threads=threads)
        assert frame.npartitions > 5
        assert len(frame.compute(scheduler="sync")) == 5000


@pytest.mark.parametrize("blocksize", [37, 500, 4000])
def test_local_partitions_read_only_their_own_range(tmp_path, monkeypatch, blocksize):
    # Records longer than a block (empty ranges, a range across several blocks) next to short
    # ones: each partition reads exactly its range, the ranges tile the file once, and the rows
    # are pandas'.
    from tavrik.dask import _segments

    rows = [f'{i},"{"x" * (i % 7) ** 3}\n""{i}""",{i % 3}\n' for i in range(400)]
    data = ("a,b,c\n" + "".join(rows)).encode()
    path = tmp_path / "long.csv"
    path.write_bytes(data)
    reads = []

    def read_range(path, start, end, identity=None, **kwargs):
        reads.append((start, end))
        return tavrik.read_range(path, start, end, identity)

    monkeypatch.setattr(_segments, "read_range", read_range)
    got = tavrik.dask.read_csv(str(path), blocksize=blocksize).compute(scheduler="sync").reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, pandas.read_csv(io.BytesIO(data)))
    reads.sort()
    assert reads[0][0] == 0 and reads[-1][1] == len(data)
    assert all(end == start for (_, end), (start, _) in zip(reads, reads[1:])), reads


@pytest.fixture
def quoted_csv(tmp_path):
    rows = [f'{i},"note {i}\nline, ""{i % 5}""",{i * 0.5},t{i % 3}\n' for i in range(3000)]
    data = ("id,note,value,tag\n" + "".join(rows)).encode()
    path = tmp_path / "quoted.csv"
    path.write_bytes(data)
    return path, pandas.read_csv(io.BytesIO(data))


@pytest.mark.parametrize(
    "columns,kwargs",
    [(["id"], {}), (["tag", "value"], {}), (["value"], {"enforce": True}), (["id"], {"usecols": ["id", "tag"]})],
)
def test_worker_planned_partitions_parse_only_the_columns_used(quoted_csv, monkeypatch, columns, kwargs):
    # Cuts planned by the workers' block summaries: Dask still asks each partition for only
    # the columns the computation needs, and pandas parses only those.
    path, expected = quoted_csv
    asked = []
    parse = pandas.read_csv

    def read_csv(source, **options):
        asked.append(options.get("usecols"))
        return parse(source, **options)

    frame = tavrik.dask.read_csv(str(path), blocksize=5000, **kwargs)
    assert frame.npartitions > 10
    monkeypatch.setattr(pandas, "read_csv", read_csv)
    got = frame[columns].compute(scheduler="sync").reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, expected[columns])
    # usecols as Dask passes it: the columns in any order (pandas returns them in the file's).
    assert len(asked) == frame.npartitions and all(sorted(a) == sorted(columns) for a in asked), asked


def test_worker_planned_tasks_keep_no_bytes_as_results(quoted_csv):
    # Summaries, cuts and ranges are small; each partition reads its own range inside the task
    # that parses it, so no block or partition waits in memory as a task's result.
    from dask.callbacks import Callback

    path, expected = quoted_csv
    results = []

    class Record(Callback):
        def _posttask(self, key, result, dsk, state, worker_id):
            results.append((key, result))

    frame = tavrik.dask.read_csv(str(path), blocksize=5000)
    with Record():
        got = frame.compute(scheduler="sync").reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, expected)
    summaries = [key for key, _ in results if "summarize" in str(key)]
    assert len(summaries) == frame.npartitions  # the workers planned the cuts

    def large(value):  # more than a summary (at most 512 bytes) or the header record
        if isinstance(value, (tuple, list)):
            return any(large(item) for item in value)
        return isinstance(value, (bytes, bytearray, memoryview)) and len(value) > 512

    assert not [key for key, result in results if large(result)]


def dask_and_tavrik(target, **kwargs):
    """Dask's frame and ours of the same files, computed."""
    import dask.dataframe as dd

    theirs = dd.read_csv(target, **kwargs).compute(scheduler="sync")
    ours = tavrik.dask.read_csv(target, **kwargs).compute(scheduler="sync")
    return theirs.reset_index(drop=True), ours.reset_index(drop=True)


@pytest.mark.parametrize(
    "files,kwargs",
    [
        # A category the sample never saw, at the end of one file and in a second file.
        ({"f.csv": b"fruit\n" + b"apple\n" * 50000 + b"banana\n"}, {"dtype": {"fruit": "category"}}),
        ({"1.csv": b"A\na\nb\n", "2.csv": b"A\nc\n"}, {"dtype": {"A": "category"}, "blocksize": 4}),
        # The first partition holds only the header: the types come from the file's sample.
        ({"h.csv": b"a,b,c\n1,2,3\n4,5,6\n7,8,9\n"}, {"blocksize": 6}),
        # pandas' trailing-delimiter case: the first field of each row becomes the index.
        ({"t.csv": b"A,B,C\n1,2,3,\n4,5,6,\n7,8,9,"}, {"blocksize": 6}),
        ({"w.csv": b"a,b\r\n1,2\r\n2,3\r\n3,4\r\n4,5\r\n5,6\r\n6,7"}, {"blocksize": 5, "lineterminator": "\r\n"}),
        ({"s.csv": b"name,amount\nalice,1\nbob,2\n"}, {"sample": False}),
        ({"i.csv": b"name, amount\nAlice, 100\nBob,-200\nEdith,  -500\n" * 3}, {"skipinitialspace": True}),
        ({"p.csv": b"name###amount\nalice###100\nbob###200\ncharlie###300\n"}, {"sep": "###", "engine": "python"}),
        ({"x.csv": b"name   amount\nAlice    100\nBob     -200\nCharlie  300\n"}, {"sep": r"\s+"}),
    ],
)
def test_read_csv_reads_what_dask_reads(tmp_path, files, kwargs):
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    target = str(tmp_path / "*.csv")
    theirs, ours = dask_and_tavrik(target, **kwargs)
    pandas.testing.assert_frame_equal(ours, theirs)
    frame = tavrik.dask.read_csv(target, **kwargs)
    assert {k: str(v) for k, v in frame.dtypes.items()} == {k: str(v) for k, v in ours.dtypes.items()}
    if "category" in str(kwargs.get("dtype")):
        assert not frame.A.cat.known if "A" in frame else not frame.fruit.cat.known


def test_late_types_raise_mismatched_dtypes(tmp_path):
    path = tmp_path / "late.csv"
    path.write_bytes(b"numbers,names\n" + b"1,\n" * 1000 + b"1.5,bar\n")
    with pytest.raises(ValueError, match="Mismatched dtypes(.|\n)*numbers *\\| float64 \\| int64"):
        tavrik.dask.read_csv(str(path), sample=50).compute(scheduler="sync")
    # Sampled across partitions: the blocks after the first hold the rows the types come from.
    frame = tavrik.dask.read_csv(str(path), sample=5000, blocksize=40)
    assert frame.npartitions > 10 and str(frame.numbers.dtype) == "int64"


def test_path_column_is_converted(tmp_path):
    import os

    for name in ("a.csv", "b.csv"):
        (tmp_path / name).write_bytes(b"x\n1\n2\n")
    frame = tavrik.dask.read_csv(str(tmp_path / "*.csv"), include_path_column=True,
                                 converters={"path": os.path.basename})  # fmt: skip
    assert list(frame.path.cat.categories) == ["a.csv", "b.csv"]
    assert list(frame.path.compute(scheduler="sync")) == ["a.csv", "a.csv", "b.csv", "b.csv"]


def test_enforce_is_part_of_the_name(tmp_path):
    import dask

    (tmp_path / "a.csv").write_bytes(b"a,b\n1,2\n")
    (tmp_path / "b.csv").write_bytes(b"a,c\n1,2\n")
    checked = tavrik.dask.read_csv(str(tmp_path / "*.csv"), enforce=True)
    unchecked = tavrik.dask.read_csv(str(tmp_path / "*.csv"))
    assert checked._name != unchecked._name
    with pytest.raises(ValueError):
        dask.compute(checked, unchecked, scheduler="sync")


@pytest.mark.parametrize("blocksize", [None, 30])
def test_dates_of_several_columns_project_and_count(tmp_path, blocksize):
    rows = "".join(f"{i},2003-11-{i % 28 + 1:02},{180000 + i}\n" for i in range(20))
    path = tmp_path / "d.csv"
    path.write_text("ID,date,time\n" + rows)
    kwargs = {"parse_dates": [["date", "time"]]}
    frame = tavrik.dask.read_csv(str(path), blocksize=blocksize, **kwargs)
    expected = pandas.read_csv(path, **kwargs)
    assert list(frame.columns) == list(expected.columns) and len(frame) == len(expected)
    got = frame[["date_time"]].compute(scheduler="sync").reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, expected[["date_time"]])


@pytest.mark.parametrize("encoding", ["utf-16", "utf-16-le", "utf-16-be", "utf-32"])
def test_utf16_files_are_read_whole_with_one_warning(tmp_path, encoding):
    import warnings

    expected = pandas.DataFrame({"a": range(100), "b": [f"é{i % 7}" for i in range(100)]})
    path = tmp_path / "u.csv"
    expected.to_csv(path, encoding=encoding, index=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frame = tavrik.dask.read_csv(str(path), encoding=encoding, blocksize=100)
    assert [str(w.message).split(":")[0] for w in caught] == [f"text in {encoding} cannot be cut at byte offsets"]
    assert frame.npartitions == 1
    got = frame.compute(scheduler="sync").reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, expected)


def test_cuts_at_line_ends_warn_only_when_a_file_is_cut(tmp_path):
    import warnings

    path = tmp_path / "i.csv"
    path.write_bytes(b"a, b\n" + b"1, 2\n" * 100)
    with pytest.warns(UserWarning, match="cuts at line ends with skipinitialspace=True"):
        tavrik.dask.read_csv(str(path), blocksize=100, skipinitialspace=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tavrik.dask.read_csv(str(path), skipinitialspace=True)  # one partition: nothing cut
        tavrik.dask.read_csv(str(path), blocksize=100, skipinitialspace=True, quoted_newlines=False)


def test_read_csv_over_http_fetches_the_sample_once(tmp_path):
    from nginx import Nginx

    rows = [f'{i},"note {i}\nline",{i % 7}\n' for i in range(200_000)]
    data = ("n,text,k\n" + "".join(rows)).encode()
    (tmp_path / "q.csv").write_bytes(data)
    assert len(data) > 4 << 20
    with Nginx(str(tmp_path)) as server:
        frame = tavrik.dask.read_csv(server.url("q.csv"), npartitions=8)
        got = frame.compute(scheduler="sync").reset_index(drop=True)
        fetched = sum(int(r[4]) for r in server.requests() if r[0] == "GET")
    pandas.testing.assert_frame_equal(got, pandas.read_csv(io.BytesIO(data)))
    # Each block once; the records that run past a block; the header and sample not again.
    assert fetched <= 1.01 * len(data), (fetched, len(data))
