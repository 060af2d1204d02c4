"""The tool on compressed files: every format this build reads, made by the usual compressors,
planned, counted, run and split by its decompressed records, and compared byte for byte with
the decompressed file; corrupt, truncated and stale-index cases; the index cache folder.
"""
import csv
import gzip
import io
import os
import random
import shutil
import subprocess
import threading

import pytest

TOOL = os.environ["TAVRIK_TOOL"]

# How each variant is made from the plain file (shell, with {src} and {dst}); the format that
# the tool then reports.
VARIANTS = {
    "gzip": ("gzip -6 -c {src} > {dst}", "gzip"),
    "gzip-members": ("head -c 300000 {src} | gzip -c > {dst}; tail -c +300001 {src} | gzip -1 -c "
                     ">> {dst}", "gzip"),
    "pigz": ("pigz -p 4 -c {src} > {dst}", "gzip"),
    "bgzip": ("bgzip -c {src} > {dst}", "gzip"),
    "zstd": ("zstd -q -T2 -c {src} > {dst}", "zstd"),
    "pzstd": ("pzstd -q -p 4 -c {src} > {dst}", "zstd"),
    "xz": ("xz -T2 --block-size=200KiB -c {src} > {dst}", "xz"),
    "bzip2": ("bzip2 -1 -c {src} > {dst}", "bz2"),
}


def run(*args, env, stdin=None, timeout=120):
    return subprocess.run([TOOL, *map(str, args)], input=stdin, capture_output=True, env=env,
                          timeout=timeout)


def ok(*args, env, stdin=None):
    r = run(*args, env=env, stdin=stdin)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout.decode()


def formats_of_this_build():
    out = subprocess.run([TOOL, "--version"], capture_output=True, text=True).stdout
    line = next((l for l in out.splitlines() if "compressed formats:" in l), "")
    return {name.strip() for name in line.split(":", 1)[-1].split(",") if name.strip()}


READABLE = formats_of_this_build()


def log_lines(count, seed):
    rng = random.Random(seed)
    words = [b"GET", b"POST", b"/index.html", b"/api/v1/items", b"200", b"404", b"ok", b"x" * 40]
    return b"".join(b" ".join(rng.choice(words) for _ in range(rng.randint(3, 12))) + b"\n"
                    for _ in range(count))


def csv_records(count, seed):
    rng = random.Random(seed)
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["id", "text", "n"])
    for i in range(count):
        text = "".join(rng.choice(["a", "b", " ", "\n", '"', ","])
                       for _ in range(rng.randint(0, 60)))
        writer.writerow([i, text, rng.randint(0, 10**6)])
    return out.getvalue().encode()


