"""The tool on compressed files, case by case: data of many kinds (text, binary, UTF-8, CSV with
quoted newlines and escapes, CRLF and NUL records, empty, no last newline) compressed by the
usual tools and their variants, read by count, plan, exec and split from the file and from
standard input; damage of every format at several places; index files that are no index or
belong to other data; a cache folder that cannot be written.
"""
import csv
import gzip
import io
import os
import pathlib
import random
import shutil
import subprocess
import tempfile
import zlib

import pytest

TOOL = os.environ["TAVRIK_TOOL"]


def run(*args, env, stdin=None, user=None, tool=TOOL):
    command = [tool, *map(str, args)]
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
    return subprocess.run(command, input=stdin, capture_output=True, env=env, timeout=120)


def ok(*args, env, stdin=None):
    r = run(*args, env=env, stdin=stdin)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout


def readable():
    out = subprocess.run([TOOL, "--version"], capture_output=True, text=True).stdout
    line = next((l for l in out.splitlines() if "compressed formats:" in l), "")
    return {name.strip() for name in line.split(":", 1)[-1].split(",") if name.strip()}


READABLE = readable()


def _gzip_with_every_header_field(data):
    """FEXTRA, FNAME, FCOMMENT and FHCRC, as no common tool writes them together."""
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = deflate.compress(data) + deflate.flush()
    header = b"\x1f\x8b\x08\x1e\0\0\0\0\0\xff" + b"\x06\x00AB\x02\x00xy" + b"n.txt\0" + b"note\0"
    header += (zlib.crc32(header) & 0xFFFF).to_bytes(2, "little")
    return header + body + zlib.crc32(data).to_bytes(4, "little") + len(data).to_bytes(4, "little")


def _gzip_of_small_blocks(data):
    """A deflate block every 2000 bytes (sync flushes keep the window), so that a small spacing
    puts checkpoints with windows close together."""
    deflate = zlib.compressobj(6, zlib.DEFLATED, 31)
    pieces = [deflate.compress(data[i:i + 2000]) + deflate.flush(zlib.Z_SYNC_FLUSH)
              for i in range(0, len(data), 2000)]
    return b"".join(pieces) + deflate.flush()


# How each variant is made: a shell command on {src} writing standard output (or a function of
# the data), and the format the tool reads it as.
COMPRESSORS = {
    "gzip-1": ("gzip -1 -c {src}", "gzip"),
    "gzip-9": ("gzip -9 -c {src}", "gzip"),
    "gzip-members": ("head -c 3000 {src} | gzip -c; : | gzip -c; tail -c +3001 {src} | gzip -c",
                     "gzip"),
    "gzip-header-fields": (_gzip_with_every_header_field, "gzip"),
    "gzip-small-blocks": (_gzip_of_small_blocks, "gzip"),
    "pigz-i": ("pigz -i -p 4 -b 32 -c {src}", "gzip"),
    "bgzip": ("bgzip -c {src}", "gzip"),
    "zstd-T4": ("zstd -q -T4 -c {src}", "zstd"),
    "zstd-frames": ("head -c 7000 {src} | zstd -q -c; tail -c +7001 {src} | zstd -q --no-check -c",
                    "zstd"),
    "zstd-skippable": (r"printf '\120\052\115\030\003\000\000\000abc'; zstd -q -c < {src}", "zstd"),
    "pzstd": ("pzstd -q -p 4 -c {src}", "zstd"),
    "xz-T4": ("xz -T4 --block-size=40KiB -c {src}", "xz"),
    "xz-streams": ("head -c 9000 {src} | xz --check=sha256 -c; tail -c +9001 {src} | xz -T2 "
                   "--check=none --block-size=30KiB -c", "xz"),
    "bzip2-9": ("bzip2 -9 -c {src}", "bz2"),
    "lbzip2": ("head -c 5 {src} | lbzip2 -c; tail -c +6 {src} | lbzip2 -1 -n 3 -c", "bz2"),
}


