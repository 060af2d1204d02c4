"""End-to-end tests of the tavrik command-line tool.

Range listings are checked against a naive Python model of the cutting rules, so a fault in how the
tool calls the library, reads chunks back or prints them shows up as a wrong range.
"""
import csv
import fcntl
import io
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

import pytest

TOOL = os.environ["TAVRIK_TOOL"]
with open(TOOL, "rb") as _tool:
    SANITIZED = b"__asan_init" in _tool.read()  # memory figures and fd exhaustion differ there
TOOL_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                           "tavrik.1")


def run(*args, stdin=None, env=None, timeout=60):
    return subprocess.run([TOOL, *map(str, args)], input=stdin, capture_output=True,
                          env=env, timeout=timeout)


def ok(*args):
    r = run(*args)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    return r.stdout.decode()


def tsv_ranges(text):
    lines = text.splitlines()
    assert lines[0] == "index\tstart\tend\tlength"
    out = []
    for i, line in enumerate(lines[1:]):
        index, start, end, length = map(int, line.split("\t"))
        assert index == i and end - start == length
        out.append((start, end))
    return out


def table_ranges(text):
    rows = text.splitlines()[1:-1]  # between the header and the summary
    out = []
    for row in rows:
        cells = row.split()
        start, end, length = (int(c.replace(",", "")) for c in cells[1:4])
        assert cells[1:4] == [f"{start:,}", f"{end:,}", f"{length:,}"]  # grouped by thousands
        assert end - start == length
        out.append((start, end))
    return out


# Naive models of the library's cutting rules.

def ref_chunks(data, target, pat):
    target, out, start = max(target, 1), [], 0
    while start < len(data):
        i = data.find(pat, start + target)
        end = len(data) if i < 0 or start + target >= len(data) else i + len(pat)
        out.append((start, end))
        start = end
    return out


def ref_partition(data, n, pat):
    size = len(data)
    if size == 0:
        return []
    n = min(n, size)
    bounds, prev = [], 0
    for i in range(1, n):
        t = i * size // n
        if t <= prev:
            continue
        if t >= len(pat) and data[t - len(pat):t] == pat:
            b = t
        else:
            j = data.find(pat, t)
            if j < 0:
                bounds.append(size)
                break
            b = j + len(pat)
        bounds.append(b)
        prev = b
    cuts = [0] + [b for b in bounds if b < size] + [size]
    return list(zip(cuts, cuts[1:]))


def ref_fixed(data, size):
    return [(s, min(s + size, len(data))) for s in range(0, len(data), size)]


def records(rng, count, delim, alphabet=b"abcxyz,0123456789 "):
    parts = [bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 40))) for _ in range(count)]
    return delim.join(parts) + (delim if rng.random() < 0.5 else b"")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    rng = random.Random(7)
    d = tmp_path_factory.mktemp("files")
    made = {}
    for name, data in {
        "lines": records(rng, 400, b"\n"),
        "crlf": records(rng, 300, b"\r\n") + b"tail without end",
        "nul": records(rng, 300, b"\0"),
        "few": b"aaaaaaaaaaaaaaaaaaaaaaaaaaaa\nb",
        "empty": b"",
    }.items():
        (d / name).write_bytes(data)
        made[name] = (str(d / name), data)
    return made


# ---------------------------------------------------------------- listings

LISTINGS = [
    # (file, subcommand arguments, reference)
    ("lines", ["chunks", "--target", "100"], lambda d: ref_chunks(d, 100, b"\n")),
    ("lines", ["chunks", "--target", "1"], lambda d: ref_chunks(d, 1, b"\n")),
    ("crlf", ["chunks", "--target", "250", "--pattern", "\\r\\n"],
     lambda d: ref_chunks(d, 250, b"\r\n")),
    ("nul", ["chunks", "--target", "64", "--delimiter", "\\0"], lambda d: ref_chunks(d, 64, b"\0")),
    ("lines", ["fixed", "--size", "1000"], lambda d: ref_fixed(d, 1000)),
    ("lines", ["partition", "-n", "7"], lambda d: ref_partition(d, 7, b"\n")),
    ("crlf", ["partition", "-n", "5", "--pattern-hex", "0d0a"],
     lambda d: ref_partition(d, 5, b"\r\n")),
    ("nul", ["partition", "-n", "3", "--delimiter", "\\x00"], lambda d: ref_partition(d, 3, b"\0")),
    ("few", ["partition", "-n", "5", "-q"], lambda d: ref_partition(d, 5, b"\n")),
    ("lines", ["partition", "-n", "100000", "-q"], lambda d: ref_partition(d, 100000, b"\n")),
    ("empty", ["partition", "-n", "4", "-q"], lambda d: []),
    ("empty", ["chunks"], lambda d: []),
]


@pytest.mark.parametrize("name,args,reference", LISTINGS,
                         ids=[f"{n}-{' '.join(a)}" for n, a, _ in LISTINGS])
def test_listing_matches_reference_in_every_format(files, name, args, reference):
    path, data = files[name]
    want = reference(data)
    assert tsv_ranges(ok(args[0], path, *args[1:])) == want  # TSV is the default into a pipe

    doc = json.loads(ok(args[0], path, *args[1:], "--format", "json"))
    assert doc["file"] == path and doc["size"] == len(data) and doc["command"] == args[0]
    assert doc["count"] == len(want)
    assert [(r["start"], r["end"]) for r in doc["ranges"]] == want
    assert all(r["length"] == r["end"] - r["start"] for r in doc["ranges"])
    assert [r["index"] for r in doc["ranges"]] == list(range(len(want)))

    table = ok(args[0], path, *args[1:], "--format", "table")
    assert table_ranges(table) == want
    if want:
        lens = [e - s for s, e in want]
        summary = table.splitlines()[-1]
        assert summary.startswith(f"{len(want)} range")
        assert f"smallest {min(lens):,}" in summary and f"largest {max(lens):,}" in summary


def test_json_records_the_options(files):
    path, _ = files["crlf"]
    doc = json.loads(ok("chunks", path, "--target", "2K", "--pattern", "\\r\\n", "--format",
                        "json"))
    assert doc["options"] == {"target": 2048, "delimiter": "\r\n"}
    doc = json.loads(ok("fixed", path, "--size", "1KiB", "--format", "json"))
    assert doc["options"] == {"size": 1024}


def test_table_shows_grouped_numbers_and_share_bars(tmp_path):
    f = tmp_path / "big-records"
    f.write_bytes((b"x" * 999 + b"\n") * 60)  # 60,000 bytes
    table = ok("partition", f, "-n", "3", "--format", "table").splitlines()
    assert table[0].split() == ["index", "start", "end", "length", "share"]
    assert table[1].split()[:5] == ["0", "0", "20,000", "20,000", "33.3%"]
    assert table[3].split()[2] == "60,000"
    bars = [row.split()[5] for row in table[1:4]]
    assert len(set(bars)) == 1 and bars[0]  # equal shares, equal non-empty bars
    assert "60,000 bytes" in table[-1] and "mean 20,000" in table[-1]


ESCAPES = [
    ("--delimiter", "\\t", b"\t"),
    ("--delimiter", "\\0", b"\0"),
    ("--delimiter", "\\\\", b"\\"),
    ("--delimiter", "\\x1e", b"\x1e"),
    ("--delimiter", "\\xFF", b"\xff"),
    ("--delimiter", ";", b";"),
    ("--pattern", "\\r\\n", b"\r\n"),
    ("--pattern", "<\\x00>", b"<\0>"),
    ("--pattern", "\\n", b"\n"),
    ("--pattern-hex", "0D0a", b"\r\n"),
    ("--pattern-hex", "0x1e1f", b"\x1e\x1f"),
]


@pytest.mark.parametrize("option,text,delim", ESCAPES, ids=[f"{o}={t}" for o, t, _ in ESCAPES])
def test_delimiter_escapes(tmp_path, option, text, delim):
    rng = random.Random(text)
    # Every candidate delimiter occurs in the data, so a wrongly decoded one cuts elsewhere.
    data = records(rng, 200, delim, alphabet=b"ab\t\0\\\x1e\x1f\xff;\r\n<>")
    f = tmp_path / "data"
    f.write_bytes(data)
    assert tsv_ranges(ok("partition", f, "-n", 6, option, text)) == ref_partition(data, 6, delim)
    assert tsv_ranges(ok("chunks", f, "--target", 50, option, text)) == ref_chunks(data, 50, delim)


@pytest.mark.parametrize("text,size", [  # as coreutils reads them
    ("4096", 4096), ("1b", 512), ("100b", 51200), ("64K", 65536), ("64k", 65536),
    ("64KiB", 65536), ("64KB", 64000), ("64kB", 64000), ("1MB", 1000000), ("1m", 1 << 20),
    ("2GB", 2000000000), ("1M", 1 << 20), ("1MiB", 1 << 20), ("1G", 1 << 30), ("1GiB", 1 << 30),
    ("1P", 1 << 50), ("1E", 1 << 60), ("1PB", 10 ** 15),
])
def test_size_suffixes(tmp_path, text, size):
    f = tmp_path / "sparse"
    with open(f, "wb") as out:
        out.truncate(3 << 20)
    assert tsv_ranges(ok("fixed", f, "--size", text))[0] == (0, min(size, 3 << 20))


# ---------------------------------------------------------------- errors