@pytest.fixture(scope="module")
def cache(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cache")
    return {**os.environ, "XDG_CACHE_HOME": str(folder)}


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    d = tmp_path_factory.mktemp("plain")
    files = {"log": log_lines(40000, 1), "csv": csv_records(12000, 2)}
    for name, data in files.items():
        (d / name).write_bytes(data)
    return d, files


def make(variant, src, dst):
    command, _ = VARIANTS[variant]
    tool = command.split()[0]
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed")
    subprocess.run(command.format(src=src, dst=dst), shell=True, check=True)


@pytest.fixture(scope="module", params=sorted(VARIANTS))
def compressed(request, plain, tmp_path_factory, cache):
    """(variant, {kind: path of the compressed file}); an index with close checkpoints is
    built first, so that plans cut between many start points."""
    variant = request.param
    d, files = plain
    out = tmp_path_factory.mktemp(variant)
    paths = {}
    for kind in files:
        paths[kind] = out / f"{kind}.{variant}"
        make(variant, d / kind, paths[kind])
    fmt = VARIANTS[variant][1]
    if fmt not in READABLE:
        r = run("count", paths["log"], env=cache)
        assert r.returncode == 1 and f"{fmt}-compressed" in r.stderr.decode()
        assert "this build of tavrik reads" in r.stderr.decode()
        pytest.skip(f"this build reads no {fmt}")
    for path in paths.values():
        ok("index", path, "--spacing", "64K", env=cache)
    return variant, paths


def tsv_ranges(text):
    rows = text.splitlines()[1:]
    return [tuple(map(int, row.split("\t")[1:3])) for row in rows]


RULES = {"log": [], "csv": ["--quote", '"']}


def test_counts_equal_those_of_the_decompressed_file(compressed, plain, cache):
    _, paths = compressed
    _, files = plain
    assert int(ok("count", paths["log"], env=cache)) == files["log"].count(b"\n")
    rows = sum(1 for _ in csv.reader(io.StringIO(files["csv"].decode(), newline="")))
    assert int(ok("count", paths["csv"], "--quote", '"', env=cache)) == rows


def test_a_first_count_reads_the_file_once_and_keeps_its_index(compressed, plain, tmp_path):
    _, paths = compressed
    _, files = plain
    rows = sum(1 for _ in csv.reader(io.StringIO(files["csv"].decode(), newline="")))
    for threads in (1, 2, 4):  # CSV on 4 threads: the index first, then the count from it
        assert int(ok("count", paths["log"], "--no-index", "--threads", threads,
                      env=os.environ)) == files["log"].count(b"\n")
        fresh = {**os.environ, "XDG_CACHE_HOME": str(tmp_path / f"cache-{threads}")}
        for _ in range(2):  # built while counting, then read from the cache folder
            assert int(ok("count", paths["csv"], "--quote", '"', "--threads", threads,
                          env=fresh)) == rows
        assert len(list((tmp_path / f"cache-{threads}").rglob("*.tavrik-index"))) == 1


@pytest.mark.parametrize("kind", ["log", "csv"])
@pytest.mark.parametrize("n", [1, 7, 64])
def test_plans_equal_the_plan_of_the_decompressed_file(compressed, plain, cache, kind, n):
    variant, paths = compressed
    d, _ = plain
    got = tsv_ranges(ok("plan", paths[kind], "-n", n, "--format", "tsv", *RULES[kind], env=cache))
    want = tsv_ranges(ok("plan", d / kind, "-n", n, "--format", "tsv", *RULES[kind], env=cache))
    if VARIANTS[variant][1] == "gzip" or n == 1:
        assert got == want
    else:  # cut where the format's own blocks allow: fewer ranges, the same kind of cuts
        assert got[-1][1] == want[-1][1] and len(got) <= n
        assert {e for _, e in got} <= {e for _, e in tsv_ranges(
            ok("plan", d / kind, "-n", 10**6, "--format", "tsv", *RULES[kind], env=cache))}


CAPTURE = 'cat > "$0/$TAVRIK_PARTITION"'


@pytest.mark.parametrize("kind", ["log", "csv"])
def test_exec_partitions_joined_are_the_decompressed_file(compressed, plain, cache, tmp_path, kind):
    _, paths = compressed
    _, files = plain
    out = tmp_path / "parts"
    out.mkdir()
    ok("exec", paths[kind], "-n", 6, "-j", 6, *RULES[kind], "--", "sh", "-c", CAPTURE, out,
       env=cache)
    parts = [(out / name).read_bytes() for name in sorted(os.listdir(out), key=int)]
    assert b"".join(parts) == files[kind]
    if kind == "csv":  # every part is whole CSV records
        for part in parts:
            list(csv.reader(io.StringIO(part.decode(), newline=""), strict=True))
    assert all(p.endswith(b"\n") for p in parts)


def test_exec_header_and_wc(compressed, plain, cache):
    _, paths = compressed
    _, files = plain
    out = ok("exec", paths["log"], "-n", 4, "-j", 4, "--", "wc", "-l", env=cache)
    assert sum(int(x) for x in out.split()) == files["log"].count(b"\n")
    out = ok("exec", paths["csv"], "-n", 3, "--quote", '"', "--header", 1, "--", "head", "-n",
             1, env=cache)
    assert out == "id,text,n\n" * 3


def test_split_writes_decompressed_pieces(compressed, plain, cache, tmp_path):
    _, paths = compressed
    _, files = plain
    ok("split", paths["csv"], "-n", 5, "--quote", '"', "--prefix", tmp_path / "p-", env=cache)
    names = sorted(p for p in os.listdir(tmp_path) if p.startswith("p-"))
    assert b"".join((tmp_path / n).read_bytes() for n in names) == files["csv"]


def test_count_and_exec_of_a_compressed_stream(compressed, plain, cache, tmp_path):
    _, paths = compressed
    _, files = plain
    data = paths["log"].read_bytes()
    assert int(ok("count", "-", env=cache, stdin=data)) == files["log"].count(b"\n")
    out = ok("exec", "-", "--block", "100K", "--", "wc", "-c", env=cache, stdin=data)
    assert sum(int(x) for x in out.split()) == len(files["log"])


def test_index_shows_what_it_holds(compressed, plain, cache):
    variant, paths = compressed
    _, files = plain
    fields = dict(line.split("\t", 1) for line in
                  ok("index", paths["log"], "--format", "tsv", env=cache).splitlines())
    assert fields["format"] == VARIANTS[variant][1]
    assert int(fields["decompressed_size"]) == len(files["log"])
    assert int(fields["compressed_size"]) == os.path.getsize(paths["log"])
    assert int(fields["start_points"]) >= 1
    assert fields["stored_at"].startswith(cache["XDG_CACHE_HOME"] + "/tavrik/")
    assert os.path.getsize(fields["stored_at"]) == int(fields["index_size"])
    assert fields["origin"] == "read from the cache folder"


# Faults, on gzip (every build reads it).

@pytest.fixture()
def gz(tmp_path, plain):
    _, files = plain
    path = tmp_path / "data.log.gz"
    path.write_bytes(gzip.compress(files["log"], 6))
    return path


def test_commands_that_map_the_file_refuse_it(gz, cache):
    for command in (["partition", gz, "-n", 2], ["chunks", gz]):
        r = run(*command, env=cache)
        err = r.stderr.decode()
        assert r.returncode == 1 and r.stdout == b""
        assert "gzip-compressed" in err and str(gz) in err and "decompressed" in err


def test_compression_none_reads_the_file_s_bytes(gz, cache):
    assert int(ok("count", gz, "--compression", "none", env=cache)) == gz.read_bytes().count(
        b"\n") + (0 if gz.read_bytes().endswith(b"\n") else 1)
    r = run("count", gz, "--compression", "zstd", env=cache)
    assert r.returncode == 1 and "not zstd data" in r.stderr.decode()


@pytest.mark.parametrize("damage,words", [
    (lambda b: b[: len(b) // 2], "truncated"),
    (lambda b: b[:-8] + bytes(x ^ 0xFF for x in b[-8:-4]) + b[-4:], "crc"),
    (lambda b: b[:-4] + b"\0\0\0\0", "size"),
    (lambda b: b[:3000] + bytes(x ^ 0x55 for x in b[3000:3200]) + b[3200:], "corrupt"),
], ids=["truncated", "crc", "isize", "corrupt-block"])
@pytest.mark.parametrize("how", ["count", "plan", "exec", "split", "count-stdin", "exec-stdin"])
def test_damaged_data_fails_with_the_file_and_offset(gz, cache, tmp_path, damage, words, how):
    bad = tmp_path / "bad.gz"
    bad.write_bytes(damage(gz.read_bytes()))
    stdin = bad.read_bytes() if how.endswith("stdin") else None
    target = "-" if stdin is not None else bad
    args = {
        "count": ["count", target], "count-stdin": ["count", target],
        "plan": ["plan", target, "-n", 4],
        "exec": ["exec", target, "-n", 4, "--", "wc", "-l"],
        "exec-stdin": ["exec", target, "--block", "64K", "--", "wc", "-l"],
        "split": ["split", target, "-n", 3, "--prefix", tmp_path / "piece-"],
    }[how]
    r = run(*args, env=cache, stdin=stdin)
    err = r.stderr.decode().lower()
    assert r.returncode != 0, err
    assert words in err or ("corrupt" in err and words != "truncated"), err
    assert "offset" in err
    assert (str(bad).lower() if stdin is None else "standard input") in err
    assert not [p for p in os.listdir(tmp_path) if p.startswith("piece-")]  # split left none


def test_a_named_index_is_refused_once_the_file_changes(gz, cache, tmp_path):
    index = tmp_path / "data.idx"
    out = ok("index", gz, "--index", index, "--format", "tsv", env=cache)
    assert f"stored_at\t{index}" in out and index.exists()
    lines = ok("count", gz, "--index", index, env=cache)
    gz.write_bytes(gzip.compress(b"other\n" * 1000))
    r = run("count", gz, "--index", index, env=cache)
    assert r.returncode == 1 and "stale" in r.stderr.decode() and str(index) in r.stderr.decode()
    assert int(ok("count", gz, env=cache)) == 1000  # the cache's entry is rebuilt, not trusted
    assert int(ok("count", gz, "--no-index", env=cache)) == 1000
    assert int(lines) > 1000
    r = run("count", gz, "--index", tmp_path, env=cache)  # a directory: no index
    assert r.returncode == 1


def test_concurrent_writers_leave_one_whole_entry(gz, tmp_path):
    env = {**os.environ, "XDG_CACHE_HOME": str(tmp_path / "c")}
    results = []

    def index():
        results.append(run("index", gz, "--format", "tsv", env=env))

    threads = [threading.Thread(target=index) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r.returncode == 0 for r in results), [r.stderr for r in results]
    folder = tmp_path / "c" / "tavrik"
    assert len(os.listdir(folder)) == 1  # no temporary file left behind
    out = ok("index", gz, "--format", "tsv", env=env)
    fields = dict(line.split("\t", 1) for line in out.splitlines())
    assert fields["origin"] == "read from the cache folder"


def test_the_cache_keeps_the_most_recently_used_within_its_limit(plain, tmp_path):
    _, files = plain
    env = {**os.environ, "XDG_CACHE_HOME": str(tmp_path / "c"), "TAVRIK_INDEX_CACHE_SIZE": "1"}
    for i in range(3):
        path = tmp_path / f"{i}.gz"
        path.write_bytes(gzip.compress(files["log"][: 1000 * (i + 1)]))
        ok("count", path, env=env)
    entries = os.listdir(tmp_path / "c" / "tavrik")
    assert len(entries) == 1
    fields = dict(l.split("\t", 1) for l in
                  ok("index", tmp_path / "2.gz", "--format", "tsv", env=env).splitlines())
    assert fields["origin"] == "read from the cache folder"


def test_index_of_a_plain_file_and_of_stdin_are_refused(plain, cache):
    d, _ = plain
    r = run("index", d / "log", env=cache)
    assert r.returncode == 1 and "not compressed" in r.stderr.decode()
    assert run("index", "-", env=cache).returncode == 2