def csv_text(rng, count, escape=False):
    if escape:  # backslash escapes, no doubled quotes
        pieces = ["a", '\\"', "\\\\", "\n", ",", " "]
        return "".join('%d,"%s",x\n' % (i, "".join(rng.choice(pieces) for _ in range(
            rng.randint(0, 30)))) for i in range(count)).encode()
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["id", "text", "n"])
    for i in range(count):
        writer.writerow([i, "".join(rng.choice('ab ,"\n\u00e9') for _ in range(rng.randint(0, 50))),
                         rng.randint(0, 999)])
    return out.getvalue().encode()


def data_sets():
    rng = random.Random(28)
    return {
        "text": b"".join(b"%d GET /x/%d %s\n" % (i, i % 97, b"y" * (i % 60)) for i in range(12000)),
        "binary": bytes(rng.getrandbits(8) for _ in range(150000)),
        "utf8": "".join(rng.choice("aé€😀 \n") for _ in range(60000)).encode(),
        "csv": csv_text(rng, 5000),
        "csv-escape": csv_text(rng, 4000, escape=True),
        "csv-long": csv_text(rng, 24000),  # about 20 checkpoints 64 KiB apart
        "crlf": b"".join(b"%d rec\r\nmore\n" % i for i in range(10000)),
        "nul": b"".join(b"%d\nrec\0" % i for i in range(15000)),
        "no-last-newline": b"a\nbb\nccc",
        "empty": b"",
    }


RULES = {
    "csv": ["--quote", '"'],
    "csv-long": ["--quote", '"'],
    "csv-escape": ["--quote", '"', "--escape", "\\\\", "--no-doublequote"],
    "crlf": ["--pattern", "\\r\\n"],
    "nul": ["--delimiter", "\\0"],
}

# Every compressor on text and CSV; the other data on one variant of each format.
CASES = [(c, d) for c in COMPRESSORS for d in ("text", "csv")] + [
    (c, d) for c in ("gzip-small-blocks", "bgzip", "zstd-frames", "xz-T4", "lbzip2")
    for d in ("binary", "utf8", "csv-escape", "crlf", "nul", "no-last-newline", "empty")] + [
    (c, "csv-long") for c in ("gzip-small-blocks", "bgzip", "xz-T4")]


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    return {**os.environ, "XDG_CACHE_HOME": str(tmp_path_factory.mktemp("cache"))}


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    folder = tmp_path_factory.mktemp("plain")
    files = data_sets()
    for name, data in files.items():
        (folder / name).write_bytes(data)
    return folder, files


def compress(name, src, dst):
    how, fmt = COMPRESSORS[name]
    if fmt not in READABLE:
        pytest.skip(f"this build reads no {fmt}")
    if callable(how):
        dst.write_bytes(how(src.read_bytes()))
        return
    for tool in {"gzip", "pigz", "bgzip", "zstd", "pzstd", "xz", "bzip2", "lbzip2"} & set(
            how.replace(";", " ").replace("|", " ").split()):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    subprocess.run(f"({how.format(src=src)}) > {dst}", shell=True, check=True)


def ends_of(plan_tsv):
    return [int(row.split(b"\t")[2]) for row in plan_tsv.splitlines()[1:]]


