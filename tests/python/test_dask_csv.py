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
        ({"skipinitialspace": True}, ValueError, "quoted_newlines=False"),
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
