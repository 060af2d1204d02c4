"""Compressed files through the binding and the Dask readers, case by case: text, CSV with quoted
newlines, UTF-8 and empty data made by the usual compressors and their variants, planned and read
back with the cache, no index or a named one; Dask's readers over files of every format against
Dask's and pandas' own; damage of every format; named indexes that are no index or belong to
other data; a cache folder with no room left.
"""

import csv
import gzip
import io
import os
import random
import shutil
import subprocess
import zlib

import dask.bag as db
import pandas
import pytest

import tavrik
import tavrik.dask
from tavrik import _compressed

BITS = {"gzip": 1, "zstd": 2, "xz": 3, "bz2": 4}

# A shell command writing the compressed form of {src} to standard output; the format; the
# name's ending (for Dask's compression="infer").
COMPRESSORS = {
    "gzip-1": ("gzip -1 -c {src}", "gzip", ".gz"),
    "gzip-9": ("gzip -9 -c {src}", "gzip", ".gz"),
    "gzip-members": ("head -c 3000 {src} | gzip -c; : | gzip -c; tail -c +3001 {src} | gzip -c",
                     "gzip", ".gz"),
    "pigz-i": ("pigz -i -p 4 -b 32 -c {src}", "gzip", ".gz"),
    "bgzip": ("bgzip -c {src}", "gzip", ".gz"),
    "zstd-T4": ("zstd -q -T4 -c {src}", "zstd", ".zst"),
    "zstd-frames": ("head -c 7000 {src} | zstd -q -c; tail -c +7001 {src} | zstd -q -c", "zstd",
                    ".zst"),
    "pzstd": ("pzstd -q -p 4 -c {src}", "zstd", ".zst"),
    "xz-T4": ("xz -T4 --block-size=40KiB -c {src}", "xz", ".xz"),
    "xz-streams": ("head -c 9000 {src} | xz -c; tail -c +9001 {src} | xz -T2 --block-size=30KiB "
                   "-c", "xz", ".xz"),
    "bzip2": ("bzip2 -c {src}", "bz2", ".bz2"),
    "lbzip2": ("head -c 5 {src} | lbzip2 -c; tail -c +6 {src} | lbzip2 -1 -n 3 -c", "bz2", ".bz2"),
}


def readable(fmt):
    return bool((tavrik.get_library().tavrik_compressed_formats() >> BITS[fmt]) & 1)


def csv_text(rng, count):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["id", "note", "value"])
    for i in range(count):
        note = "".join(rng.choice('ab ,"\n\u00e9') for _ in range(rng.randint(0, 40)))
        writer.writerow([i, note, rng.randint(0, 999)])
    return out.getvalue().encode()


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    rng = random.Random(28)
    files = {
        "text": b"".join(b"%d GET /x/%d %s\n" % (i, i % 97, b"y" * (i % 60)) for i in range(9000)),
        "csv": csv_text(rng, 4000),
        "utf8": "".join(rng.choice("aé€😀 \n") for _ in range(40000)).encode(),
        "empty": b"",
    }
    folder = tmp_path_factory.mktemp("plain")
    for name, data in files.items():
        (folder / name).write_bytes(data)
    return folder, files


@pytest.fixture(autouse=True)
def cache_folder(tmp_path, monkeypatch):
    folder = tmp_path / "cache"
    monkeypatch.setenv("XDG_CACHE_HOME", str(folder))
    _compressed._recent.clear()
    return folder / "tavrik"


def missing_tool(command):
    words = set(command.replace(";", " ").replace("|", " ").split())
    tools = {"gzip", "pigz", "bgzip", "zstd", "pzstd", "xz", "bzip2", "lbzip2"} & words
    return next((tool for tool in sorted(tools) if shutil.which(tool) is None), None)


def compress(name, src, dst):
    command, fmt, _ = COMPRESSORS[name]
    if not readable(fmt):
        pytest.skip(f"this library reads no {fmt}")
    if missing_tool(command):
        pytest.skip(f"{missing_tool(command)} is not installed")
    subprocess.run(f"({command.format(src=src)}) > {dst}", shell=True, check=True)


def records(kind, data):
    if kind == "csv":
        return sum(1 for _ in csv.reader(io.StringIO(data.decode(), newline="")))
    return data.count(b"\n") + (1 if data and not data.endswith(b"\n") else 0)


