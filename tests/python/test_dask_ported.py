"""The cases of Dask's own read_text and read_bytes tests (dask/bag/tests/test_text.py,
dask/bytes/tests/test_local.py) that bear on read_text, each run through dask.bag.read_text
and tavrik.dask.read_text on the same files: the same lines, paths and errors, or the
deliberate difference the README's table names."""

import os
import pathlib
import warnings

import pytest

db = pytest.importorskip("dask.bag")

from dask.bytes.utils import compress as COMPRESS  # noqa: E402

import tavrik.dask  # noqa: E402

ACCOUNTS = {
    "accounts.1.json": b'{"amount": 100, "name": "Alice"}\n{"amount": 200, "name": "Bob"}\n'
    b'{"amount": 300, "name": "Charlie"}\n{"amount": 400, "name": "Dennis"}\n',
    "accounts.2.json": b'{"amount": 500, "name": "Alice"}\n{"amount": 600, "name": "Bob"}\n'
    b'{"amount": 700, "name": "Charlie"}\n{"amount": 800, "name": "Dennis"}\n',
}
DELIMITED = {"delim.txt": b"abc\ndef\n123\n$$$$\ndog\ncat\nfish\n\n\r\n$$$$hello"}
TWENTY = {f"{n:02}.txt": f"line from {n:02}".encode() for n in range(20)}
EDGES = {"empty.txt": b"", "no-newline.txt": b"one\ntwo", "only-newlines.txt": b"\n\n\n"}
LATIN = {"foo.txt": b"Jos\xe9\nAlice"}
UNICODE = {"data.txt": b"abcd\xc3\xa9\nabcd\xc3\xa9"}

EXTENSIONS = {"gzip": ".gz", "bz2": ".bz2", "xz": ".xz", "zip": ".zip"}


def write(root: pathlib.Path, files, fmt=None):
    for name, data in files.items():
        (root / name).write_bytes(data if fmt is None else COMPRESS[fmt](data))
    return root