BAD = [
    # (arguments, exit status, words in the message)
    (["chunks", "{lines}", "--frobnicate"], 2, "--frobnicate"),
    (["chunks", "{lines}", "--target", "12Q"], 2, "bad size '12Q'"),
    (["chunks", "{lines}", "--target", "-5"], 2, "--target"),
    (["chunks", "{lines}", "--target", "99999999999999999999"], 2, "bad size"),
    (["chunks", "{lines}", "--target", "64kb"], 2, "bad size '64kb'"),  # refused by coreutils
    (["chunks", "{lines}", "--target", "1Mb"], 2, "bad size '1Mb'"),
    (["chunks", "{lines}", "--target", "16E"], 2, "bad size '16E'"),  # beyond 64 bits
    (["chunks", "{lines}", "--target", "1e"], 2, "bad size '1e'"),
    (["fixed", "{lines}", "--size", "0"], 2, "--size must be at least 1"),
    (["fixed", "{lines}"], 2, "--size"),
    (["chunks", "{lines}", "--pattern", ""], 2, "--pattern: must not be empty"),
    (["chunks", "{lines}", "--pattern-hex", ""], 2, "--pattern-hex: must not be empty"),
    (["chunks", "{lines}", "--delimiter", ""], 2, "--delimiter: must not be empty"),
    (["chunks", "{lines}", "--pattern", "\\q"], 2, "bad escape"),
    (["chunks", "{lines}", "--pattern", "ab\\x4"], 2, "bad escape"),
    (["chunks", "{lines}", "--pattern-hex", "0d0"], 2, "hex"),
    (["chunks", "{lines}", "--delimiter", "ab"], 2, "exactly one byte"),
    (["chunks", "{lines}", "--delimiter", ",", "--pattern", ";"], 2, "exclude each other"),
    (["chunks", "{lines}", "--format", "xml"], 2, "--format"),
    (["partition", "{lines}", "-n", "0"], 2, "-n must be at least 1"),
    (["partition", "{lines}", "-n", "abc"], 2, "not a whole number"),
    (["partition", "{lines}", "-n", "-3"], 2, "-n"),
    (["partition", "{lines}"], 2, "--partitions is required"),
    (["partition", "{missing}", "-n", "2"], 1, "{missing}"),
    (["chunks", "{missing}"], 1, "cannot open {missing}: No such file or directory"),
    (["fixed", "{dir}", "--size", "1"], 1, "{dir}"),
    (["plan", "{lines}", "-n", "2", "--mode", "fast"], 2, "--mode"),
    (["exec", "{lines}", "-n", "2"], 2, "needs a command after --"),
    (["exec", "{lines}", "-n", "2", "--"], 2, "needs a command after --"),
    (["exec", "{lines}", "-j", "99999999999999", "--", "true"], 2, "-j must be at most 65536"),
    (["exec", "{lines}", "-j", "x%", "--", "true"], 2, "-j: 'x%' is not a percentage"),
    (["exec", "{lines}", "--halt-on-error", "--fail-fast", "--", "true"], 2, "exclude each other"),
    (["exec", "{lines}", "--cat", "--", "wc", "-l"], 2, "put {{}} in the command"),
    (["exec", "{lines}", "--line-buffer", "-k", "--", "cat"], 2, "exclude each other"),
    (["exec", "{lines}", "--timeout", "soon", "--", "cat"], 2, "--timeout: 'soon'"),
    (["exec", "{lines}", "--termseq", "TERM,10,KILL", "--", "cat"], 2, "in pairs"),
    (["exec", "{lines}", "--termseq", "NOPE,10", "--", "cat"], 2, "'NOPE' is not a signal"),
    # Forgetting "--" is the usual mistake of xargs and parallel users.
    (["exec", "{lines}", "-n", "4", "wc", "-l"], 2,
     "put the command after --, as in: tavrik exec {lines} -n 4 -- wc -l"),
    (["exec", "{lines}", "grep", "line"], 2, "put the command after --"),
    (["partition", "-", "-n", "4"], 2, "only `tavrik exec -` cuts a stream"),
    ([], 2, "subcommand"),
    (["shred", "x"], 2,
     "unknown subcommand 'shred' (use chunks, fixed, partition, plan, count, split, exec, index)"),
    (["partiton", "x"], 2, "unknown subcommand 'partiton'; did you mean partition?"),
    # A misspelt option is reported, not the missing argument it leaves behind.
    (["partition", "{lines}", "--partitons", "3"], 2,
     "unknown option --partitons; did you mean --partitions?"),
    (["exec", "--jbos=2", "{lines}", "--", "true"], 2, "unknown option --jbos; did you mean --jobs?"),
    (["exec", "{lines}", "--json", "--", "true"], 2, "unknown option --json; did you mean --format json?"),
    (["exec", "{lines}", "-P", "4", "--", "true"], 2, "unknown option -P; did you mean -j?"),
    (["plan", "{lines}", "-n", "2", "--window", "1M"], 2, "--window works only with --mode windowed"),
    (["plan", "{lines}", "-n", "2", "--mode", "windowed", "--window", "64000"], 2, "at least 64K"),
    (["exec", "-", "-n", "2", "--", "true"], 2, "-n needs a file"),
    (["exec", "{lines}", "-n", "2", "--block", "1M", "--", "true"], 2, "exclude each other"),
    (["exec", "{lines}", "--header", "one", "--", "true"], 2, "not a whole number"),
    (["chunks", "{lines}", "--quote", '"', "--delimiter", ","], 2, "excludes --delimiter"),
    (["chunks", "{lines}", "--quote", "ab"], 2, "exactly one byte"),
    (["partition", "{lines}", "-n", "2", "--separator", ";"], 2, "only with --quote"),
    (["plan", "{lines}", "-n", "2", "--quote", "\\n"], 2, "--quote: must not be a newline"),
    (["plan", "{lines}", "-n", "2", "--quote", '"', "--separator", "\\r"], 2,
     "--separator: must not be a newline"),
    (["plan", "{lines}", "-n", "2", "--quote", ","], 2,
     "--quote: must differ from the separator (',' by default)"),
    (["plan", "{lines}", "-n", "2", "--quote", ";", "--separator", ";"], 2,
     "--separator: must differ from --quote"),
    (["count", "{lines}", "--threads", "-1"], 2, "--threads"),
    (["plan", "{lines}", "-n", "2", "--threads", "two"], 2, "--threads: 'two' is not a whole number"),
    (["exec", "{lines}", "--threads", "99999", "--", "true"], 2, "--threads must be at most 4096"),
    (["chunks", "{lines}", "--threads", "2"], 2, "unknown option --threads"),  # reads in order
    (["plan", "{lines}", "-n", "2", "--escape", "\\"], 2, "--escape works only with --quote"),
    (["count", "{lines}", "--no-doublequote"], 2, "--no-doublequote works only with --quote"),
    (["split", "{lines}", "-n", "2", "--quote", '"', "--escape", '"'], 2,
     "--escape: must differ from --quote"),
    (["count", "{lines}", "--quote", '"', "--escape", ","], 2,
     "--escape: must differ from the separator (',' by default)"),
    (["count", "{lines}", "--quote", '"', "--separator", ";", "--escape", ";"], 2,
     "--escape: must differ from --separator"),
    (["count", "{lines}", "--quote", '"', "--escape", "\\n"], 2, "--escape: must not be a newline"),
    (["count", "{lines}", "--quote", '"', "--escape", "ab"], 2, "--escape takes exactly one byte"),
    (["count", "{missing}"], 1, "cannot open {missing}: No such file or directory"),
    (["count", "{lines}", "--format", "xml"], 2, "--format"),
]


@pytest.mark.parametrize("args,status,words", BAD, ids=[" ".join(a) or "nothing" for a, _, _ in BAD])
def test_bad_input_gives_one_line_and_status(files, tmp_path, args, status, words):
    names = {"lines": files["lines"][0], "missing": str(tmp_path / "no-such-file"),
             "dir": str(tmp_path)}
    r = run(*(a.format(**names) for a in args))
    err = r.stderr.decode()
    assert r.returncode == status, err
    assert err.count("\n") == 1 and err.startswith("tavrik: "), err
    assert words.format(**names) in err
    assert r.stdout == b""
    if status == 2:  # every usage error points at the help that would have avoided it
        sub = args[0] if args and args[0] in ("chunks", "fixed", "partition", "plan", "count",
                                              "split", "exec") else None
        assert err.endswith(f"(see 'tavrik {sub} --help')\n" if sub else "(see 'tavrik --help')\n")


def test_help_for_every_subcommand_has_an_example():
    for sub in ["chunks", "fixed", "partition", "plan", "count", "split", "exec"]:
        r = run(sub, "--help")
        assert r.returncode == 0 and b"Example" in r.stdout and b"tavrik " + sub.encode() in r.stdout
        assert r.stdout.count(b"Usage:") == 1
    assert run("--help").returncode == 0


def test_version_is_the_headers():
    with open(os.environ["TAVRIK_HEADER"]) as h:
        parts = dict(re.findall(r"#define TAVRIK_VERSION_(MAJOR|MINOR|PATCH) (\d+)", h.read()))
    r = run("--version")
    assert r.returncode == 0
    assert r.stdout.decode().startswith(f"tavrik {parts['MAJOR']}.{parts['MINOR']}.{parts['PATCH']}")
    assert re.search(r"^kernels: (word|sse2|avx2|avx512)(/csv-\w+)?$", r.stdout.decode(), re.M)


# ---------------------------------------------------------------- plan

@pytest.mark.parametrize("mode", ["pread", "mmap", "windowed"])
@pytest.mark.parametrize("name,n,opts,pat", [
    ("lines", 7, [], b"\n"), ("crlf", 4, ["--pattern", "\\r\\n"], b"\r\n"),
    ("few", 5, [], b"\n"), ("empty", 3, [], b"\n"),
])
def test_plan_matches_reference(files, mode, name, n, opts, pat):
    path, data = files[name]
    got = ok("plan", path, "-n", n, "--mode", mode, "--quiet", *opts)
    assert tsv_ranges(got) == ref_partition(data, n, pat)


def test_plan_more_ranges_than_a_first_guess(tmp_path):
    # More partitions than any small first array would hold.
    data = b"".join(b"%d\n" % i for i in range(5000))
    f = tmp_path / "numbers"
    f.write_bytes(data)
    doc = json.loads(ok("plan", f, "-n", 3000, "--format", "json"))
    assert [(r["start"], r["end"]) for r in doc["ranges"]] == ref_partition(data, 3000, b"\n")
    assert doc["options"] == {"partitions": 3000, "mode": "pread", "window": 65536,
                              "delimiter": "\n"}
    assert doc["format"] == 1


def test_plan_windowed_rejects_a_small_window(files):
    r = run("plan", files["lines"][0], "-n", 2, "--mode", "windowed", "--window", "4K")
    assert r.returncode == 2 and b"at least 64K" in r.stderr


# ---------------------------------------------------------------- exec

def parts_written(out_dir):
    parts = {}
    for name in os.listdir(out_dir):
        index, start, end = map(int, name.split("-"))
        parts[index] = (start, end, (out_dir / name).read_bytes())
    return [parts[i] for i in sorted(parts)]


@pytest.mark.parametrize("name,opts,pat,n,jobs", [
    ("lines", [], b"\n", 8, 3),
    ("lines", [], b"\n", 1, 4),
    ("crlf", ["--pattern", "\\r\\n"], b"\r\n", 5, 2),
    ("nul", ["--delimiter", "\\0"], b"\0", 6, 1),
    ("few", [], b"\n", 4, 4),
])
def test_exec_feeds_every_byte_to_exactly_one_command(files, tmp_path, name, opts, pat, n, jobs):
    path, data = files[name]
    out_dir = tmp_path / "parts"
    out_dir.mkdir()
    ok("exec", path, "-n", n, "-j", jobs, "-q", *opts, "--", "sh", "-c",
       f'cat > "{out_dir}/$TAVRIK_PARTITION-$TAVRIK_START-$TAVRIK_END"')
    parts = parts_written(out_dir)
    assert [(s, e) for s, e, _ in parts] == ref_partition(data, n, pat)
    assert all(body == data[s:e] for s, e, body in parts)
    assert b"".join(body for _, _, body in parts) == data


def test_exec_streams_a_file_larger_than_any_pipe(tmp_path):
    rng = random.Random(3)
    data = b"".join(b"%08x\n" % rng.getrandbits(32) for _ in range(600_000))  # 5.4 MB
    f = tmp_path / "big"
    f.write_bytes(data)
    r = run("exec", f, "-n", 3, "-j", 2, "--keep-order", "--", "cat")
    assert r.returncode == 0 and r.stdout == data


def test_exec_groups_output_per_partition(files):
    path, data = files["lines"]
    # Each command prints its partition back slowly, one line at a time; interleaving would break
    # the groups apart.
    script = 'while IFS= read -r l; do printf "%s\\n" "$l"; done; echo "end $TAVRIK_PARTITION"'
    r = run("exec", path, "-n", 6, "-j", 3, "--", "sh", "-c", script)
    assert r.returncode == 0
    out = r.stdout.decode()
    groups = [g for g in re.split(r"end (\d+)\n", out)]
    bodies, indexes = groups[0::2][:-1], [int(i) for i in groups[1::2]]
    assert sorted(indexes) == list(range(6))
    ranges = ref_partition(data, 6, b"\n")
    for index, body in zip(indexes, bodies):
        s, e = ranges[index]
        assert body.encode() == data[s:e] + (b"" if data[s:e].endswith(b"\n") else b"\n")

    r = run("exec", path, "-n", 6, "-j", 3, "--keep-order", "--", "sh", "-c", "echo $TAVRIK_PARTITION")
    assert r.stdout == b"0\n1\n2\n3\n4\n5\n"


def test_exec_reports_the_failing_partition_and_finishes_the_rest(files):
    path, _ = files["lines"]
    r = run("exec", path, "-n", 4, "-j", 2, "--keep-order", "--", "sh", "-c",
            'cat >/dev/null; echo $TAVRIK_PARTITION; [ $TAVRIK_PARTITION != 2 ] || exit 7')
    assert r.returncode == 1
    assert r.stdout == b"0\n1\n2\n3\n"
    err = r.stderr.decode()
    assert err.count("\n") == 1 and "partition 2" in err and "status 7" in err


def test_exec_fail_fast_starts_nothing_more(files):
    r = run("exec", files["lines"][0], "-n", 4, "-j", 1, "--fail-fast", "--", "sh", "-c",
            'echo $TAVRIK_PARTITION; exit 1')
    assert r.returncode == 1 and r.stdout == b"0\n"
    assert b"partition 0" in r.stderr and b"3 of 4 partitions were not run" in r.stderr


def test_exec_survives_commands_that_stop_reading(tmp_path):
    f = tmp_path / "big"
    f.write_bytes(b"0123456789abcde\n" * 400_000)  # 6.4 MB: far more than a pipe holds
    r = run("exec", f, "-n", 4, "-j", 4, "--keep-order", "--", "head", "-c", "3")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"012" * 4


def test_exec_runs_the_command_without_a_shell(files):
    r = run("exec", files["few"][0], "-n", 1, "--", "echo", "$HOME;", "*", "-n")
    assert r.returncode == 0 and r.stdout == b"$HOME; * -n\n"


def test_exec_environment_and_missing_command(files):
    env = dict(os.environ, TAVRIK_START="stale")
    r = run("exec", files["few"][0], "-n", 1, "--", "sh", "-c", 'echo "$TAVRIK_START"', env=env)
    assert r.stdout == b"0\n"
    r = run("exec", files["few"][0], "-n", 3, "--", "no-such-command-here")
    assert r.returncode == 127 and b"cannot run 'no-such-command-here'" in r.stderr


def test_exec_on_an_empty_file_runs_nothing(files):
    r = run("exec", files["empty"][0], "-n", 4, "--", "sh", "-c", "echo ran")
    assert r.returncode == 0 and r.stdout == b""


@pytest.mark.parametrize("args", [["partition", "{}", "-n", "50"],
                                  ["exec", "{}", "-n", "3", "--", "cat"]], ids=["list", "exec"])