CASES = [(c, k) for c in COMPRESSORS for k in ("text", "csv")] + [
    (c, k) for c in ("gzip-members", "bgzip", "zstd-frames", "xz-T4", "lbzip2")
    for k in ("utf8", "empty")]


@pytest.mark.parametrize("compressor,kind", CASES, ids=[f"{c}-{k}" for c, k in CASES])
def test_plans_read_back_are_the_decompressed_data(compressor, kind, plain, tmp_path):
    folder, files = plain
    data, rule = files[kind], ({"quote": b'"'} if kind == "csv" else {})
    path = tmp_path / f"data{COMPRESSORS[compressor][2]}"
    compress(compressor, folder / kind, path)
    fd = os.open(path, os.O_RDONLY)
    try:  # checkpoints close together in the cache, so that cuts cross many of them
        _compressed.index_for(fd, str(path), BITS[COMPRESSORS[compressor][1]], spacing=16 << 10)
    finally:
        os.close(fd)
    for index in (None, False, tmp_path / "named.idx"):
        for n in (1, 6, 40):
            ranges = tavrik.plan(path, n, index=index, **rule)
            parts = [tavrik.read_range(path, s, e, index=index) for s, e in ranges]
            assert b"".join(parts) == data, (index, n)
            if kind == "csv":  # whole records only
                for part in parts:
                    list(csv.reader(io.StringIO(part.decode(), newline=""), strict=True))
        assert tavrik.count(path, index=index, **rule) == records(kind, data)
    with pytest.raises(tavrik.TavrikValueError, match="plan.*read_range"):
        tavrik.open(path)


@pytest.fixture(scope="module")
def one_of_each(plain, tmp_path_factory):
    """The text and the CSV, each compressed by one variant of every format."""
    folder, _ = plain
    out = tmp_path_factory.mktemp("each")
    made = {"text": [], "csv": []}
    for name in ("gzip-members", "bgzip", "pzstd", "xz-T4", "lbzip2"):
        command, fmt, ending = COMPRESSORS[name]
        if not readable(fmt) or missing_tool(command):
            continue
        for kind in made:
            path = out / f"{kind}-{name}{'.csv' if kind == 'csv' else '.txt'}{ending}"
            subprocess.run(f"({command.format(src=folder / kind)}) > {path}", shell=True,
                           check=True)
            made[kind].append(path)
    return out, made


def test_read_text_over_every_format_equals_dask(one_of_each):
    out, made = one_of_each
    pattern = str(out / "text-*")
    ours = tavrik.dask.read_text(pattern, blocksize="32KiB")
    assert ours.npartitions > len(made["text"])
    assert ours.compute(scheduler="sync") == db.read_text(pattern, blocksize=None).compute(
        scheduler="sync")


def test_read_csv_of_every_format_equals_pandas(one_of_each):
    _, made = one_of_each
    for path in made["csv"]:
        frame = tavrik.dask.read_csv(str(path), blocksize=20_000)
        assert frame.npartitions > 3, path
        got = frame.compute(scheduler="sync").reset_index(drop=True)
        pandas.testing.assert_frame_equal(got, pandas.read_csv(path))


def test_read_csv_cut_between_many_checkpoints_equals_pandas(tmp_path):
    # A deflate block every 2000 bytes (sync flushes keep the window), and an index with a
    # checkpoint every 64 KiB: every task starts from a window, inside or outside a quoted field.
    data = csv_text(random.Random(5), 24000)
    deflate = zlib.compressobj(6, zlib.DEFLATED, 31)
    path = tmp_path / "long.csv.gz"
    path.write_bytes(b"".join(deflate.compress(data[i:i + 2000]) + deflate.flush(zlib.Z_SYNC_FLUSH)
                             for i in range(0, len(data), 2000)) + deflate.flush())
    fd = os.open(path, os.O_RDONLY)
    try:
        points = _compressed.index_for(fd, str(path), BITS["gzip"], spacing=64 << 10).info()
    finally:
        os.close(fd)
    assert points.start_points > 10
    frame = tavrik.dask.read_csv(str(path), blocksize=40_000)
    assert frame.npartitions > 20
    pandas.testing.assert_frame_equal(frame.compute(scheduler="sync").reset_index(drop=True),
                                      pandas.read_csv(path))
    lines = tavrik.dask.read_text(str(path), blocksize=40_000).compute(scheduler="sync")
    assert "".join(lines).encode() == data