@pytest.mark.parametrize("compressor,kind", CASES, ids=[f"{c}-{d}" for c, d in CASES])
def test_every_reading_gives_the_decompressed_records(compressor, kind, plain, env, tmp_path):
    folder, files = plain
    data, rule, src = files[kind], RULES.get(kind, []), folder / kind
    path = tmp_path / "data.z"  # the name says nothing: the format is found by its first bytes
    compress(compressor, src, path)
    want = int(ok("count", src, *rule, env=env))
    index = tmp_path / "close.idx"  # checkpoints close together: cuts cross many of them
    ok("index", path, "--spacing", "64K", "--index", index, env=env)
    record_ends = set(ends_of(ok("plan", src, "-n", 10**6, "-q", *rule, "--format", "tsv",
                                 env=env)))

    assert int(ok("count", path, *rule, env=env)) == want
    assert int(ok("count", path, *rule, "--no-index", env=env)) == want
    for n in (3, 17):
        ends = ends_of(ok("plan", path, "-n", n, "-q", "--index", index, *rule, "--format", "tsv",
                          env=env))
        assert set(ends) <= record_ends | {0}, "a cut inside a record"
        if COMPRESSORS[compressor][1] == "gzip":  # cut anywhere: the plain file's plan
            assert ends == ends_of(ok("plan", src, "-n", n, "-q", *rule, "--format", "tsv",
                                      env=env))
        parts = tmp_path / f"parts-{n}"
        parts.mkdir()
        ok("exec", path, "-n", n, "-j", 4, "-q", "--index", index, *rule, "--", "sh", "-c",
           'cat > "$0/$TAVRIK_PARTITION"', parts, env=env)
        names = sorted(os.listdir(parts), key=int)
        assert b"".join((parts / p).read_bytes() for p in names) == data
        assert [int(p) for p in names] == list(range(len(ends)))
    ok("split", path, "-n", 4, "-q", *rule, "--prefix", tmp_path / "file-", env=env)
    pieces = sorted(p for p in os.listdir(tmp_path) if p.startswith("file-"))
    assert b"".join((tmp_path / p).read_bytes() for p in pieces) == data

    stream = path.read_bytes()
    assert int(ok("count", "-", *rule, env=env, stdin=stream)) == want
    out = ok("exec", "-", "--block", "16K", *rule, "--", "wc", "-c", env=env, stdin=stream)
    assert sum(map(int, out.split())) == len(data)
    ok("split", "-", "-C", "20K", *rule, "--prefix", tmp_path / "stdin-", env=env, stdin=stream)
    pieces = sorted(p for p in os.listdir(tmp_path) if p.startswith("stdin-"))
    assert b"".join((tmp_path / p).read_bytes() for p in pieces) == data


def test_compression_none_on_standard_input_keeps_the_bytes(plain, env, tmp_path):
    _, files = plain
    stream = gzip.compress(files["text"])
    ok("split", "-", "--compression", "none", "-l", 10**9, "--prefix", tmp_path / "raw-",
       env=env, stdin=stream)
    assert (tmp_path / "raw-00").read_bytes() == stream


def test_a_compressed_size_that_is_a_multiple_of_the_page_size(env, tmp_path):
    # Stored blocks: one more byte of data, one more compressed byte (or a block header more).
    def made(pad):
        return b"0123456789abcdef\n" * 2000 + b"x" * pad + b"\n"

    pad = next(p for p in range(8192) if len(gzip.compress(made(p), 0, mtime=0)) % 4096 == 0)
    data = made(pad)
    stream = gzip.compress(data, 0, mtime=0)
    assert len(stream) % 4096 == 0
    path = tmp_path / "page.gz"
    path.write_bytes(stream)
    want = str(data.count(b"\n")).encode()
    assert ok("count", path, env=env).strip() == want
    assert ok("count", "-", env=env, stdin=stream).strip() == want
    out = ok("exec", path, "-n", 3, "--", "wc", "-c", env=env)
    assert sum(map(int, out.split())) == len(data)


# Damage: every reading fails, naming the input and the compressed offset, and split leaves no
# piece behind.

