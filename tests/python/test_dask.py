"""Dask bags over planned ranges, computed on a real local cluster of worker processes."""

import os
import pickle
import random
import zlib

import pytest
from conftest import random_records

import tavrik
import tavrik.dask
from tavrik._read import RangeStream


def plain_records(data: bytes, delimiter: bytes):
    records = data.split(delimiter)
    if records[-1] == b"":
        records.pop()
    return records


@pytest.fixture(scope="module", params=[b"\n", b"\r\n"], ids=["lf", "crlf"])
def records_file(request, tmp_path_factory):
    delimiter = request.param
    rng = random.Random(len(delimiter))
    data = random_records(rng, 20_000, delimiter, max_len=60)
    # Stray halves of the pattern inside records must not split them.
    data = data.replace(b";", b"\r").replace(b",", b"\n" if delimiter == b"\r\n" else b",")
    path = tmp_path_factory.mktemp("records") / "records.txt"
    path.write_bytes(data)
    return str(path), data, delimiter


@pytest.mark.parametrize("npartitions", [1, 2, 7, 64])
def test_every_record_exactly_once(client, records_file, npartitions):
    path, data, delimiter = records_file
    expected = plain_records(data, delimiter)
    bag = tavrik.dask.read_records(path, npartitions, delimiter)
    assert bag.npartitions == len(tavrik.plan(path, npartitions, delimiter))
    # Count and checksum reduced on the workers, and the records themselves in order; one
    # computation, so each range is read once.
    count, checksum, records = client.compute(
        [bag.count(), bag.map(zlib.crc32).sum(), bag], sync=True
    )
    assert count == len(expected)
    assert checksum == sum(map(zlib.crc32, expected))
    assert records == expected


@pytest.mark.parametrize("mode", ["mmap", "windowed"])
def test_records_keep_their_delimiter_on_request(client, records_file, mode):
    path, data, delimiter = records_file
    bag = tavrik.dask.read_records(path, 5, delimiter, mode=mode, keep_delimiter=True)
    assert b"".join(client.compute(bag, sync=True)) == data


def test_blocks_are_the_planned_ranges(client, records_file):
    path, data, delimiter = records_file
    ranges = tavrik.plan(path, 6, delimiter)
    blocks = client.compute(tavrik.dask.read_blocks(path, 6, delimiter), sync=True)
    assert blocks == [data[s:e] for s, e in ranges]
    assert all(block.endswith(delimiter) for block in blocks[:-1])


def test_the_module_shows_only_its_interface():
    assert dir(tavrik.dask) == sorted(tavrik.dask.__all__)
    assert not {"Any", "Dict", "glob", "os", "dask"} & set(dir(tavrik.dask))
    assert all(hasattr(tavrik.dask, name) for name in tavrik.dask.__all__)


def test_graph_carries_ranges_not_data(records_file):
    path, data, delimiter = records_file
    bag = tavrik.dask.read_records(path, 8, delimiter)
    graph = dict(bag.__dask_graph__())
    assert len(graph) == bag.npartitions
    # Each task names the file and its range; none carries file contents.
    assert len(pickle.dumps(graph)) < 400 * bag.npartitions < len(data)
    pieces = [piece for task in graph.values() for piece in task[1]]
    assert [(p.start, p.end) for p in pieces] == tavrik.plan(path, 8, delimiter)
    assert all(os.path.isabs(piece.path) for piece in pieces)


def test_relative_paths_reach_workers_as_absolute(client, tmp_path, monkeypatch):
    (tmp_path / "rel.txt").write_bytes(b"a\nb\nc")
    monkeypatch.chdir(tmp_path)
    assert client.compute(tavrik.dask.read_records("rel.txt", 2), sync=True) == [b"a", b"b", b"c"]


def test_empty_file_gives_an_empty_bag(client, tmp_path):
    path = tmp_path / "empty.txt"
    path.write_bytes(b"")
    bag = tavrik.dask.read_records(path, 4)
    assert bag.npartitions == 1
    assert client.compute(bag.count(), sync=True) == 0


def rewrite_same_size(path):
    # Records shifted by one byte: what a worker would split wrongly if it read on.
    path.write_bytes(b"x" + b"record\n" * 999 + b"record")