def test_read_csv_of_a_gzip_file_named_log_equals_pandas(plain, tmp_path):
    _, files = plain
    path = tmp_path / "export.log"
    path.write_bytes(gzip.compress(files["csv"]))
    got = tavrik.dask.read_csv(str(path), blocksize=20_000).compute(scheduler="sync")
    pandas.testing.assert_frame_equal(got.reset_index(drop=True),
                                      pandas.read_csv(path, compression="gzip"))


@pytest.mark.parametrize("damage", ["flip-one-byte", "cut-at-60%", "cut-last-byte"])
@pytest.mark.parametrize("compressor", ["gzip-members", "bgzip", "pzstd", "xz-T4", "bzip2"])
def test_damaged_data_raises_in_every_reading(compressor, damage, plain, tmp_path):
    folder, _ = plain
    good = tmp_path / "good"
    compress(compressor, folder / "text", good)
    b = good.read_bytes()
    bad = tmp_path / f"bad{COMPRESSORS[compressor][2]}"
    bad.write_bytes({"flip-one-byte": b[: len(b) // 2] + bytes([b[len(b) // 2] ^ 0x10]) +
                     b[len(b) // 2 + 1:], "cut-at-60%": b[: len(b) * 6 // 10],
                     "cut-last-byte": b[:-1]}[damage])
    readings = {
        "plan-and-read": lambda: [tavrik.read_range(bad, s, e) for s, e in tavrik.plan(bad, 4)],
        "count": lambda: tavrik.count(bad, index=False),
        "read_text": lambda: tavrik.dask.read_text(str(bad), blocksize=20_000).compute(
            scheduler="sync"),
    }
    for name, reading in readings.items():
        _compressed._recent.clear()
        with pytest.raises(tavrik.CompressedDataError) as caught:
            reading()
        assert caught.value.offset is not None and str(bad) in str(caught.value), name


@pytest.mark.parametrize("problem", ["garbage", "empty", "cut-short", "other-file"])
def test_a_named_index_that_does_not_fit_is_refused_naming_it(problem, tmp_path):
    path = tmp_path / "data.gz"
    path.write_bytes(gzip.compress(b"a\n" * 500))
    index = tmp_path / "data.idx"
    tavrik.plan(path, 2, index=index)
    saved = index.read_bytes()
    if problem == "other-file":
        path = tmp_path / "other.gz"
        path.write_bytes(gzip.compress(b"b\n" * 7))
    else:
        index.write_bytes({"garbage": random.Random(1).randbytes(len(saved)), "empty": b"",
                           "cut-short": saved[: len(saved) // 2]}[problem])
    refused = index.read_bytes()
    for reading in (lambda: tavrik.plan(path, 2, index=index),
                    lambda: tavrik.count(path, index=index),
                    lambda: tavrik.read_range(path, 0, 4, index=index)):
        with pytest.raises(tavrik.StaleIndexError) as caught:
            reading()
        assert str(index) in str(caught.value) and str(path) in str(caught.value)
    assert index.read_bytes() == refused  # left as it was


@pytest.mark.parametrize("special", ["/dev/zero", "fifo"])
def test_a_named_index_that_is_no_regular_file_is_refused_at_once(special, tmp_path):
    path = tmp_path / "data.gz"
    path.write_bytes(gzip.compress(b"a\n" * 500))
    index = tmp_path / "fifo" if special == "fifo" else special
    if special == "fifo":
        os.mkfifo(index)  # nobody writes: a blocking open would hang
    with pytest.raises(tavrik.TavrikError, match="not a regular file"):
        tavrik.count(path, index=index)


def test_a_full_cache_folder_costs_nothing_but_the_entry(plain, tmp_path, cache_folder):
    if os.geteuid() != 0:
        pytest.skip("mounting a full file system needs root")
    top = cache_folder.parent
    top.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", str(top)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        with open(top / "fill", "wb") as fill:
            try:
                fill.write(b"\0" * (1 << 20))
            except OSError:
                pass
        _, files = plain
        data = files["text"] * 8
        path = tmp_path / "data.gz"
        path.write_bytes(gzip.compress(data, 1))
        assert b"".join(tavrik.read_range(path, s, e) for s, e in tavrik.plan(path, 3)) == data
        assert tavrik.count(path) == data.count(b"\n")
        assert sorted(os.listdir(top)) == ["fill"] + (["tavrik"] if cache_folder.exists() else [])
        assert not cache_folder.exists() or os.listdir(cache_folder) == []
    finally:
        subprocess.run(["umount", str(top)], capture_output=True)
