"""Compressed files through the binding and the Dask readers: plans of decompressed ranges whose
bytes joined are the decompressed file, counts, the index (named, none, or the cache folder
shared with the tool), damaged and stale data, and Dask's results on compressed files."""

import csv
import gzip
import io
import os
import shutil
import subprocess
import threading
from pathlib import Path

import dask.bag as db
import pandas
import pytest

import tavrik
import tavrik.dask
from tavrik import _compressed, _index_cache

REPO = Path(__file__).resolve().parents[2]

# Made from the plain file by a shell command; the format the library reports.
VARIANTS = {
    "gzip": ("gzip -6 -c {src} > {dst}", "gzip"),
    "gzip-members": ("head -c 100000 {src} | gzip -c > {dst}; tail -c +100001 {src} | gzip -c "
                     ">> {dst}", "gzip"),
    "pigz": ("pigz -p 2 -c {src} > {dst}", "gzip"),
    "bgzip": ("bgzip -c {src} > {dst}", "gzip"),
    "pzstd": ("pzstd -q -p 2 -c {src} > {dst}", "zstd"),
    "xz": ("xz -T2 --block-size=100KiB -c {src} > {dst}", "xz"),
    "bzip2": ("bzip2 -1 -c {src} > {dst}", "bz2"),
}
BITS = {"gzip": 1, "zstd": 2, "xz": 3, "bz2": 4}


def readable(fmt):
    return bool((tavrik.get_library().tavrik_compressed_formats() >> BITS[fmt]) & 1)


@pytest.fixture(autouse=True)
def cache_folder(tmp_path, monkeypatch):
    """Every test has a cache folder of its own, and no index remembered from another."""
    folder = tmp_path / "cache"
    monkeypatch.setenv("XDG_CACHE_HOME", str(folder))
    _compressed._recent.clear()
    return folder / "tavrik"


def text_lines(count):
    return b"".join(b"%d GET /item/%d status=%d\n" % (i, i * 7 % 1000, 200 + i % 5)
                    for i in range(count))


def csv_text(count):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["id", "note", "value"])
    for i in range(count):
        writer.writerow([i, "line one\nline two, \"quoted\"" if i % 3 == 0 else f"n{i}", i * 0.5])
    return out.getvalue().encode()


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    d = tmp_path_factory.mktemp("plain")
    files = {"log": text_lines(30000), "csv": csv_text(8000)}
    for name, data in files.items():
        (d / name).write_bytes(data)
    return d, files


@pytest.fixture(scope="module", params=sorted(VARIANTS))
def variant(request, plain, tmp_path_factory):
    name = request.param
    command, fmt = VARIANTS[name]
    if shutil.which(command.split()[0]) is None:
        pytest.skip(f"{command.split()[0]} is not installed")
    d, _ = plain
    out = tmp_path_factory.mktemp(name)
    paths = {}
    for kind in ("log", "csv"):
        paths[kind] = out / f"{kind}.data"  # the name says nothing: found by its magic bytes
        subprocess.run(command.format(src=d / kind, dst=paths[kind]), shell=True, check=True)
    if not readable(fmt):
        with pytest.raises(tavrik.UnsupportedFormatError, match=f"{fmt}-compressed"):
            tavrik.plan(paths["log"], 2)
        pytest.skip(f"this library reads no {fmt}")
    return name, fmt, paths


RULES = {"log": {}, "csv": {"quote": b'"'}}


@pytest.mark.parametrize("kind", ["log", "csv"])
@pytest.mark.parametrize("n", [1, 5, 40])
def test_ranges_read_back_are_the_decompressed_file(variant, plain, kind, n):
    _, fmt, paths = variant
    d, files = plain
    # An index with checkpoints close together, in the cache, so that plans cut between them.
    fd = os.open(paths[kind], os.O_RDONLY)
    try:
        _compressed.index_for(fd, str(paths[kind]), BITS[fmt], spacing=64 << 10)
    finally:
        os.close(fd)
    ranges = tavrik.plan(paths[kind], n, **RULES[kind])
    assert ranges[0][0] == 0 and ranges[-1][1] == len(files[kind])
    assert all(a[1] == b[0] for a, b in zip(ranges, ranges[1:]))
    parts = [tavrik.read_range(paths[kind], s, e) for s, e in ranges]
    assert b"".join(parts) == files[kind]
    if fmt == "gzip":  # with checkpoints anywhere: the plan of the decompressed file
        assert ranges == tavrik.plan(d / kind, n, **RULES[kind])
    if kind == "csv":
        for part in parts:  # whole records only
            list(csv.reader(io.StringIO(part.decode(), newline=""), strict=True))


def test_counts_are_those_of_the_decompressed_file(variant, plain):
    _, _, paths = variant
    _, files = plain
    assert tavrik.count(paths["log"]) == files["log"].count(b"\n")
    rows = sum(1 for _ in csv.reader(io.StringIO(files["csv"].decode(), newline="")))
    assert tavrik.count(paths["csv"], quote=b'"') == rows