def outcome(reader, *args, **kwargs):
    """What a reader gives: its partitions' elements, or the class of its error."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = reader(*args, **kwargs)
            if isinstance(result, list):  # collection=False: delayed partitions
                return [list(part.compute(scheduler="sync")) for part in result]
            return result.compute(scheduler="sync")
    except Exception as err:  # the error class is what the two must share
        return type(err)


def same(tmp_path, files, pattern, fmt=None, **kwargs):
    write(tmp_path, files, fmt)
    target = pattern(tmp_path) if callable(pattern) else str(tmp_path / pattern)
    theirs = outcome(db.read_text, target, **kwargs)
    ours = outcome(tavrik.dask.read_text, target, **kwargs)
    if isinstance(theirs, type):  # the same error, or a subclass that says more
        assert isinstance(ours, type) and issubclass(ours, theirs), ours
    elif kwargs.get("collection") is False:
        # A block without a line end is an empty partition in Dask and none in tavrik.
        assert ours == [part for part in theirs if part]
    else:
        assert ours == theirs
    return ours


# test_text.py::test_read_text: every compression with a file per partition, and plain files
# in blocks of 10 bytes; ASCII and UTF-8; with and without paths; as a bag and as delayed.
@pytest.mark.parametrize("fmt,blocksize", [(f, None) for f in COMPRESS] + [(None, "10 B")])
@pytest.mark.parametrize("encoding", ["ascii", "utf-8"])
@pytest.mark.parametrize("include_path", [False, True])
@pytest.mark.parametrize("collection", [True, False])
def test_read_text(tmp_path, fmt, blocksize, encoding, include_path, collection):
    if collection is False and include_path:
        pytest.skip("Dask's test reads delayed partitions without paths")
    files = {name + EXTENSIONS.get(fmt, ""): data for name, data in ACCOUNTS.items()}
    got = same(tmp_path, files, "accounts.*.json*", fmt, compression=fmt, blocksize=blocksize,
               encoding=encoding, include_path=include_path, collection=collection)  # fmt: skip
    lines = [line for part in got for line in part] if not collection else got
    if include_path:
        lines = [line for line, _path in lines]
    assert "".join(lines).encode() == b"".join(ACCOUNTS[k] for k in sorted(ACCOUNTS))


@pytest.mark.parametrize(
    "files,pattern,kwargs",
    [
        # test_text.py
        (UNICODE, "data.txt", {"collection": False}),
        (TWENTY, "*.txt", {"files_per_partition": 10}),
        (TWENTY, "*.txt", {"files_per_partition": 10, "include_path": True}),
        (LATIN, "foo.txt", {"encoding": "ascii"}),
        (LATIN, "foo.txt", {"encoding": "ascii", "errors": "ignore"}),
        (DELIMITED, "delim.txt", {"linedelimiter": "$$$$"}),
        (DELIMITED, "delim.txt", {"linedelimiter": "$$$$", "blocksize": 2}),
        # test_local.py, through read_text
        (ACCOUNTS, "accounts.*", {"blocksize": None}),
        (ACCOUNTS, "accounts.*", {"blocksize": 5.0}),
        (ACCOUNTS, "accounts.*", {"blocksize": "5 B"}),
        (ACCOUNTS, "accounts.*", {"blocksize": 5.5}),
        (ACCOUNTS, "accounts.*", {"include_path": True}),
        (ACCOUNTS, "accounts.*", {"compression": "not-found"}),
        (ACCOUNTS, "not-a-file", {}),
        *((ACCOUNTS, "accounts.*", {"blocksize": bs}) for bs in (5, 15, 45, "1.5 kB")),
        *((ACCOUNTS, "accounts.*", {"blocksize": bs, "linedelimiter": "}"}) for bs in (5, 15, 45)),
        # Empty files and a last line without its newline, in blocks and whole.
        *((EDGES, "*.txt", {"blocksize": bs}) for bs in (None, 1, 3)),
    ],
)
def test_dask_case(tmp_path, files, pattern, kwargs):
    same(tmp_path, files, pattern, **kwargs)


@pytest.mark.parametrize(
    "pattern",
    [
        lambda root: root.joinpath("accounts.").as_uri() + "*",  # test_with_urls
        lambda root: root / "accounts.*",  # test_with_paths
        lambda root: sorted(str(p) for p in root.glob("accounts.*")),  # a list of paths
    ],
    ids=["file url glob", "pathlib glob", "list"],
)
def test_ways_to_name_files(tmp_path, pattern):
    got = same(tmp_path, ACCOUNTS, pattern)
    assert len(got) == 8


def test_compressed_files_with_a_blocksize_are_cut(tmp_path):
    # Dask refuses ("Cannot do chunked reads on compressed files"); tavrik cuts each file by
    # its decompressed size (the table of differences in the README).
    write(tmp_path, {k + ".gz": v for k, v in ACCOUNTS.items()}, "gzip")
    pattern = str(tmp_path / "*.gz")
    assert outcome(db.read_text, pattern, blocksize=10) is ValueError
    bag = tavrik.dask.read_text(pattern, blocksize=10)
    assert bag.npartitions > 2
    assert "".join(bag.compute(scheduler="sync")).encode() == b"".join(
        ACCOUNTS[k] for k in sorted(ACCOUNTS)
    )


def test_relative_paths_become_absolute(tmp_path, monkeypatch):
    # test_abs_paths: a relative glob names files by their absolute paths.
    write(tmp_path, ACCOUNTS)
    monkeypatch.chdir(tmp_path)
    paths = {path for _line, path in tavrik.dask.read_text("accounts.*", include_path=True)
             .compute(scheduler="sync")}  # fmt: skip
    assert paths == {os.path.join(str(tmp_path), name) for name in ACCOUNTS}