DAMAGED_FORMATS = ["gzip-members", "pigz-i", "bgzip", "zstd-T4", "pzstd", "xz-T4", "bzip2-9"]
DAMAGE = {
    "flip-one-byte": lambda b: b[: len(b) // 2] + bytes([b[len(b) // 2] ^ 0x10])
    + b[len(b) // 2 + 1:],
    "cut-at-10%": lambda b: b[: len(b) // 10],
    "cut-at-60%": lambda b: b[: len(b) * 6 // 10],
    "cut-last-byte": lambda b: b[:-1],
    "trailing-garbage": lambda b: b + b"garbage\n",
}
READINGS = {
    "count": ["count", "{f}"],
    "count-no-index": ["count", "{f}", "--no-index"],
    "exec": ["exec", "{f}", "-n", "4", "--", "wc", "-l"],
    "split": ["split", "{f}", "-n", "3", "--prefix", "{d}/piece-"],
    "count-stdin": ["count", "-"],
    "exec-stdin": ["exec", "-", "--block", "64K", "--", "wc", "-l"],
    "split-stdin": ["split", "-", "-l", "1000", "--prefix", "{d}/piece-"],
}


@pytest.mark.parametrize("damage", sorted(DAMAGE))
@pytest.mark.parametrize("compressor", DAMAGED_FORMATS)
def test_damaged_data_fails_in_every_reading(compressor, damage, plain, env, tmp_path):
    folder, _ = plain
    good = tmp_path / "good"
    compress(compressor, folder / "text", good)
    bad = tmp_path / "bad.data"
    bad.write_bytes(DAMAGE[damage](good.read_bytes()))
    for reading, args in READINGS.items():
        stdin = bad.read_bytes() if reading.endswith("stdin") else None
        r = run(*[a.format(f=bad, d=tmp_path) for a in args], env=env, stdin=stdin)
        err = r.stderr.decode()
        assert r.returncode != 0, f"{reading}: status 0 ({r.stdout[:60]!r})"
        assert "offset" in err and (str(bad) if stdin is None else "standard input") in err, (
            reading, err)
        assert not [p for p in os.listdir(tmp_path) if p.startswith("piece-")], reading


# Named indexes that cannot be used, and the cache folder's entry after a rewrite.

def _same_size_other_lines(path, reference):
    """Rewrites path with other records and the same size and mtime (stored blocks)."""
    path.write_bytes(gzip.compress(b"aa" * 250 + b"a\n" * 250, 0, mtime=0))
    os.utime(path, ns=(reference.st_atime_ns, reference.st_mtime_ns))


@pytest.mark.parametrize("problem,words", [
    ("garbage", "not an index"),
    ("empty", "not an index"),
    ("cut-short", "index is"),
    ("other-file", "stale"),
    ("rewritten-same-size-and-mtime", "stale"),
])
def test_a_named_index_that_does_not_fit_is_refused(problem, words, env, tmp_path):
    path = tmp_path / "data.gz"
    path.write_bytes(gzip.compress(b"a\n" * 500, 0, mtime=0))
    index = tmp_path / "data.idx"
    ok("index", path, "--index", index, env=env)
    saved = index.read_bytes()
    if problem == "garbage":
        index.write_bytes(random.Random(1).randbytes(len(saved)))
    elif problem == "empty":
        index.write_bytes(b"")
    elif problem == "cut-short":
        index.write_bytes(saved[: len(saved) // 2])
    elif problem == "other-file":
        other = tmp_path / "other.gz"
        other.write_bytes(gzip.compress(b"b\n" * 7))
        path = other
    else:
        _same_size_other_lines(path, os.stat(path))
    refused = index.read_bytes()
    for command, *rest in (["count"], ["plan", "-n", 2], ["exec", "--", "wc", "-l"]):
        r = run(command, path, "--index", index, *rest, env=env)
        err = r.stderr.decode()
        assert r.returncode == 1 and r.stdout == b"", err
        assert words in err and str(index) in err and str(path) in err, err
    assert index.read_bytes() == refused  # left as it was, not overwritten


@pytest.mark.parametrize("special", ["/dev/zero", "/dev/full", "fifo", "directory"])
def test_a_named_index_that_is_no_regular_file_is_refused_at_once(special, env, tmp_path):
    path = tmp_path / "data.gz"
    path.write_bytes(gzip.compress(b"a\n" * 500))
    index = {"fifo": tmp_path / "fifo", "directory": tmp_path}.get(special, special)
    if special == "fifo":
        os.mkfifo(index)  # nobody writes: a blocking open would hang
    for command, *rest in (["count"], ["index"], ["exec", "--", "wc", "-l"]):
        r = run(command, path, "--index", index, *rest, env=env)  # read without end, before
        err = r.stderr.decode()
        assert r.returncode == 1 and r.stdout == b"", err
        assert str(index) in err, err


def test_a_cache_entry_of_a_file_rewritten_with_its_size_and_mtime_is_rebuilt(env, tmp_path):
    path = tmp_path / "data.gz"
    path.write_bytes(gzip.compress(b"a\n" * 500, 0, mtime=0))
    assert int(ok("count", path, env=env)) == 500
    _same_size_other_lines(path, os.stat(path))
    assert int(ok("count", path, env=env)) == 250


def _unwritable_cache(kind, folder):
    """The cache folder (its tavrik folder made) and the user to run as."""
    (folder / "tavrik").mkdir(parents=True)
    if kind == "read-only":
        os.chmod(folder / "tavrik", 0o555)
        if os.geteuid() != 0:
            return None
        if shutil.which("setpriv") is None:
            pytest.skip("no setpriv to drop root")
        return 65534  # root writes anywhere: run as nobody
    if os.geteuid() != 0:
        pytest.skip("mounting a full file system needs root")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", str(folder)],
                       capture_output=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    (folder / "tavrik").mkdir()
    with open(folder / "fill", "wb") as fill:
        try:
            fill.write(b"\0" * (1 << 20))
        except OSError:
            pass
    return None


@pytest.mark.parametrize("kind", ["read-only", "full"])
def test_a_cache_folder_that_cannot_be_written_costs_only_a_warning(kind):
    data = b"".join(b"%d\n" % i for i in range(300000))
    # Outside pytest's folders, which only their owner may enter.
    top = pathlib.Path(tempfile.mkdtemp(prefix="tavrik-cache-"))
    os.chmod(top, 0o755)
    path = top / "data.gz"
    path.write_bytes(gzip.compress(data, 1))
    os.chmod(path, 0o644)
    folder = top / "cache"
    try:
        user = _unwritable_cache(kind, folder)
        env = {**os.environ, "XDG_CACHE_HOME": str(folder)}
        tool = TOOL
        if user is not None:
            # The checkout may sit in a folder only its owner enters: the other user runs copies
            # of the tool and the library from here.
            tool = str(top / "tavrik")
            shutil.copy(TOOL, tool)
            for lib in pathlib.Path(TOOL).resolve().parents[1].glob("libtavrik.so*"):
                shutil.copy(lib, top / lib.name)
            env["LD_LIBRARY_PATH"] = str(top)
        for args in (["count", path], ["exec", path, "-n", 3, "--", "wc", "-l"]):
            r = run(*args, env=env, user=user, tool=tool)
            assert r.returncode == 0, r.stderr.decode()
            assert sum(map(int, r.stdout.split())) == 300000
            assert "kept nowhere" in r.stderr.decode()
        assert os.listdir(folder / "tavrik") == []  # no temporary file left
    finally:
        if kind == "full":
            subprocess.run(["umount", str(folder)], capture_output=True)
        shutil.rmtree(top, ignore_errors=True)


@pytest.mark.parametrize("compressor", ["gzip-1", "bgzip", "zstd-skippable", "xz-T4", "lbzip2"])
def test_commands_that_cut_the_file_s_bytes_refuse_every_format(compressor, plain, env, tmp_path):
    folder, _ = plain
    path = tmp_path / "data.z"
    compress(compressor, folder / "text", path)
    fmt = COMPRESSORS[compressor][1]
    for command in (["partition", path, "-n", 2], ["chunks", path]):
        r = run(*command, env=env)
        assert r.returncode == 1 and r.stdout == b""
        assert r.stderr.decode().startswith(f"tavrik: {command[0]}: {path} is {fmt}-compressed, "
                                            f"and {command[0]} cuts the file's own bytes"), r.stderr


@pytest.mark.parametrize("tail", [b"x", b"garbage\n", b"\0\0\0\0x"])
def test_bytes_after_the_last_gzip_member_are_named_alike_in_a_file_and_a_stream(tail, env,
                                                                                   tmp_path):
    members = gzip.compress(b"a\n" * 100) + gzip.compress(b"b\n" * 100)
    path = tmp_path / "data.gz"
    path.write_bytes(members + tail)
    want = (f"corrupt gzip data at compressed offset {len(members)}: data after the last member "
            "is not a gzip member")
    for target, stdin in ((path, None), ("-", path.read_bytes())):
        r = run("count", target, env=env, stdin=stdin)
        assert r.returncode == 1 and want in r.stderr.decode(), r.stderr


def test_one_named_index_for_several_files_is_a_usage_error(env, tmp_path):
    paths = [tmp_path / f"{i}.gz" for i in range(2)]
    for i, path in enumerate(paths):
        path.write_bytes(gzip.compress(b"a\n" * (10 + i)))
    r = run("count", *paths, "--index", tmp_path / "one.idx", env=env)
    assert r.returncode == 2 and r.stdout == b"" and "--index" in r.stderr.decode()
    assert not (tmp_path / "one.idx").exists()