def test_a_reader_that_has_gone_ends_the_tool_quietly(files, args):
    # Like `| head`: the read end is closed before anything is written.
    r_end, w_end = os.pipe()
    os.close(r_end)
    try:
        p = subprocess.run([TOOL, *(a.format(files["lines"][0]) for a in args)], stdout=w_end,
                           stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(w_end)
    assert p.returncode == 1 and p.stderr == b""


def test_no_progress_line_when_stderr_is_not_a_terminal(tmp_path):
    # Big enough for a progress line on a terminal. A sparse file costs nothing to make, and a
    # newline just after each 64 MiB mark keeps the scan from reading the zeros between.
    f, mib = tmp_path / "sparse-big", 1 << 20
    with open(f, "wb") as out:
        out.truncate(300 * mib)
        for k in range(1, 5):
            out.seek(k * 64 * mib + 10)
            out.write(b"\n")
    assert tsv_ranges(ok("chunks", f, "--target", "64M")) == [
        (0, 64 * mib + 11), (64 * mib + 11, 192 * mib + 11), (192 * mib + 11, 300 * mib)]


# ---------------------------------------------------------------- inputs that are not files

SUBCOMMANDS = {
    "chunks": ["chunks", "{}"],
    "fixed": ["fixed", "{}", "--size", "1K"],
    "partition": ["partition", "{}", "-n", "2"],
    "plan": ["plan", "{}", "-n", "2"],
    "plan-mmap": ["plan", "{}", "-n", "2", "--mode", "mmap"],
    "count": ["count", "{}", "--quote", '"'],
    "exec": ["exec", "{}", "-n", "2", "--", "cat"],
}

STREAM_HINT = "use `tavrik exec -` to cut a stream"

SYSFS_FILES = ["/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state",
               "/sys/class/net/lo/mtu"]


class SpecialInput:
    """Makes one kind of input that is not a regular file; yields (path, stdin, reason words)."""

    def __init__(self, kind, tmp_path):
        self.kind, self.tmp, self.cleanup = kind, tmp_path, []

    def __enter__(self):
        k, d = self.kind, self.tmp
        if k == "fifo":  # nobody writes: a blocking open would hang forever
            os.mkfifo(d / "fifo")
            return str(d / "fifo"), None, ["FIFO", STREAM_HINT]
        if k == "fifo-with-writer":  # data waiting in it: must not be read and dropped
            os.mkfifo(d / "fifo")
            fd = os.open(d / "fifo", os.O_RDWR)  # a writer (and reader) that never blocks
            os.write(fd, b"one\ntwo\n")
            self.cleanup.append(lambda: os.close(fd))
            return str(d / "fifo"), None, ["FIFO", STREAM_HINT]
        if k == "stdin-pipe":
            return "/dev/stdin", b"one\ntwo\n", ["FIFO", "pipe", STREAM_HINT]
        if k == "directory":
            return str(d), None, ["not a regular file: directory"]
        if k == "dev-zero":
            return "/dev/zero", None, ["not a regular file: character device", STREAM_HINT]
        if k == "procfs":  # size 0 with real content
            return "/proc/cpuinfo", None, ["not a regular file: procfs"]
        if k == "sysfs":  # size 4096 with a few bytes of content
            found = [f for f in SYSFS_FILES if os.access(f, os.R_OK)]
            if not found:
                pytest.skip("no readable sysfs file")
            return found[0], None, ["not a regular file: sysfs"]
        if k == "dangling-symlink":
            os.symlink(d / "gone", d / "link")
            return str(d / "link"), None, ["No such file or directory"]
        if k == "socket":
            short = tempfile.mkdtemp(prefix="tv")  # socket paths are limited to ~100 bytes
            self.cleanup.append(lambda: shutil.rmtree(short))
            s = socket.socket(socket.AF_UNIX)
            s.bind(os.path.join(short, "s"))
            self.cleanup.append(s.close)
            return os.path.join(short, "s"), None, ["not a regular file: socket"]
        if k == "no-permission":
            if os.geteuid() == 0:
                pytest.skip("root reads every file")
            (d / "secret").write_bytes(b"x\n")
            os.chmod(d / "secret", 0)
            return str(d / "secret"), None, ["Permission denied"]
        raise ValueError(k)

    def __exit__(self, *exc):
        for undo in reversed(self.cleanup):
            undo()


@pytest.mark.parametrize("sub", SUBCOMMANDS)
@pytest.mark.parametrize("kind", ["fifo", "fifo-with-writer", "stdin-pipe", "directory",
                                  "dev-zero", "procfs", "sysfs", "dangling-symlink", "socket",
                                  "no-permission"])
def test_inputs_that_are_not_files_fail_at_once_with_the_reason(tmp_path, kind, sub):
    with SpecialInput(kind, tmp_path) as (path, stdin, words):
        # A hang (a blocking open of a FIFO) fails the test instead of stalling it.
        r = run(*(a.format(path) for a in SUBCOMMANDS[sub]), stdin=stdin, timeout=30)
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert r.stdout == b""
    assert err.startswith(f"tavrik: cannot open {path}: ") and err.count("\n") == 1, err
    for word in words:
        assert word in err


def exec_parts(out):
    """Splits the output of `exec --keep-order -- sh -c 'cat; echo "|"'` into its partitions."""
    assert out.endswith(b"|\n")
    return out[:-2].split(b"|\n")


def test_exec_reads_the_file_it_planned_when_another_is_renamed_over_it(tmp_path):
    first = b"".join(b"first %04d\n" % i for i in range(3000))
    path, other = tmp_path / "data", tmp_path / "other"
    path.write_bytes(first)
    other.write_bytes(b"second\n" * 5000)
    # The first command renames the other file over the path before reading; with -j 1 the
    # others start only after that.
    script = '[ "$TAVRIK_PARTITION" != 0 ] || mv "$1" "$2"; cat; echo "|"'
    r = run("exec", path, "-n", 4, "-j", 1, "--keep-order", "--", "sh", "-c", script, "sh",
            other, path)
    assert r.returncode == 0, r.stderr.decode()
    assert path.read_bytes() != first  # the rename did happen
    parts = exec_parts(r.stdout)
    assert parts == [first[s:e] for s, e in ref_partition(first, 4, b"\n")]


def test_exec_never_mixes_two_files_renamed_over_its_path_meanwhile(tmp_path):
    # Two files of the same size whose records do not line up: planning one and reading the
    # other would give partitions that begin and end in mid-record, with the right total.
    a = b"".join(b"a%08d\n" % i for i in range(7000))  # 10-byte records
    b = (b"b%05d\n" % 1) * (len(a) // 7) + b"\n" * (len(a) % 7)  # 7-byte records
    assert len(a) == len(b)
    src_a, src_b, path, tmp = (tmp_path / n for n in ("a", "b", "data", "next"))
    src_a.write_bytes(a)
    src_b.write_bytes(b)
    os.link(src_b, path)  # renaming a link over another link of the same file does nothing
    expected = {data: [data[s:e] for s, e in ref_partition(data, 6, b"\n")] for data in (a, b)}

    stop, swaps, failures = threading.Event(), [0], []

    def swap():
        try:
            while not stop.is_set():
                for src in (src_a, src_b):
                    os.link(src, tmp)
                    os.rename(tmp, path)
                    swaps[0] += 1
        except OSError as e:
            failures.append(e)

    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        for _ in range(40):
            r = run("exec", path, "-n", 6, "-j", 3, "--keep-order", "--", "sh", "-c",
                    'cat; echo "|"', timeout=30)
            parts = exec_parts(r.stdout) if r.stdout else []
            if r.returncode == 0:
                assert parts in (expected[a], expected[b])
                continue
            # Links that come and go move the planned file's change time, which a rewrite with
            # its old modification time put back moves too: exec stops rather than guess, and
            # what it wrote is still all from one file.
            assert b"file changed during exec" in r.stderr, r.stderr.decode()
            assert any(set(parts) <= set(expected[data]) for data in (a, b))
    finally:
        stop.set()
        swapper.join()
    assert not failures and swaps[0] > 100  # the path really kept changing


# ---------------------------------------------------------------- stopping and failing safely

def wait_for(predicate, seconds=30):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def alive(pid):
    """True while pid exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def pids_in(path):
    return [int(p) for p in path.read_text().split()] if path.exists() else []


def default_signals():
    # The tool must see these signals as a shell's foreground job would, whatever pytest set.
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_DFL)


@pytest.mark.parametrize("source", ["file", "stream"])
@pytest.mark.parametrize("order", [[], ["-k"]], ids=["as-done", "keep-order"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda s: s.name)
def test_a_stop_signal_reaches_every_command_and_leaves_none_behind(files, tmp_path, sig, order,
                                                                    source):
    pids = tmp_path / "pids"
    # The last job completes at once; the others hang in a pipeline whose first process records
    # its pid: the signal must reach the whole process group, not just the shell. Kept in order,
    # the completed output waits behind the stopped ones and must still come out.
    last = tmp_path / "last"
    script = (f'[ "$TAVRIK_PARTITION" = 2 ] && {{ echo $$ > {last}; cat >/dev/null; '
              'echo complete; exit 0; }; '
              f'sh -c \'echo $$ >> {pids}; exec sleep 60\' | cat; echo incomplete')
    args = [files["lines"][0], "-n", "3"] if source == "file" else ["-", "--block", "1"]
    (tmp_path / "stream").write_bytes(b"a\nb\nc\n")
    with open(tmp_path / "stream", "rb") as stdin:
        p = subprocess.Popen([TOOL, "exec", *args, "-j", "3", "-q", *order, "--", "sh", "-c",
                              script], stdin=stdin, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=default_signals)
    try:
        wait_for(lambda: len(pids_in(pids)) == 2)
        wait_for(lambda: pids_in(last) and not alive(pids_in(last)[0]))  # it has exited
        p.send_signal(sig)
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
    assert p.returncode == 128 + sig, err
    assert out == b"complete\n"  # complete outputs only
    assert b"Bad file descriptor" not in err
    for pid in pids_in(pids):
        wait_for(lambda: not alive(pid))


def wait_until_reaped(pid_file):
    """Shell lines that wait until the job that wrote its pid to pid_file has been reaped."""
    return (f'while [ ! -s {pid_file} ]; do sleep 0.05; done; '
            f'while kill -0 "$(cat {pid_file})" 2>/dev/null; do sleep 0.05; done')


@pytest.mark.parametrize("order", [[], ["-k"]], ids=["as-done", "keep-order"])
def test_fail_fast_keeps_every_completed_output(files, tmp_path, order):
    # Job 1 hangs and is stopped, job 2 completes, job 3 fails once job 2 has been reaped.
    pid1 = tmp_path / "pid1"
    script = ('cat >/dev/null; case $TAVRIK_PARTITION in 0) exec sleep 60;; '
              f'1) echo $$ > {pid1}.new; mv {pid1}.new {pid1}; echo out1;; '
              f'2) {wait_until_reaped(pid1)}; exit 4;; esac')
    r = run("exec", files["lines"][0], "-n", 3, "-j", 3, "--fail-fast", *order, "--", "sh", "-c",
            script)
    assert r.stdout == b"out1\n"
    assert r.returncode == 1, r.stderr  # one job failed; the stopped one is not counted
    assert b"status 4" in r.stderr and b"Bad file descriptor" not in r.stderr


@pytest.mark.parametrize("source", ["file", "stream"])
def test_a_stop_signal_ends_exec_while_its_output_is_not_read(tmp_path, source):
    # Nobody reads our output: exec is blocked writing the first job's, while the second job
    # ignores every polite signal. The stop sequence must still end it (KILL), and exec must give
    # up the output it cannot write.
    f = tmp_path / "big"
    f.write_bytes(b"0123456789abcde\n" * 300_000)  # 4.8 MB: far more than a pipe holds
    pids, first = tmp_path / "pids", tmp_path / "first"
    # The first job ends only once a second one runs: from then on exec is blocked writing.
    script = (f'[ "$TAVRIK_PARTITION" = 0 ] && {{ echo $$ > {first}; '
              f'until [ -s {pids} ]; do sleep 0.05; done; exec cat; }}; '
              f'trap "" INT TERM HUP; echo $$ >> {pids}; cat; exec sleep 60')
    r_end, w_end = os.pipe()
    args = [str(f), "-n", "8"] if source == "file" else ["-", "--block", "1M"]
    with open(f, "rb") as stdin:
        p = subprocess.Popen([TOOL, "exec", *args, "-j", "2", "-q", "--", "sh", "-c", script],
                             stdin=stdin, stdout=w_end, stderr=subprocess.PIPE,
                             preexec_fn=default_signals)
    os.close(w_end)

    def queued():
        return struct.unpack("i", fcntl.ioctl(r_end, termios.FIONREAD, b"\0\0\0\0"))[0]

    try:
        # A later job may start as soon as the first ends: wait for one, not for exactly one.
        wait_for(lambda: len(pids_in(pids)) >= 1, 60)
        wait_for(lambda: pids_in(first) and not alive(pids_in(first)[0]))
        wait_for(lambda: queued() >= 65536)  # our output is full
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
        os.close(r_end)
    assert p.returncode == 128 + signal.SIGTERM, p.stderr.read()
    for pid in pids_in(pids):
        wait_for(lambda: not alive(pid))


@pytest.mark.parametrize("mtime", ["moved", "put back"])
def test_a_file_rewritten_in_place_fails_its_jobs(tmp_path, mtime):
    # The first job rewrites the file at the same size after reading its part (and may put the
    # old modification time back, as cp -p or rsync -t do): the later jobs would be fed records
    # cut at the old places. They never start, so they are neither failed nor logged.
    f, log = tmp_path / "data", tmp_path / "log"
    data = b"".join(b"%05d\n" % i for i in range(4000))
    f.write_bytes(data)
    keep = f"touch -r {tmp_path}/stamp {f}" if mtime == "put back" else "true"
    script = (f'cat >/dev/null; [ "$TAVRIK_PARTITION" = 0 ] && {{ touch -r {f} {tmp_path}/stamp; '
              f'printf "XX" | dd of={f} bs=1 seek=100 conv=notrunc 2>/dev/null; {keep}; }}; '
              'echo done')
    r = run("exec", f, "-n", 4, "-j", 1, "-k", "--joblog", log, "--", "sh", "-c", script)
    assert f.stat().st_size == len(data)
    assert r.returncode == 1, r.stderr  # one job ran and read the change
    assert r.stderr.count(b"file changed during exec") == 1, r.stderr
    assert b"3 of 4 partitions were not run" in r.stderr
    assert r.stdout == b""  # the job that saw the change is not trusted either
    assert [row.split("\t")[0] for row in log.read_text().splitlines()[1:]] == ["1"]


def test_a_header_larger_than_the_file_says_so(tmp_path):
    f = tmp_path / "short.csv"
    f.write_bytes(b"a,b\n1,2\n")
    r = run("exec", f, "--header", 5, "--", "cat")
    assert r.returncode == 0 and r.stdout == b""
    assert r.stderr == (b"tavrik: nothing to run: the file holds 2 records, all of them header "
                        b"(--header 5)\n")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime itself needs descriptors")
def test_a_small_descriptor_limit_runs_fewer_commands_at_once(tmp_path):
    # Kept in order, finished outputs hold a descriptor each while partition 0 waits: with 24
    # descriptors the tool runs short. It must start nothing more until a command ends, not
    # give up, and write every output in order. Partition 0 waits until the others stop coming.
    f = tmp_path / "data"
    f.write_bytes(b"".join(b"%d\n" % i for i in range(1000)))
    done = tmp_path / "done"
    done.touch()
    script = (f'if [ "$TAVRIK_PARTITION" = 0 ]; then prev=-1; while :; do '
              f'n=$(wc -l < {done}); [ "$n" = "$prev" ] && [ "$n" -ge 5 ] && break; '
              f'prev=$n; sleep 1; done; else echo >> {done}; fi; '
              'cat >/dev/null; echo "$TAVRIK_PARTITION"')

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))

    r = subprocess.run([TOOL, "exec", f, "-n", "200", "-j", "4", "-k", "--", "sh", "-c", script],
                       capture_output=True, preexec_fn=few_descriptors, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split() == [str(i) for i in range(200)]


@pytest.mark.parametrize("args", [["partition", "{}", "-n", "2"],
                                  ["exec", "{}", "-n", "2", "--", "cat"]], ids=["list", "exec"])
def test_a_closed_standard_output_is_a_failure(files, args):
    r = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", TOOL,
                        *(a.format(files["lines"][0]) for a in args)],
                       capture_output=True, timeout=60)
    assert r.returncode == 1
    assert b"standard output is closed" in r.stderr


@pytest.mark.parametrize("args,status", [
    (["-n", 3, "--", "true"], 0),
    (["-n", 3, "--", "false"], 3),  # the number of failed jobs, as GNU parallel counts them
    (["-n", 1, "--", "false"], 1),
    (["-n", 150, "-j", 8, "--", "false"], 101),  # capped
    (["-n", 3, "--", "no-such-command-here"], 127),
    (["-n", 3, "--", "{not_executable}"], 126),
    (["--bogus", "--", "true"], 2),
    (["-n", 3, "--", "sh", "-c", "cat >/dev/null; kill -9 $$"], 3),
], ids=["ok", "failed", "one", "capped", "not-found", "not-executable", "usage", "killed"])
def test_exit_statuses(files, tmp_path, args, status):
    script = tmp_path / "script"
    script.write_text("#!/bin/sh\nexit 0\n")  # not executable
    r = run("exec", files["lines"][0], *(str(a).format(not_executable=script) for a in args))
    assert r.returncode == status, r.stderr


def test_a_command_string_with_shell_syntax_suggests_sh_c(files):
    r = run("exec", files["lines"][0], "-n", 2, "--", "grep x | wc -l")
    assert r.returncode == 127
    assert b"to run it through a shell: -- sh -c 'grep x | wc -l'" in r.stderr


@pytest.mark.parametrize("args", [["exec", "{}", "-N", "2", "--", "true"],
                                  ["exec", "{}", "-U", "--", "true"],
                                  ["exec", "{}", "--bra", "--", "true"],
                                  ["plan", "{}", "-n", "2", "--eta"]])
def test_no_far_fetched_suggestions(files, args):
    r = run(*(a.format(files["lines"][0]) for a in args))
    assert r.returncode == 2 and b"unknown option" in r.stderr
    assert b"did you mean -h" not in r.stderr and b"--tag" not in r.stderr


@pytest.mark.parametrize("flag", ["-V", "--version"])
def test_version_at_top_level(flag):
    r = run(flag)
    assert r.returncode == 0 and r.stdout.startswith(b"tavrik ")


def test_halt_on_error_lets_running_commands_finish(files, tmp_path):
    # Partition 1 runs on until the tool has reaped the failed partition 0 (its pid is gone).
    pid0 = tmp_path / "pid0"
    script = (f'cat >/dev/null; if [ "$TAVRIK_PARTITION" = 0 ]; then echo $$ > {pid0}.new; '
              f'mv {pid0}.new {pid0}; exit 3; fi; while [ ! -s {pid0} ]; do sleep 0.05; done; '
              f'while kill -0 "$(cat {pid0})" 2>/dev/null; do sleep 0.05; done; '
              'echo "$TAVRIK_PARTITION"')
    r = run("exec", files["lines"][0], "-n", 5, "-j", 2, "--halt-on-error", "--", "sh", "-c",
            script)
    assert r.returncode == 1
    assert r.stdout == b"1\n"  # started before the failure, and allowed to finish
    assert b"status 3" in r.stderr and b"3 of 5 partitions were not run" in r.stderr


# ---------------------------------------------------------------- what each command sees

def test_environment_placeholders_and_tags(files):
    path, data = files["lines"]
    script = 'cat >/dev/null; echo "$1 $TAVRIK_PARTITION $TAVRIK_COUNT $TAVRIK_FILE $TAVRIK_SLOT"'
    r = run("exec", path, "-n", 5, "-j", 2, "-k", "--tag", "--", "sh", "-c", script, "sh",
            "p{#}/s{%}")
    assert r.returncode == 0, r.stderr
    rows = [line.split("\t") for line in r.stdout.decode().splitlines()]
    # Job numbers ({#}, --tag) count from 1 as in GNU parallel; TAVRIK_PARTITION from 0.
    assert [int(tag) for tag, _ in rows] == list(range(1, 6))
    for index, (_, text) in enumerate(rows):
        arg, partition, count, name, slot = text.split(" ")
        assert partition == str(index) and count == "5" and name == path
        assert slot in ("1", "2") and arg == f"p{index + 1}/s{slot}"
    # Every output line is tagged, and an unterminated last line is ended.
    r = run("exec", path, "-n", 2, "-k", "--tag", "--", "sh", "-c", "cat >/dev/null; printf 'a\\nb'")
    assert r.stdout == b"1\ta\n1\tb\n2\ta\n2\tb\n"


def parts_of(out_dir):
    return parts_written(out_dir)


CAPTURE = 'cat > "$0/$TAVRIK_PARTITION-$TAVRIK_START-$TAVRIK_END"'


@pytest.mark.parametrize("extra", [[], ["--quote", '"']], ids=["lines", "csv"])
def test_exec_header_goes_to_every_command_once(tmp_path, extra):
    body = b"".join(b'%d,"text %d\nwith a newline"\n' % (i, i) for i in range(300))
    data = b'id,"note\nin two lines"\n' + body if extra else b"id,note\n" + body.replace(b"\nwith", b" with")
    header = data[: data.index(b"\n0,") + 1]
    f = tmp_path / "data.csv"
    f.write_bytes(data)
    out_dir = tmp_path / "parts"
    out_dir.mkdir()
    r = run("exec", f, "-n", 4, "--header", 1, *extra, "--", "sh", "-c",
            'cat > "$0/$TAVRIK_PARTITION-$TAVRIK_START-$TAVRIK_END"', out_dir)
    assert r.returncode == 0, r.stderr
    parts = parts_of(out_dir)
    assert len(parts) == 4 and parts[0][0] == len(header)
    assert b"".join(got[len(header):] for _, _, got in parts) == data[len(header):]
    for start, end, got in parts:
        assert got == header + data[start:end]
        rows = list(csv.reader(io.StringIO(got.decode(), newline="")))
        assert rows[0] == next(csv.reader(io.StringIO(header.decode(), newline="")))
        assert all(len(row) == 2 for row in rows)


def test_exec_block_sets_the_job_size_for_files(files, tmp_path):
    path, data = files["lines"]
    out_dir = tmp_path / "parts"
    out_dir.mkdir()
    assert run("exec", path, "--block", 1000, "--", "sh", "-c", CAPTURE, out_dir).returncode == 0
    parts = parts_of(out_dir)
    n = -(-len(data) // 1000)
    assert [(s, e) for s, e, _ in parts] == ref_partition(data, n, b"\n")


# ---------------------------------------------------------------- streams

def occurrence_ends(data, pat):
    """Record ends of one left-to-right reading of data."""
    ends, i = [], data.find(pat)
    while i >= 0:
        ends.append(i + len(pat))
        i = data.find(pat, i + len(pat))
    return ends


def check_blocks(data, blocks, ends, block):
    """blocks are (start, end, bytes) of a stream cut into blocks at the record ends `ends`."""
    assert b"".join(b for _, _, b in blocks) == data
    ends = set(ends)
    for start, end, body in blocks[:-1]:
        assert body == data[start:end] and end in ends
        inside = [e for e in ends if start < e <= start + block]
        # The last record end within the block, or the end of a record that outgrew it.
        assert end == (max(inside) if inside else min(e for e in ends if e > start + block))


STREAMS = [
    # (name, options, data maker, block)
    ("newlines", [], lambda r: b"".join(b"x" * r.randint(0, 300) + b"\n" for _ in range(3000)), 4096),
    ("no-final-newline", [], lambda r: b"abc\n" * 5000 + b"tail", 1000),
    ("long-records", [], lambda r: b"".join(b"y" * r.randint(0, 9000) + b"\n" for _ in range(100)), 2048),
    ("crlf", ["--pattern", "\\r\\n"], lambda r: b"".join(b"a\rb\n" * r.randint(0, 40) + b"\r\n" for _ in range(2000)), 3000),
    # A self-overlapping delimiter: the record rule, not every occurrence, decides the cuts.
    ("overlapping", ["--pattern", "\\n\\n"], lambda r: b"".join(b"x\n" + b"\n" * r.randint(0, 4) for _ in range(8000)), 1500),
]


@pytest.mark.parametrize("name,opts,make,block", STREAMS, ids=[s[0] for s in STREAMS])
def test_exec_stream_cuts_blocks_at_record_ends(tmp_path, name, opts, make, block):
    data = make(random.Random(name))
    pat = b"\r\n" if "crlf" in name else b"\n\n" if name == "overlapping" else b"\n"
    out_dir = tmp_path / "parts"
    out_dir.mkdir()
    r = run("exec", "-", "--block", block, "-j", 3, *opts, "--", "sh", "-c", CAPTURE, out_dir,
            stdin=data)
    assert r.returncode == 0, r.stderr
    check_blocks(data, parts_of(out_dir), occurrence_ends(data, pat), block)


def csv_ends(data, quote=ord('"'), sep=ord(",")):
    """Record ends of CSV data, read as Python's csv module reads it."""
    ends, state, i = [], "start", 0
    while i < len(data):
        c = data[i]
        if state == "quoted":
            state = "closing" if c == quote else "quoted"
        elif state == "closing" and c == quote:
            state = "quoted"
        elif state == "start" and c == quote:
            state = "quoted"
        elif c == sep:
            state = "start"
        elif c in (10, 13):
            if c == 13 and data[i + 1:i + 2] == b"\n":
                i += 1
            ends.append(i + 1)
            state = "start"
        else:
            state = "field"
        i += 1
    return ends


def csv_rows(data):
    return list(csv.reader(io.StringIO(data.decode(), newline="")))


def quoted_csv(rng, rows):
    def field():
        k = rng.random()
        if k < 0.3:
            return '"' + rng.choice(["a\nb", "x\r\ny", 'say ""hi""', "", ",", "\n\n"]) + '"'
        if k < 0.4:
            return '5"3'  # a quote inside an unquoted field is an ordinary byte
        return "v" * rng.randint(0, 30)
    lines = [",".join(field() for _ in range(3)) for _ in range(rows)]
    return "".join(l + rng.choice(["\n", "\r\n"]) for l in lines).encode()


def test_exec_stream_with_quote_keeps_csv_records_whole(tmp_path):
    data = b'id,a,b\r\n' + quoted_csv(random.Random(14), 3000)
    out_dir = tmp_path / "parts"
    out_dir.mkdir()
    r = run("exec", "-", "--block", 700, "--quote", '"', "--header", 1, "-j", 2, "--", "sh",
            "-c", CAPTURE, out_dir, stdin=data)
    assert r.returncode == 0, r.stderr
    header = b"id,a,b\r\n"
    parts = [(s, e, body[len(header):]) for s, e, body in parts_of(out_dir)]
    assert all(body.startswith(header) for _, _, body in parts_of(out_dir))
    body = data[len(header):]
    check_blocks(body, [(s - len(header), e - len(header), b) for s, e, b in parts],
                 csv_ends(body), 700)
    assert [row for _, _, b in parts for row in csv_rows(b)] == csv_rows(body)


@pytest.mark.parametrize("block", [1, 7])
def test_exec_stream_header_then_blocks_of_the_asked_size(tmp_path, block):
    # The header's records are read with the first bytes; the blocks after it still end at the
    # last record end within the block (with --block 1: one record each).
    data = b"h1\nh2\n" + b"".join(b"r%d\n" % i for i in range(30))
    out_dir = tmp_path / "parts"
    out_dir.mkdir()
    r = run("exec", "-", "--header", 2, "--block", block, "-j", 2, "--", "sh", "-c", CAPTURE,
            out_dir, stdin=data)
    assert r.returncode == 0, r.stderr
    parts = parts_of(out_dir)
    assert all(body.startswith(b"h1\nh2\n") for _, _, body in parts)
    body = data[6:]
    check_blocks(body, [(s - 6, e - 6, b[6:]) for s, e, b in parts], occurrence_ends(body, b"\n"),
                 block)


@pytest.mark.parametrize("source", ["file", "stream"])
def test_an_unterminated_quote_after_a_header_names_the_opening_quote(tmp_path, source):
    # Doubled quotes and a quote inside an unquoted field come before the field that never
    # closes: the offset is that field's opening quote, as the csv module reads the data.
    data = (b'id,note\n1,"say ""hi"""\n2,5"3\n' + b'3,"multi\nline"\n' * 40 +
            b'4,"never closed\n5,z\n' + b"6,w\n" * 40)
    opening = data.index(b'4,"never') + 2
    f = tmp_path / "data.csv"
    f.write_bytes(data)
    args = [f, "-n", 3] if source == "file" else ["-", "--block", 64]
    r = run("exec", *args, "--quote", '"', "--header", 1, "--", "cat", stdin=data)
    assert r.returncode == 1
    assert f"the quote at offset {opening} never closes".encode() in r.stderr, r.stderr


@pytest.mark.parametrize("block", [4, 64, 100000])
def test_exec_stream_refuses_an_unterminated_quote(block):
    data = b'a,b\n1,"x\ny"\n2,"never closed\n3,z\n'
    r = run("exec", "-", "--block", block, "--quote", '"', "-k", "--", "cat", stdin=data)
    assert r.returncode == 1
    assert b"the quote at offset 14 never closes" in r.stderr
    assert data.startswith(r.stdout)  # whole blocks before the bad one may have run


@pytest.mark.skipif(SANITIZED, reason="sanitizers add their own memory")
def test_exec_stream_memory_stays_near_a_few_blocks(tmp_path):
    # 64 MiB through 1 MiB blocks and two slow readers: the tool must not buffer the stream.
    probe = (
        "import resource, subprocess, sys\n"
        "src = subprocess.Popen(['head', '-c', str(64 << 20), '/dev/zero'], stdout=subprocess.PIPE)\n"
        "tr = subprocess.Popen(['tr', '\\\\0', '\\\\n'], stdin=src.stdout, stdout=subprocess.PIPE)\n"
        "r = subprocess.run([sys.argv[1], 'exec', '-', '--block', '1M', '-j', '2', '--', 'wc', '-l'],"
        " stdin=tr.stdout, capture_output=True)\n"
        "tr.wait(); src.wait()\n"
        "print(sum(int(x) for x in r.stdout.split()), r.returncode,"
        " resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    out = subprocess.run([sys.executable, "-c", probe, TOOL], capture_output=True, timeout=120)
    lines, status, peak_kib = map(int, out.stdout.split())
    assert (lines, status) == (64 << 20, 0)
    assert peak_kib < 40 * 1024  # (jobs + 2) blocks and the program itself


def test_exec_stream_keeps_order_and_numbers_blocks():
    data = b"".join(b"%05d\n" % i for i in range(20000))
    r = run("exec", "-", "--block", "10K", "-j", 3, "-k", "--", "sh", "-c",
            'cat; echo "#$TAVRIK_PARTITION $TAVRIK_FILE ${TAVRIK_COUNT-unset}"', stdin=data)
    assert r.returncode == 0, r.stderr
    pieces = re.split(rb"#(\d+) - unset\n", r.stdout)
    assert b"".join(pieces[0::2]) == data
    assert [int(i) for i in pieces[1::2]] == list(range(len(pieces) // 2))


# ---------------------------------------------------------------- CSV listings

def ref_partition_at(ends, size, n):
    """ref_partition with record ends given as a list."""
    if size == 0:
        return []
    n, bounds, prev, ends = min(n, size), [], 0, sorted(set(ends) | {size})
    for i in range(1, n):
        t = i * size // n
        if t <= prev:
            continue
        b = next(e for e in ends if e >= t)
        bounds.append(b)
        prev = b
        if b == size:
            break
    cuts = [0] + [b for b in bounds if b < size] + [size]
    return list(zip(cuts, cuts[1:]))


@pytest.mark.parametrize("args", [["partition", "{}", "-n", "9", "--quote", '"'],
                                  ["plan", "{}", "-n", "9", "--quote", '"'],
                                  ["plan", "{}", "-n", "9", "--quote", '"', "--mode", "mmap"]],
                         ids=["partition", "plan", "plan-mmap"])
def test_quote_cuts_only_between_csv_records(tmp_path, args):
    data = quoted_csv(random.Random(9), 400)
    f = tmp_path / "q.csv"
    f.write_bytes(data)
    doc = json.loads(ok(*(a.format(f) for a in args), "--format", "json", "-q"))
    got = [(r["start"], r["end"]) for r in doc["ranges"]]
    assert got == ref_partition_at(csv_ends(data), len(data), 9)
    assert doc["options"]["quote"] == '"' and doc["options"]["separator"] == ","
    assert [row for s, e in got for row in csv_rows(data[s:e])] == csv_rows(data)


def test_quote_chunks_and_an_unterminated_field(tmp_path):
    data = quoted_csv(random.Random(5), 300)
    f = tmp_path / "q.csv"
    f.write_bytes(data)
    got = tsv_ranges(ok("chunks", f, "--target", 200, "--quote", '"'))
    ends = set(csv_ends(data)) | {len(data)}
    assert got[0][0] == 0 and got[-1][1] == len(data) and all(e in ends for _, e in got)
    assert all(e - s > 200 for s, e in got[:-1])
    f.write_bytes(b'a,b\n"open\n')
    for args in (["chunks", f, "--quote", '"'], ["plan", f, "-n", 2, "--quote", '"'],
                 ["count", f, "--quote", '"']):
        r = run(*args)
        assert r.returncode == 1 and b"the quote at offset 4 never closes" in r.stderr


def csv_module_rows(data, quote='"', sep=",", escape=None, doublequote=True):
    """Rows of CSV data as Python's csv module reads them (a byte-order mark is not data)."""
    text = data.decode("utf-8-sig")
    return list(csv.reader(io.StringIO(text, newline=""), quotechar=quote, delimiter=sep,
                           escapechar=escape, doublequote=doublequote))


COUNTS = [
    # (data, options, records); CSV counts are also checked against the csv module
    (b"", [], 0),
    (b"a\nb\n", [], 2),
    (b"a\nb", [], 2),  # a last record without its newline is a record
    (b"\n\n", [], 2),
    (b"a\r\nb\rc\r\n", ["--pattern", "\\r\\n"], 2),
    (b"a\0b\0c", ["--delimiter", "\\0"], 3),
    (b'"x\ny",1\n2\n', [], 3),  # without --quote a quoted newline ends a line
    (b'"x\ny",1\n2\n', ["--quote", '"'], 2),
    (b"a\rb\r\nc", ["--quote", '"'], 3),  # a lone CR ends a CSV record
    (b'5"3,x\n"q""\n"\n', ["--quote", '"'], 2),
    (b"'x\ny';1\n", ["--quote", "'", "--separator", ";"], 1),
    (b'\xef\xbb\xbf"note\nline",b\n1,2\n', ["--quote", '"'], 2),  # byte-order mark first
    (b"a\\\nb,c\nd\n", ["--quote", '"', "--escape", "\\\\"], 2),
    (b'"x\\"\ny"\nz\n', ["--quote", '"', "--escape", "\\\\"], 2),
    (b'"a""b\nc"\n', ["--quote", '"'], 1),
    (b'"a""b\nc"\n', ["--quote", '"', "--no-doublequote"], 2),
]


@pytest.mark.parametrize("data,opts,want", COUNTS, ids=[f"{d!r} {' '.join(o)}" for d, o, _ in COUNTS])
def test_count_counts_records_by_the_rule(tmp_path, data, opts, want):
    f = tmp_path / "data"
    f.write_bytes(data)
    if "--quote" in opts:
        dialect = {"quote": opts[opts.index("--quote") + 1]}
        if "--separator" in opts:
            dialect["sep"] = opts[opts.index("--separator") + 1]
        if "--escape" in opts:
            dialect["escape"] = "\\"
        dialect["doublequote"] = "--no-doublequote" not in opts
        assert len(csv_module_rows(data, **dialect)) == want  # the table itself is right
    assert ok("count", f, *opts) == f"{want}\n"  # the number alone into a pipe
    doc = json.loads(ok("count", f, *opts, "--format", "json"))
    assert doc["command"] == "count" and doc["count"] == want and doc["size"] == len(data)
    assert doc["file"] == str(f)
    word = "record" if want == 1 else "records"
    assert ok("count", f, *opts, "--format", "table") == f"{want:,} {word} in {f} " \
        f"({len(data)} B)\n"


@pytest.fixture(scope="module")
def big_csv(tmp_path_factory):
    """A CSV file of a few MiB with quoted newlines, so that a read can be split among threads."""
    data = quoted_csv(random.Random(21), 90000)
    f = tmp_path_factory.mktemp("big") / "big.csv"
    f.write_bytes(data)
    return f, data, len(csv_rows(data)), ref_partition_at(csv_ends(data), len(data), 16)


@pytest.mark.parametrize("threads", [None, "1", "2", "3"])
def test_threads_give_the_cuts_and_counts_of_one_pass(big_csv, threads):
    f, data, rows, want = big_csv
    assert len(data) > 3 << 20
    opts = ["--quote", '"'] + ([] if threads is None else ["--threads", threads])
    assert ok("count", f, *opts) == f"{rows}\n"
    for sub in (["plan", f, "-n", 16], ["plan", f, "-n", 16, "--mode", "mmap"],
                ["partition", f, "-n", 16]):
        assert tsv_ranges(ok(*sub, *opts)) == want
    r = run("exec", f, "-n", 16, "-k", *opts, "--", "sh", "-c", 'echo "$TAVRIK_START $TAVRIK_END"')
    assert r.returncode == 0, r.stderr
    assert [tuple(map(int, line.split())) for line in r.stdout.decode().splitlines()] == want


def test_count_equals_wc_l_on_lines_that_end_in_newlines(tmp_path):
    rng = random.Random(3)
    f = tmp_path / "lines"
    f.write_bytes(records(rng, 120000, b"\n", alphabet=b"abc,xyz 019") + b"\n")
    wc = int(subprocess.run(["wc", "-l", str(f)], capture_output=True, check=True)
             .stdout.split()[0])
    for opts in ([], ["--quote", '"'], ["--quote", '"', "--threads", "2"]):
        assert ok("count", f, *opts) == f"{wc}\n"


@pytest.mark.parametrize("how", [[], ["-"]], ids=["no file", "-"])
def test_count_reads_standard_input(how):
    data = quoted_csv(random.Random(5), 500)
    want = len(csv_rows(data))
    for header, expected in ([], want), (["--header", 1], want - 1), (["--header", 900], 0):
        r = run("count", *how, "--quote", '"', *header, stdin=data)  # a pipe
        assert (r.returncode, r.stdout, r.stderr) == (0, f"{expected}\n".encode(), b"")


def test_count_of_several_files_is_written_as_wc_l_writes_it(tmp_path):
    names = []
    for i, n in enumerate([5, 12345, 0, 70]):
        f = tmp_path / f"f{i}"
        f.write_bytes(b"".join(b"%d\n" % k for k in range(n)))
        names.append(f.name)
    wc = subprocess.run(["wc", "-l", *names], cwd=tmp_path, capture_output=True, check=True)
    r = subprocess.run([TOOL, "count", *names], cwd=tmp_path, capture_output=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, wc.stdout, b"")
    # Standard input among them, and a file that is missing: reported, the rest still counted.
    with open(tmp_path / "f1", "rb") as stdin:
        wc = subprocess.run(["wc", "-l", "f0", "-", "nope", "f3"], cwd=tmp_path, stdin=stdin,
                            capture_output=True)
    with open(tmp_path / "f1", "rb") as stdin:
        r = subprocess.run([TOOL, "count", "f0", "-", "nope", "f3"], cwd=tmp_path, stdin=stdin,
                           capture_output=True, timeout=60)
    assert (r.returncode, r.stdout) == (1, wc.stdout)
    assert r.stderr == b"tavrik: cannot open nope: No such file or directory\n"
    doc = json.loads(subprocess.run([TOOL, "count", *names, "--header", "1", "--format", "json"],
                                    cwd=tmp_path, capture_output=True, check=True).stdout)
    assert [(f["file"], f["count"]) for f in doc["files"]] == [
        ("f0", 4), ("f1", 12344), ("f2", 0), ("f3", 69)]
    assert doc["count"] == 12344 + 4 + 69


def escaped_csv(rng, rows):
    """CSV rows whose fields use an escape byte (MySQL-style exports)."""
    def field():
        return rng.choice(["a\\\nb", "\\,", '"x\\"\ny"', '"p""q"', "v" * rng.randint(0, 9)])
    return "".join(",".join(field() for _ in range(3)) + "\n" for _ in range(rows)).encode()


@pytest.mark.parametrize("sub", ["plan", "partition", "split"])
def test_escape_keeps_escaped_newlines_inside_records(tmp_path, sub):
    data = escaped_csv(random.Random(8), 600)
    f = tmp_path / "e.csv"
    f.write_bytes(data)
    rows = csv_module_rows(data, escape="\\")
    assert len(rows) == 600
    opts = ["-n", 7, "--quote", '"', "--escape", "\\\\"]
    if sub == "split":
        ok("split", f, *opts, "--prefix", tmp_path / "part-")
        pieces = [p.read_bytes() for p in sorted(tmp_path.glob("part-*"))]
    else:
        doc = json.loads(ok(sub, f, *opts, "--format", "json"))
        assert doc["options"]["escape"] == "\\" and "doublequote" not in doc["options"]
        pieces = [data[r["start"]:r["end"]] for r in doc["ranges"]]
    assert len(pieces) == 7 and b"".join(pieces) == data
    assert [row for p in pieces for row in csv_module_rows(p, escape="\\")] == rows


# ---------------------------------------------------------------- output details

def test_fewer_partitions_are_noted_unless_quiet(files, tmp_path):
    r = run("partition", files["few"][0], "-n", 5)
    assert r.returncode == 0 and r.stderr == (
        b"tavrik: 2 partitions, not the 5 asked for: cut points fell inside the same records "
        b"(the largest partition holds 29 B)\n")
    assert run("plan", files["few"][0], "-n", 5, "--quiet").stderr == b""
    tiny = tmp_path / "tiny"
    tiny.write_bytes(b"a\nb\n")
    assert run("plan", tiny, "-n", 8).stderr.endswith(b"the file has only 4 bytes\n")


def test_json_is_lossless_for_bytes_that_are_not_utf8(tmp_path):
    name = tmp_path / "caf\xe9".encode("latin-1").decode("utf-8", "surrogateescape")
    name.write_bytes(b"a\xffb\xffc")
    doc = json.loads(ok("chunks", name, "--target", 1, "--delimiter", "\\xff", "--format", "json"))
    assert doc["format"] == 1
    assert bytes.fromhex(doc["file_hex"]) == os.fsencode(name)
    assert doc["options"]["delimiter_hex"] == "ff"
    assert "delimiter_hex" not in json.loads(ok("chunks", name, "--format", "json"))["options"]


def completions(*words, cwd=None):
    """What the completion script offers for the last of words."""
    script = os.path.join(os.path.dirname(TOOL_SOURCE), "tavrik.bash-completion")
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    probe = (f'source "{script}"; COMP_WORDS=(tavrik {quoted}); COMP_CWORD={len(words)}; '
             '_tavrik; printf "%s\\n" "${COMPREPLY[@]}"')
    r = subprocess.run(["bash", "-c", probe], capture_output=True, timeout=30, cwd=cwd)
    return r.stdout.decode().split()


def test_bash_completion_offers_subcommands_options_and_values(tmp_path):
    (tmp_path / "data.csv").write_text("a\n")
    assert completions("pa") == ["partition"]
    assert completions("co") == ["count"]
    assert completions("count", "f", "--th") == ["--threads"]
    assert completions("plan", "f", "--quote", '"', "--no-d") == ["--no-doublequote"]
    assert completions("count", "f", "--escape", "", cwd=tmp_path) == []  # a byte, not a file
    for option in ("--threads", "--termseq"):  # at the end of a line of exec's options
        assert completions("exec", "f", option, "", cwd=tmp_path) == []
    assert completions("exec", "--hea") == ["--header"]
    assert completions("plan", "f", "--format", "j") == ["json"]
    # exec has no --format: its value is not offered there.
    assert completions("exec", "f", "--format", "", cwd=tmp_path) == ["data.csv"]
    # After "--": a command first, then that command's arguments (files here).
    assert "wc" in completions("exec", "f", "--", "w")
    assert completions("exec", "f", "--", "wc", "da", cwd=tmp_path) == ["data.csv"]
    assert completions("-") == ["--help", "--version", "-V"]
    assert sorted(completions("split", "f", "--line")) == ["--line-bytes", "--lines"]
    assert completions("split", "f", "--filter", "", cwd=tmp_path) == []  # a command
    assert completions("count", "--hea") == ["--header"]


@pytest.mark.parametrize("sub", ["split", "count", "index"])
def test_every_option_is_in_the_man_page_and_the_completion(sub):
    options = {name for line in ok(sub, "--help").splitlines() if line.startswith("  -")
               for name in line.split()[0].split(",")} - {"-h", "--help"}
    with open(TOOL_SOURCE) as f:
        page = f.read().replace("\\-", "-")
    offered = set(completions(sub, "f", "-"))
    assert options - offered == set()
    compressed_input = {"--compression", "--index", "--no-index"}  # shared with plan and exec
    assert {o for o in options - compressed_input if o not in page} == set()


# ---------------------------------------------------------------- split

@pytest.mark.parametrize("opts,names", [
    ([], ["x00", "x01", "x02"]),
    (["--prefix", "part-", "--suffix-length", "3"], ["part-000", "part-001", "part-002"]),
])
def test_split_writes_record_aligned_numbered_pieces(files, tmp_path, opts, names):
    path, data = files["lines"]
    r = subprocess.run([TOOL, "split", path, "-n", "3", *opts], cwd=tmp_path,
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(tmp_path)) == names
    pieces = [(tmp_path / n).read_bytes() for n in names]
    bounds = ref_partition(data, 3, b"\n")
    assert pieces == [data[s:e] for s, e in bounds]


def test_split_numbers_widen_for_many_pieces_unless_told(files, tmp_path):
    path, data = files["lines"]
    r = subprocess.run([TOOL, "split", path, "-n", "150"], cwd=tmp_path, capture_output=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    names = sorted(os.listdir(tmp_path))
    assert names[0] == "x000" and len(names) == 150
    assert b"".join((tmp_path / n).read_bytes() for n in names) == data
    r = run("split", path, "-n", "150", "--suffix-length", "2")
    assert r.returncode == 2 and b"too short for 150 pieces" in r.stderr


def split_in(cwd, *args, stdin=None):
    return subprocess.run([TOOL, "split", *map(str, args)], cwd=cwd, capture_output=True,
                          input=stdin, timeout=60)


def coreutils_split(cwd, *args, stdin=None):
    subprocess.run(["split", *map(str, args)], cwd=cwd, check=True, input=stdin, timeout=60)
    return {p.name: p.read_bytes() for p in cwd.iterdir()}


def pieces_in(d, skip=()):
    return {p.name: p.read_bytes() for p in d.iterdir() if p.name not in skip}


@pytest.mark.parametrize("setup,args,refused", [
    ("input x00", ["x00", "-n", 2], "x00"),
    ("input x00", ["x00", "-l", 10], "x00"),
    ("symlink x01", ["in.txt", "-n", 2], "x01"),
    ("hard link x01", ["in.txt", "-n", 3], "x01"),
    ("symlink x01", ["in.txt", "-l", 5000], "x01"),
])
def test_split_refuses_to_write_over_its_input(tmp_path, setup, args, refused):
    data = "".join(f"{i}\n" for i in range(1, 100001)).encode()
    name = "x00" if setup == "input x00" else "in.txt"
    (tmp_path / name).write_bytes(data)
    if setup == "symlink x01":
        (tmp_path / "x01").symlink_to("in.txt")
    elif setup == "hard link x01":
        os.link(tmp_path / "in.txt", tmp_path / "x01")
    before = sorted(os.listdir(tmp_path))
    r = split_in(tmp_path, *args)
    assert r.returncode == 1
    assert r.stderr == f"tavrik: '{refused}' would overwrite input; aborting\n".encode()
    assert (tmp_path / name).read_bytes() == data
    assert sorted(os.listdir(tmp_path)) == before  # no piece is left behind


@pytest.mark.parametrize("rewrite", ["appended", "same size, mtime put back"])
def test_split_notices_its_input_rewritten_in_place(tmp_path, rewrite):
    data = b"".join(b"%06d\n" % i for i in range(600000))
    f = tmp_path / "in.txt"
    f.write_bytes(data)
    # The first piece, far larger than a pipe holds, waits for us: the input changes meanwhile.
    os.mkfifo(tmp_path / "x00")

    def reader():
        with open(tmp_path / "x00", "rb") as piece:
            got = piece.read(1000)
            st = os.stat(f)
            with open(f, "r+b") as w:
                if rewrite == "appended":
                    w.seek(0, 2)
                    w.write(b"999999\n")
                else:
                    w.write(b"X" * 7)
            if rewrite != "appended":
                os.utime(f, ns=(st.st_atime_ns, st.st_mtime_ns))
            while got:
                got = piece.read(1 << 16)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    r = split_in(tmp_path, f, "-n", 3)
    t.join(60)
    assert r.returncode == 1
    assert b"in.txt: file changed during split" in r.stderr, r.stderr
    assert not (tmp_path / "x01").exists() and not (tmp_path / "x02").exists()


# Each file is as long as a whole number of pieces plus at most one byte, so that the plan's
# cut targets are split's own: the pieces must then be split's, byte for byte.
N_FILES = [
    (b"a\n" + b"b" * 96 + b"\n" + b"c\n", 5),  # one record holds three cut points
    (b"a\n" * 10 + b"z" * 80, 4),  # a last record without its newline holds them all
    (b"", 3),
    (b"".join(b"%d\n" % i for i in range(1, 1001)), 7),  # no piece empty
    (b"x\n" * 100 + b"y" * 300 + b"\n" + b"z\n" * 49 + b"!", 6),
    (b"q" * 60 + b"\n", 6),  # one record
]


@pytest.mark.parametrize("data,n", N_FILES, ids=[f"{len(d)}B-n{n}" for d, n in N_FILES])
def test_split_n_writes_n_files_as_coreutils_does(tmp_path, data, n):
    assert len(data) % n <= 1
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    ours.mkdir()
    theirs.mkdir()
    (tmp_path / "in").write_bytes(data)
    r = split_in(ours, tmp_path / "in", "-n", n, "-q")
    assert r.returncode == 0, r.stderr
    assert pieces_in(ours) == coreutils_split(theirs, "-d", "-n", f"l/{n}", tmp_path / "in")


LINES_FOR_SPLIT = b"".join(b"%d %s\n" % (i, b"w" * (i * 7 % 23)) for i in range(2000))

# (our arguments, coreutils' arguments, from standard input); PREFIX is the prefix.
AS_COREUTILS = [
    (["-l", 7], ["-d", "-l", 7], False),
    (["--lines", 300], ["-d", "--lines=300"], True),
    (["-C", 100], ["-d", "-C", 100], False),
    (["--line-bytes", "1K"], ["-d", "--line-bytes=1K"], True),
    (["-b", 1000], ["-d", "-b", 1000], False),
    (["--bytes", "4KiB"], ["-d", "--bytes=4KiB"], True),
    (["-l", 1], ["-d", "-l", 1], True),  # x89 is followed by x9000, as split widens names
    (["-l", 100, "-a", 3], ["-d", "-l", 100, "-a", 3], False),
    (["-l", 100, "-d", "--numeric-suffixes=5"], ["--numeric-suffixes=5", "-l", 100], False),
    (["-l", 100, "--additional-suffix", ".txt"], ["-d", "-l", 100, "--additional-suffix=.txt"],
     False),
    (["-n", 4, "--numeric-suffixes=3"], ["--numeric-suffixes=3", "-n", "l/4"], False),
    (["-n", "l/5", "--suffix-length", 4], ["-d", "-a", 4, "-n", "l/5"], False),
    ([], ["-d"], False),  # 1000 records a piece
]


@pytest.mark.parametrize("ours,theirs,stdin", AS_COREUTILS,
                         ids=[" ".join(map(str, o)) + (" -" if i else "") for o, _, i in
                              AS_COREUTILS])
def test_split_writes_the_pieces_coreutils_split_writes(tmp_path, ours, theirs, stdin):
    data = LINES_FOR_SPLIT
    assert len(data) % 4 <= 1 and len(data) % 5 <= 1  # -n: the same cut targets as split's
    src = tmp_path / "in"
    src.write_bytes(data)
    mine, gnu = tmp_path / "ours", tmp_path / "theirs"
    mine.mkdir()
    gnu.mkdir()
    r = split_in(mine, "-" if stdin else src, *ours, "--prefix", "p-", stdin=data if stdin else None)
    assert r.returncode == 0 and r.stderr == b"", r.stderr
    want = coreutils_split(gnu, *theirs, "-" if stdin else src, "p-", stdin=data if stdin else None)
    assert pieces_in(mine) == want


def test_split_line_bytes_keeps_a_longer_record_whole(tmp_path):
    # coreutils' -C cuts such a record into pieces of SIZE; ours is a piece of its own.
    data = b"a\nbb\n" + b"L" * 50 + b"\ncc\n" + b"M" * 20
    r = split_in(tmp_path, "-", "-C", 10, stdin=data)
    assert r.returncode == 0, r.stderr
    assert pieces_in(tmp_path) == {"x00": b"a\nbb\n", "x01": b"L" * 50 + b"\n", "x02": b"cc\n",
                                   "x03": b"M" * 20}


HEADER_SPLITS = [(how, stdin) for how in (["-l", 7], ["-C", "2K"], ["-n", 9], ["-b", 999])
                 for stdin in (False, True) if not (stdin and how[0] == "-n")]  # -n needs a file


@pytest.mark.parametrize("how,stdin", HEADER_SPLITS,
                         ids=[" ".join(map(str, h)) + (" -" if i else "") for h, i in HEADER_SPLITS])
def test_split_header_starts_every_piece_of_csv_records(tmp_path, how, stdin):
    data = b'id,"note\nwith newline",x\r\n' + quoted_csv(random.Random(11), 300)
    src = tmp_path / "in.csv"
    src.write_bytes(data)
    out = tmp_path / "out"
    out.mkdir()
    r = split_in(out, "-" if stdin else src, *how, "--header", 1, "--quote", '"',
                 stdin=data if stdin else None)
    assert r.returncode == 0, r.stderr
    header, body = data[:data.index(b"\r\n") + 2], data[data.index(b"\r\n") + 2:]
    pieces = [p for _, p in sorted(pieces_in(out).items())]
    assert pieces and all(p.startswith(header) for p in pieces)
    assert b"".join(p[len(header):] for p in pieces) == body
    if how[0] == "-b":
        assert all(len(p) == len(header) + 999 for p in pieces[:-1])
        return
    rows = [csv_module_rows(p[len(header):]) for p in pieces]
    assert [row for piece in rows for row in piece] == csv_module_rows(body)
    if how[0] == "-l":
        assert [len(p) for p in rows] == [7] * (len(rows) - 1) + [300 - 7 * (len(rows) - 1)]
    if how[0] == "-C":
        assert all(len(p) - len(header) <= 2048 for p in pieces)


def test_split_standard_input_refuses_n_and_bad_combinations(tmp_path):
    r = split_in(tmp_path, "-", "-n", 2, stdin=b"a\nb\n")
    assert r.returncode == 1
    assert r.stderr == (b"tavrik: -n: standard input: cannot determine file size "
                        b"(use -l, -C or -b for a stream)\n")
    for args, words in [
        (["-n", 2, "-l", 3], b"-n, -l, -C and -b exclude each other"),
        (["-l", 3, "--additional-suffix", "a/b"], b"contains a directory separator"),
        (["-l", 3, "-j", 2], b"-j works only with --filter"),
        (["-l", 0], b"-l must be at least 1"),
        (["-n", 3, "-a", 1, "--numeric-suffixes=8"], b"too short for 3 pieces"),
    ]:
        r = split_in(tmp_path, "-", *args, stdin=b"a\n")
        assert r.returncode == 2 and words in r.stderr, (args, r.stderr)
    assert os.listdir(tmp_path) == []
    r = split_in(tmp_path, "-", "-l", 1, "-a", 1, stdin=b"x\n" * 11)
    assert r.returncode == 1 and b"output file suffixes exhausted" in r.stderr
    assert os.listdir(tmp_path) == []  # no piece is left behind


@pytest.mark.parametrize("jobs", [[], ["-j", 4]])
def test_split_filter_pipes_each_piece_as_coreutils(tmp_path, jobs):
    data = LINES_FOR_SPLIT
    mine, gnu = tmp_path / "ours", tmp_path / "theirs"
    mine.mkdir()
    gnu.mkdir()
    command = 'gzip -c > "$FILE.gz"; echo "$FILE" >> ../names-$(basename "$PWD")'
    r = split_in(mine, "-", "-l", 250, "--filter", command, *jobs, stdin=data)
    assert r.returncode == 0, r.stderr
    subprocess.run(["split", "-d", "-l", "250", "--filter", command, "-"], cwd=gnu, input=data,
                   check=True, timeout=60)
    assert sorted(os.listdir(mine)) == sorted(os.listdir(gnu))
    assert [subprocess.run(["gzip", "-dc", mine / n], capture_output=True).stdout
            for n in sorted(os.listdir(mine))] == \
        [subprocess.run(["gzip", "-dc", gnu / n], capture_output=True).stdout
         for n in sorted(os.listdir(gnu))]
    names = (tmp_path / "names-ours").read_text().split()
    assert sorted(names) == [f"x{i:02d}" for i in range(8)]
    # From a file by plan too; a command that reads only part of its piece is no failure.
    (tmp_path / "in").write_bytes(data)
    r = split_in(tmp_path, tmp_path / "in", "-n", 3, "--filter", "head -c 1 >/dev/null", *jobs)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("jobs", [[], ["-j", 3]])
def test_split_filter_failure_is_reported(tmp_path, jobs):
    r = split_in(tmp_path, "-", "-l", 1, "--filter", '[ "$FILE" != x02 ]', *jobs,
                 stdin=b"a\nb\nc\nd\n")
    assert r.returncode == 1
    assert b"--filter '[ \"$FILE\" != x02 ]' exited with status 1 for x02" in r.stderr


def test_split_filters_share_the_tools_process_group(tmp_path):
    # So that a terminal's Ctrl-C stops them with split, as it stops coreutils' filters.
    with subprocess.Popen([TOOL, "split", "-", "-l", "1", "--filter", "cut -d' ' -f5 /proc/$$/stat"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=tmp_path,
                          start_new_session=True) as p:
        out, _ = p.communicate(b"a\nb\n", timeout=60)
    assert p.returncode == 0 and out.split() == [str(p.pid).encode()] * 2


@pytest.mark.skipif(SANITIZED, reason="sanitizers add their own memory")
def test_split_stream_memory_stays_near_a_piece(tmp_path):
    # 64 MiB of standard input into 1 MiB pieces: the tool must not hold the stream.
    probe = (
        "import resource, subprocess, sys\n"
        "src = subprocess.Popen(['head', '-c', str(64 << 20), '/dev/zero'], stdout=subprocess.PIPE)\n"
        "tr = subprocess.Popen(['tr', '\\\\0', '\\\\n'], stdin=src.stdout, stdout=subprocess.PIPE)\n"
        "r = subprocess.run([sys.argv[1], 'split', '-', '-C', '1M', '--filter', 'wc -l'],"
        " stdin=tr.stdout, capture_output=True)\n"
        "tr.wait(); src.wait()\n"
        "print(sum(int(x) for x in r.stdout.split()), r.returncode,"
        " resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    out = subprocess.run([sys.executable, "-c", probe, TOOL], capture_output=True, timeout=120)
    lines, status, peak_kib = map(int, out.stdout.split())
    assert (lines, status) == (64 << 20, 0)
    assert peak_kib < 40 * 1024


# ---------------------------------------------------------------- GNU parallel's options

def test_dry_run_prints_each_job_and_runs_nothing(files, tmp_path):
    path, data = files["lines"]
    marker = tmp_path / "ran"
    r = run("exec", path, "-n", 3, "-j", 2, "--dry-run", "--", "sh", "-c", f"touch {marker}",
            "job {#}")
    assert r.returncode == 0 and not marker.exists()
    lines = r.stdout.decode().splitlines()
    bounds = ref_partition(data, 3, b"\n")
    assert len(lines) == 3
    for i, line in enumerate(lines):
        assert line.startswith(f"TAVRIK_PARTITION={i} TAVRIK_START={bounds[i][0]} "
                               f"TAVRIK_END={bounds[i][1]} ")
        assert line.endswith(f"sh -c 'touch {marker}' 'job {i + 1}'")


def test_joblog_has_a_line_per_run(files, tmp_path):
    log = tmp_path / "log"
    r = run("exec", files["lines"][0], "-n", 3, "--joblog", log, "--", "sh", "-c",
            'cat >/dev/null; echo hi; exit $TAVRIK_PARTITION')
    assert r.returncode == 2
    rows = [line.split("\t") for line in log.read_text().splitlines()]
    assert rows[0] == ["Seq", "Host", "Starttime", "JobRuntime", "Send", "Receive", "Exitval",
                       "Signal", "Command"]
    by_seq = {int(row[0]): row for row in rows[1:]}
    assert sorted(by_seq) == [1, 2, 3]
    assert [int(by_seq[k][6]) for k in (1, 2, 3)] == [0, 1, 2]
    assert all(int(by_seq[k][5]) == 3 for k in by_seq)  # "hi\n"
    assert sum(int(by_seq[k][4]) for k in by_seq) == len(files["lines"][1])
    assert all(re.fullmatch(r" *\d+\.\d{3}", row[3]) and len(row[3]) >= 10 for row in rows[1:])


@pytest.mark.parametrize("where", ["joblog", "results stdout", "results stderr"])
def test_a_log_or_kept_output_that_cannot_be_written_is_the_tools_failure(files, tmp_path,
                                                                          where):
    # /dev/full stands for a full disk: the tool says so, blames no command, and its own output
    # is still whole.
    path, data = files["lines"]
    opts = ["--joblog", "/dev/full"]
    if where != "joblog":
        (tmp_path / "res" / "1").mkdir(parents=True)
        os.symlink("/dev/full", tmp_path / "res" / "1" / where.split()[1])
        opts = ["--results", tmp_path / "res"]
    r = run("exec", path, "-n", 2, "-k", *opts, "--", "sh", "-c", "cat; echo e >&2")
    assert r.returncode == 1
    assert b"No space left on device" in r.stderr and b"exited with status" not in r.stderr
    assert r.stdout == data


@pytest.mark.parametrize("where,link", [
    ("joblog", "itself"), ("joblog", "symlink"), ("joblog", "hardlink"),
    ("results", "symlink"), ("results", "hardlink"), ("stdin-joblog", "itself")])
def test_exec_refuses_to_write_over_its_input(tmp_path, where, link):
    # An O_TRUNC open would empty the input before a single job ran.
    f = tmp_path / "in2.txt"
    data = b"".join(b"%d\n" % i for i in range(1000))
    f.write_bytes(data)
    out = tmp_path / "res" / "1" / "stdout" if where == "results" else tmp_path / "log"
    out.parent.mkdir(parents=True, exist_ok=True)
    if link == "itself":
        out = f
    elif link == "symlink":
        os.symlink(f, out)
    else:
        os.link(f, out)
    opts = ["--results", tmp_path / "res"] if where == "results" else ["--joblog", out]
    cut = ["-", "--block", "1K"] if where == "stdin-joblog" else [f, "-n", "2"]
    with open(f, "rb") as stdin:
        r = subprocess.run([TOOL, "exec", *map(str, cut + opts), "--", "wc", "-l"],
                           stdin=stdin, capture_output=True, timeout=60)
    assert r.returncode == 1
    assert f"'{out}' would overwrite input; aborting".encode() in r.stderr, r.stderr
    assert r.stdout == b""
    assert f.read_bytes() == data


def test_timeout_stops_a_slow_job_and_counts_it_failed(files, tmp_path):
    # One job that never ends by itself: no other job can be too slow for the bound.
    pids = tmp_path / "pids"
    script = f'cat >/dev/null; echo $$ >> {pids}; exec sleep 60'
    r = run("exec", files["lines"][0], "-n", 1, "--timeout", "0.5", "--", "sh", "-c", script)
    assert r.returncode == 1
    assert b"job 1 (partition 0" in r.stderr and b"timed out after 0.5 s" in r.stderr
    for pid in pids_in(pids):
        wait_for(lambda: not alive(pid))


def test_timeout_keeps_what_a_stopped_job_wrote(files):
    # As GNU parallel prints it: start1 end1 start2 start3.
    script = 'cat >/dev/null; echo start{#}; sleep $(({#} * {#} - 1)); echo end{#}'
    r = run("exec", files["lines"][0], "-n", 3, "-j", 3, "-k", "--timeout", 1, "--", "sh", "-c",
            script)
    assert r.returncode == 2
    assert r.stdout == b"start1\nend1\nstart2\nstart3\n"
    if shutil.which("parallel"):
        p = subprocess.run(["parallel", "-k", "-j", "3", "--timeout", "1",
                            script.replace("cat >/dev/null; ", "")], input=b"1\n2\n3\n",
                           capture_output=True, timeout=60)
        assert p.stdout == r.stdout and p.returncode == r.returncode


def test_a_timeout_is_one_decision_for_status_log_and_message(files, tmp_path):
    # Jobs that take about as long as the timeout: whichever way each goes, the message, the
    # joblog and the exit status tell the same story.
    for attempt in range(5):
        log = tmp_path / f"log{attempt}"
        r = run("exec", files["lines"][0], "-n", 3, "-j", 3, "--timeout", 0.3, "--joblog", log,
                "--", "sh", "-c", "cat >/dev/null; sleep 0.3")
        timed_out = {int(m) for m in re.findall(rb"job (\d+) \(partition \d+[^\n]*timed out",
                                                 r.stderr)}
        rows = [line.split("\t") for line in log.read_text().splitlines()[1:]]
        logged = {int(row[0]) for row in rows if row[6] == "-1"}
        assert logged == timed_out, (r.stderr, rows)
        assert all(row[6:8] == ["0", "0"] for row in rows if int(row[0]) not in timed_out)
        assert r.returncode == len(timed_out)


def test_a_timeout_past_the_clocks_range_never_fires(files):
    r = run("exec", files["lines"][0], "-n", 2, "--timeout", "1e10", "--", "wc", "-l")
    assert r.returncode == 0, r.stderr


def test_retries_run_a_failing_job_again(files, tmp_path):
    # Each job fails on its first run and succeeds on its second.
    script = (f'cat >/dev/null; m={tmp_path}/tried-$TAVRIK_PARTITION; '
              '[ -e $m ] || { touch $m; echo first; exit 1; }; echo "second $TAVRIK_PARTITION"')
    r = run("exec", files["lines"][0], "-n", 2, "-k", "--retries", 2, "--", "sh", "-c", script)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"second 0\nsecond 1\n"  # a failed run's output is not passed on
    assert r.stderr.count(b"running it again (2 of 2)") == 2
    r = run("exec", files["lines"][0], "-n", 2, "--retries", 3, "--", "false")
    assert r.returncode == 2


def test_results_keeps_each_jobs_output_and_errors(files, tmp_path):
    # Both still reach the terminal.
    out = tmp_path / "out"
    r = run("exec", files["lines"][0], "-n", 2, "-k", "-j", 1, "--results", out, "--", "sh", "-c",
            'cat >/dev/null; echo "o$TAVRIK_PARTITION"; echo "e$TAVRIK_PARTITION" >&2')
    assert r.returncode == 0 and r.stdout == b"o0\no1\n" and r.stderr == b"e0\ne1\n"
    for job in (1, 2):
        assert (out / str(job) / "stdout").read_bytes() == b"o%d\n" % (job - 1)
        assert (out / str(job) / "stderr").read_bytes() == b"e%d\n" % (job - 1)


@pytest.mark.parametrize("spelling", ["--line-buffer", "--lb"])
def test_line_buffer_passes_whole_lines_as_they_come(files, tmp_path, spelling):
    # Job 1 prints half a line, then waits until job 2 has printed a whole one: with
    # --line-buffer that line comes out first, and job 1's line stays whole.
    go = tmp_path / "go"
    script = ('cat >/dev/null; if [ "$TAVRIK_PARTITION" = 0 ]; then printf "one-"; '
              f'while [ ! -e {go} ]; do sleep 0.05; done; echo "end"; '
              f'else echo two; touch {go}; fi')
    r = run("exec", files["lines"][0], "-n", 2, "-j", 2, spelling, "--tag", "--", "sh", "-c",
            script)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"2\ttwo\n1\tone-end\n"


PARALLEL = shutil.which("parallel")
HALTS = [  # job {#} sleeps 3 - {#} s, so job 3 fails first
    ("now,fail=1", "exit $((4 + {#}))", 7),
    ("soon,fail=1", "exit $((4 + {#}))", 7),
    ("now,fail=1", "[ {#} = 2 ] && kill -9 $$; exit 0", 137),
    ("never", "exit $((4 + {#}))", 3),
]


@pytest.mark.parametrize("halt,tail,status", HALTS)
def test_halt_as_parallel_spells_it_exits_with_the_failed_jobs_status(files, halt, tail, status):
    script = "sleep $((3 - {#})); " + tail
    r = run("exec", files["lines"][0], "-n", 3, "-j", 3, "--halt", halt, "--", "sh", "-c",
            "cat >/dev/null; " + script)
    assert r.returncode == status, r.stderr
    if PARALLEL:
        p = subprocess.run([PARALLEL, "-j", "3", "--halt", halt, script.replace("{#}", "{}")],
                           input=b"1\n2\n3\n", capture_output=True, timeout=60)
        assert p.returncode == status


def test_parallel_spellings_cut_and_pass_output_as_parallel_does(tmp_path):
    data = b"".join(b"%d\n" % i for i in range(100000))
    f = tmp_path / "big.txt"
    f.write_bytes(data)
    # --block -2: two jobs per slot (parallel's cut points differ by a record at most).
    r = run("exec", f, "--block", "-2", "-j", 3, "-k", "--", "wc", "-l")
    counts = [int(x) for x in r.stdout.split()]
    assert r.returncode == 0 and len(counts) == 6 and sum(counts) == 100000
    if PARALLEL:
        p = subprocess.run([PARALLEL, "--pipepart", "-a", f, "--block", "-2", "-j", "3", "-k",
                            "wc", "-l"], capture_output=True, timeout=60)
        theirs = [int(x) for x in p.stdout.split()]
        assert len(theirs) == 6 and all(abs(a - b) <= 8 for a, b in zip(counts, theirs))
    # --recend: the bytes that end a record, escapes as parallel reads them.
    for recend, text in ((";", b"a;b;c;"), ("\\t", b"a\tb\tc\t")):
        r = run("exec", "-", "--recend", recend, "--block", 1, "-k", "--", "sh", "-c",
                "cat; echo", stdin=text)
        assert r.returncode == 0 and r.stdout == text.replace(text[1:2], text[1:2] + b"\n")
        if PARALLEL:
            p = subprocess.run([PARALLEL, "--pipe", "--recend", recend, "--block", "1", "-k",
                                "cat; echo"], input=text, capture_output=True, timeout=60)
            assert p.stdout == r.stdout
    # -u: every command writes straight to our output.
    r = run("exec", f, "-n", 4, "-u", "--", "sh", "-c", "wc -l; echo done")
    assert r.returncode == 0 and r.stdout.count(b"done\n") == 4
    assert sum(int(x) for x in r.stdout.split() if x != b"done") == 100000


@pytest.mark.parametrize("args,words", [
    (["-", "--block", "-2"], b"needs a file"),
    (["FILE", "--halt", "now,fail=2"], b"--halt: 'now,fail=2'"),
    (["FILE", "--halt", "now,fail=1", "--fail-fast"], b"exclude each other"),
    (["FILE", "-u", "-k"], b"exclude each other"),
    (["FILE", "--recend", ";", "--pattern", ";"], b"two names of one option"),
])
def test_parallel_spellings_refuse_what_they_cannot_mean(files, args, words):
    args = [files["lines"][0] if a == "FILE" else a for a in args]
    r = run("exec", *args, "--", "cat", stdin=b"x\n")
    assert r.returncode == 2 and words in r.stderr, r.stderr


@pytest.mark.parametrize("mode", ["--cat", "--fifo"])
def test_cat_and_fifo_hand_the_command_a_path(files, tmp_path, mode):
    path, data = files["lines"]
    out_dir, scratch = tmp_path / "parts", tmp_path / "tmp"
    out_dir.mkdir()
    scratch.mkdir()
    # The command copies the path it is given; its standard input is empty.
    r = run("exec", path, "-n", 3, mode, "--header", 1, "--", "sh", "-c",
            f'cp "$1" "{out_dir}/$TAVRIK_PARTITION-$TAVRIK_START-$TAVRIK_END"; '
            'test "$(wc -c)" = 0', "sh", "{}", env=dict(os.environ, TMPDIR=str(scratch)))
    assert r.returncode == 0, r.stderr
    header = data[:data.index(b"\n") + 1]
    parts = parts_written(out_dir)
    assert len(parts) == 3
    assert all(body == header + data[s:e] for s, e, body in parts)
    assert os.listdir(scratch) == []  # the files and FIFOs are gone


@pytest.mark.parametrize("percent", [7, 9, 10, 33, 50, 66, 150])
def test_a_percentage_of_cpus_is_rounded_up_as_parallel_does(files, percent):
    # GNU parallel takes the ceiling of CPUs x p: 50/10/33/66/150% of 15 CPUs give 8/2/5/10/23.
    r = run("exec", files["lines"][0], "-n", 200, "-j", f"{percent}%", "--dry-run", "--", "true")
    slots = {int(m) for m in re.findall(rb"TAVRIK_SLOT=(\d+)", r.stdout)}
    cpus = len(os.sched_getaffinity(0))
    assert max(slots) == min(200, -(-cpus * percent // 100))


@pytest.mark.parametrize("jobs", ["0", "50%", "+1", "-1"])
def test_job_counts_as_parallel_takes_them(files, jobs):
    r = run("exec", files["lines"][0], "-n", 6, "-j", jobs, "-k", "--", "sh", "-c",
            'cat >/dev/null; echo $TAVRIK_SLOT')
    assert r.returncode == 0, r.stderr
    slots = [int(x) for x in r.stdout.split()]
    cpus = len(os.sched_getaffinity(0))
    limit = {"0": 6, "50%": -(-cpus // 2), "+1": cpus + 1, "-1": max(1, cpus - 1)}[jobs]
    assert len(slots) == 6 and max(slots) <= limit


def test_bar_and_eta_draw_on_a_terminal(files):
    # The progress line goes to standard error only when it is a terminal.
    import pty
    master, slave = pty.openpty()
    try:
        p = subprocess.run([TOOL, "exec", files["lines"][0], "-n", "3", "-j", "1", "--bar",
                            "--eta", "--", "sh", "-c", "cat >/dev/null; sleep 1"],
                           stdout=subprocess.PIPE, stderr=slave, timeout=60)
        os.close(slave)
        drawn = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            drawn += chunk
    finally:
        os.close(master)
    assert p.returncode == 0
    assert re.search(rb"exec: \[#* *\] \d/3 done", drawn) and b"ETA " in drawn, drawn