@pytest.fixture()
def gz(tmp_path, plain):
    _, files = plain
    path = tmp_path / "data.log.gz"
    path.write_bytes(gzip.compress(files["log"]))
    return path


def test_compression_none_and_names(gz, plain):
    _, files = plain
    raw = gz.read_bytes()
    assert tavrik.plan(gz, 1, compression=None) == [(0, len(raw))]
    assert tavrik.read_range(gz, 0, 10, compression=None) == raw[:10]
    assert tavrik.read_range(gz, 5, 25, compression="gzip") == files["log"][5:25]
    with pytest.raises(tavrik.TavrikValueError, match="not zstd data"):
        tavrik.plan(gz, 2, compression="zstd")
    with pytest.raises(ValueError, match="compression must be"):
        tavrik.plan(gz, 2, compression="lz4")


def test_open_refuses_a_compressed_file_and_says_what_to_use(gz):
    with pytest.raises(tavrik.TavrikValueError, match=r"gzip-compressed.*tavrik\.plan.*read_range"):
        tavrik.open(gz)


@pytest.mark.parametrize("damage,truncated", [
    (lambda b: b[: len(b) // 2], True),
    (lambda b: b[:-8] + bytes(x ^ 1 for x in b[-8:-4]) + b[-4:], False),
    (lambda b: b[:2000] + bytes(x ^ 0x5A for x in b[2000:2100]) + b[2100:], False),
], ids=["truncated", "crc", "corrupt-block"])
@pytest.mark.parametrize("call", ["plan", "count", "read_range"])
def test_damaged_data_raises_with_the_compressed_offset(gz, damage, truncated, call):
    gz.write_bytes(damage(gz.read_bytes()))
    with pytest.raises(tavrik.CompressedDataError) as caught:
        {"plan": lambda: tavrik.plan(gz, 3), "count": lambda: tavrik.count(gz),
         "read_range": lambda: tavrik.read_range(gz, 0, 100)}[call]()
    assert caught.value.offset is not None and str(gz) in str(caught.value)
    assert caught.value.truncated is truncated


def test_a_named_index_is_written_read_and_refused_when_stale(gz, tmp_path, cache_folder):
    named = tmp_path / "data.idx"
    ranges = tavrik.plan(gz, 4, index=named)
    assert named.exists() and not cache_folder.exists()
    assert tavrik.plan(gz, 4, index=named) == ranges
    gz.write_bytes(gzip.compress(b"other\n" * 100))
    with pytest.raises(tavrik.StaleIndexError, match="stale"):
        tavrik.plan(gz, 4, index=named)
    assert tavrik.count(gz, index=False) == 100
    assert not cache_folder.exists()  # index=False keeps nothing
    assert tavrik.count(gz) == 100 and len(os.listdir(cache_folder)) == 1


def test_a_stale_cache_entry_is_rebuilt(gz, cache_folder):
    tavrik.count(gz)
    entry = os.listdir(cache_folder)
    gz.write_bytes(gzip.compress(b"x\n" * 7))
    _compressed._recent.clear()
    assert tavrik.count(gz) == 7
    assert len(os.listdir(cache_folder)) == 2 and entry[0] in os.listdir(cache_folder)


def test_the_tool_and_the_binding_share_the_cache(gz, cache_folder):
    tool = os.environ.get("TAVRIK_TOOL") or next(
        (str(p) for p in (REPO / "build").glob("*/tools/tavrik") if p.is_file()), None)
    if tool is None:
        pytest.skip("no tavrik tool built")
    tavrik.count(gz)
    out = subprocess.run([tool, "index", str(gz), "--format", "tsv"], capture_output=True,
                         text=True, check=True, env=dict(os.environ)).stdout
    fields = dict(line.split("\t", 1) for line in out.splitlines())
    assert fields["origin"] == "read from the cache folder"
    assert fields["stored_at"] == os.path.join(cache_folder, os.listdir(cache_folder)[0])


def test_concurrent_writers_of_one_entry_leave_one_whole_entry(gz, cache_folder):
    fd = os.open(gz, os.O_RDONLY)
    data = _compressed.CompressedIndex.build(fd, 1, str(gz)).save()
    os.close(fd)
    key = _index_cache.file_key(str(gz), os.stat(gz))
    folder = str(cache_folder)

    def write():
        for _ in range(20):
            _index_cache.store(folder, key, data)

    threads = [threading.Thread(target=write) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert os.listdir(folder) == [_index_cache.stem(key) + _index_cache.SUFFIX]
    assert _index_cache.load(folder, key) == data


def test_the_cache_stays_within_its_limit(tmp_path, cache_folder, monkeypatch):
    monkeypatch.setenv("TAVRIK_INDEX_CACHE_SIZE", "1")
    for i in range(3):
        path = tmp_path / f"{i}.gz"
        path.write_bytes(gzip.compress(text_lines(100 * (i + 1))))
        tavrik.count(path)
    assert len(os.listdir(cache_folder)) == 1


# Dask

def test_read_text_of_gzip_files_cut_by_blocksize_equals_dask(tmp_path, plain, cache_folder):
    _, files = plain
    for i in range(3):
        (tmp_path / f"log-{i}.gz").write_bytes(gzip.compress(files["log"][i * 1000:]))
    pattern = str(tmp_path / "log-*.gz")
    ours = tavrik.dask.read_text(pattern, blocksize="100kB")
    assert ours.npartitions > 3
    theirs = db.read_text(pattern, blocksize=None)
    assert ours.compute(scheduler="sync") == theirs.compute(scheduler="sync")


def test_each_task_carries_its_checkpoint(tmp_path, plain, cache_folder):
    # Workers elsewhere have no index: reads need only what the task carries.
    _, files = plain
    path = tmp_path / "log.gz"
    path.write_bytes(gzip.compress(files["log"]))
    bag = tavrik.dask.read_text(str(path), blocksize=50_000)
    shutil.rmtree(cache_folder)
    _compressed._recent.clear()
    got = bag.compute(scheduler="sync")
    assert "".join(got).encode() == files["log"]
    assert not cache_folder.exists()


def test_a_gzip_file_whose_name_says_nothing_is_read_decompressed(tmp_path, plain):
    _, files = plain
    path = tmp_path / "app.log"
    path.write_bytes(gzip.compress(files["log"]))
    for kwargs in ({}, {"blocksize": 100_000}):
        lines = tavrik.dask.read_text(str(path), **kwargs).compute(scheduler="sync")
        assert "".join(lines).encode() == files["log"]


def test_read_csv_of_a_gzip_file_equals_pandas(tmp_path, plain):
    _, files = plain
    path = tmp_path / "export.csv.gz"
    path.write_bytes(gzip.compress(files["csv"]))
    frame = tavrik.dask.read_csv(str(path), blocksize=40_000)
    assert frame.npartitions > 3
    got = frame.compute(scheduler="sync").reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, pandas.read_csv(path))


def test_workers_in_other_processes_read_their_ranges_from_the_checkpoints(client, tmp_path, plain):
    _, files = plain
    path = tmp_path / "export.csv.gz"
    path.write_bytes(gzip.compress(files["csv"]))
    frame = tavrik.dask.read_csv(str(path), blocksize=30_000)
    assert frame.npartitions > 3
    got = client.compute(frame, sync=True).reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, pandas.read_csv(path))
    lines = client.compute(tavrik.dask.read_text(str(path), blocksize=30_000), sync=True)
    assert "".join(lines).encode() == files["csv"].replace(b"\r", b"")


def test_a_compressed_url_is_planned_read_and_counted_by_range_requests(plain, cache_folder):
    fsspec = pytest.importorskip("fsspec")
    _, files = plain
    url = "memory://tavrik-test/events.log.gz"
    with fsspec.open(url, "wb") as out:
        out.write(gzip.compress(files["log"]))
    try:
        ranges = tavrik.plan(url, 6)
        assert len(ranges) == 6 and ranges[-1][1] == len(files["log"])
        assert b"".join(tavrik.read_range(url, s, e) for s, e in ranges) == files["log"]
        assert tavrik.count(url) == files["log"].count(b"\n")
        assert len(os.listdir(cache_folder)) == 1  # kept under the URL and its identity
        lines = tavrik.dask.read_text(url, blocksize=100_000)
        assert lines.npartitions > 3
        assert "".join(lines.compute(scheduler="sync")).encode() == files["log"]
        assert tavrik.plan(url, 2, compression=None)[-1][1] < len(files["log"])  # its own bytes
    finally:
        fsspec.filesystem("memory").rm("/tavrik-test", recursive=True)


def test_a_compressed_file_over_http_is_cut_and_read_by_the_workers(client, tmp_path, plain):
    pytest.importorskip("aiohttp")
    from nginx import Nginx

    _, files = plain
    (tmp_path / "export.csv.gz").write_bytes(gzip.compress(files["csv"]))
    with Nginx(tmp_path) as server:
        url = server.url("export.csv.gz")
        ranges = tavrik.plan(url, 4, quote=b'"')
        assert ranges == tavrik.plan(tmp_path / "export.csv.gz", 4, quote=b'"')
        frame = tavrik.dask.read_csv(url, blocksize=30_000)
        assert frame.npartitions > 3
        got = client.compute(frame, sync=True).reset_index(drop=True)
        pandas.testing.assert_frame_equal(got, pandas.read_csv(tmp_path / "export.csv.gz"))