def rename_over_same_size_and_time(path):
    other = path.with_name("other.txt")
    other.write_bytes(b"x" + b"record\n" * 999 + b"record")
    status = path.stat()
    os.utime(other, ns=(status.st_atime_ns, status.st_mtime_ns))
    os.replace(other, path)


def rewrite_same_size_and_time(path):
    # What a timestamp-preserving tool does: the modification time is put back.
    status = path.stat()
    rewrite_same_size(path)
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


def shorten(path):
    path.write_bytes(b"record\n" * 10)


@pytest.mark.parametrize(
    "change,difference",
    [
        (rewrite_same_size, "mtime_ns"),
        (rewrite_same_size_and_time, "ctime_ns"),
        (rename_over_same_size_and_time, "inode"),
        (shorten, "size 7000 -> 70"),
    ],
    ids=["rewritten at the same size", "time put back", "renamed over", "shortened"],
)
@pytest.mark.parametrize("read", [tavrik.dask.read_records, tavrik.dask.read_blocks])
def test_a_file_changed_after_planning_fails_loudly(client, tmp_path, change, difference, read):
    path = tmp_path / "changes.txt"
    path.write_bytes(b"record\n" * 1000)
    # A modification time well in the past, so the rewrite below shows in mtime even on a file
    # system with a coarse clock.
    os.utime(path, ns=(10**18, 10**18))
    bag = read(path, 4)
    change(path)
    with pytest.raises(tavrik.FileChangedError, match="file changed since planning: ") as caught:
        client.compute(bag, sync=True)
    assert difference in str(caught.value) and str(path) in str(caught.value)


def test_a_read_that_comes_back_short_fails_loudly(tmp_path):
    path = tmp_path / "short.txt"
    path.write_bytes(b"record\n" * 10)
    identity = tavrik.dask.FileIdentity.of(os.stat(path))
    assert tavrik.dask.read_range(str(path), 7, 70, identity) == b"record\n" * 9
    # A range past the end of the file its identity describes, as when the file shrinks
    # between the check and the read.
    with pytest.raises(tavrik.FileChangedError, match=r"ends at 70, inside .*\[63, 80\)"):
        tavrik.dask.read_range(str(path), 63, 80, identity)
    # Without an identity nothing was planned: what is there, as os.pread gives it.
    assert tavrik.read_range(path, 63, 80) == b"record\n"
    assert tavrik.read_range(path, 80, 90) == b"" == tavrik.read_range(path, 5, 5)
    with pytest.raises(ValueError, match="end must be >= start"):
        tavrik.read_range(path, 5, 4)
    # read_csv's workers read their range piece by piece as pandas asks for it.
    with RangeStream(str(path), 63, 80, prefix=b"head\n") as stream:
        assert stream.read(3) == b"hea" and stream.read(100) == b"d\n"
        assert stream.read(4) == b"reco"
        with pytest.raises(tavrik.FileChangedError, match=r"ends at 70, inside .*\[63, 80\)"):
            stream.read(100), stream.read(100)


def test_self_overlapping_delimiters_give_the_same_records_for_any_npartitions(client, tmp_path):
    # Blank-line-separated paragraphs, some with extra newlines at either end: runs of three
    # and more newlines, where b"\n\n" matches overlap.
    rng = random.Random(5)
    paragraphs = [
        rng.choice([b"", b"\n", b"\n\n"]) + b"line %d\nmore" % i + rng.choice([b"", b"\n"])
        for i in range(400)
    ]
    data = b"\n\n".join(paragraphs)
    path = tmp_path / "paragraphs.txt"
    path.write_bytes(data)
    expected = plain_records(data, b"\n\n")  # bytes.split reads left to right
    for npartitions in (1, 3, 16):
        bag = tavrik.dask.read_records(path, npartitions, b"\n\n")
        assert client.compute(bag, sync=True) == expected, npartitions


@pytest.mark.parametrize(
    "args,kwargs,error,text",
    [
        ((0,), {}, ValueError, "npartitions must be >= 1"),
        ((2,), {"blocksize": 100}, ValueError, "not both"),
        ((2,), {"n": 2}, TypeError, "not both"),
        ((2, "\n"), {}, TypeError, "must be bytes"),
        ((2, b"\n", "fast"), {}, ValueError, "mode must be one of"),
    ],
)
def test_arguments_are_checked_on_the_client(records_file, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        tavrik.dask.read_records(records_file[0], *args, **kwargs)
