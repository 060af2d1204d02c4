#!/usr/bin/python3
"""Runs the tool and the kernel tests under one CPU model of qemu-user and compares the tool's
answers with the native run.

A kernel compiled for a feature the CPU lacks dies there with SIGILL; qemu-user decodes by the
model's features, so every answer the native run gives must come back unchanged, and the kernel
table must choose the row expected for the model. Exit code 77 (a skip for CTest) when this cannot
run: no qemu-x86_64, not an x86-64 host, or a sanitised build (whose runtimes do not run under
qemu-user).
"""

import argparse
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
HANG_BOUND = 600  # seconds per command; emulation is slow, this only catches a hang


def make_inputs(root):
    """Files that take every block path of the CSV kernels: quoted fields holding newlines and
    doubled quotes, stray quotes in unquoted fields, CRLF, a byte-order mark, escapes, rows long and
    short, and more than one reading segment's worth of bytes (segments are 1 MiB)."""
    rng = random.Random(31)

    def field():
        k = rng.random()
        if k < 0.2:
            return '"q,%d""x\ny"' % rng.randint(0, 99)
        if k < 0.3:
            return '5"3'
        if k < 0.35:
            return '"' + "z" * rng.randint(0, 300) + '"'
        return "v" * rng.randint(0, 40)

    def rows(n):
        return [",".join(field() for _ in range(rng.randint(1, 9))) for _ in range(n)]

    files = {}
    files["lf.csv"] = "\n".join(rows(40000)) + "\n"
    files["crlf_bom.csv"] = "\ufeff" + "\r\n".join(rows(40000))
    files["escape.csv"] = "\n".join(
        r.replace("x", "\\,").replace("z", "\\\n") for r in rows(20000)) + "\n"
    files["unterminated.csv"] = "\n".join(rows(5000)) + '\na,"never closed\n' + "b\n" * 3000
    files["lines.txt"] = "".join(
        "x" * rng.randint(0, 200) + rng.choice(["\n", "\r\n"]) for _ in range(30000))
    paths = {}
    for name, text in files.items():
        path = os.path.join(root, name)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        paths[name] = path
    return paths


def commands(paths):
    q = ["--quote", '"', "--format", "tsv"]
    out = []
    for name in ("lf.csv", "crlf_bom.csv", "unterminated.csv"):
        p = paths[name]
        out += [["count", p] + q + ["--threads", "1"], ["count", p] + q + ["--threads", "3"],
                ["plan", p, "-n", "7"] + q + ["--threads", "1"],
                ["plan", p, "-n", "7"] + q + ["--threads", "3"],
                ["plan", p, "-n", "5", "--no-doublequote"] + q,
                ["chunks", p, "--target", "64K"] + q]
    e = paths["escape.csv"]
    out += [["count", e, "--escape", "\\"] + q, ["plan", e, "-n", "6", "--escape", "\\"] + q]
    t = paths["lines.txt"]
    out += [["count", t, "--format", "tsv"], ["plan", t, "-n", "9", "--format", "tsv"],
            ["plan", t, "-n", "9", "--pattern", "\\r\\n", "--format", "tsv"],
            ["chunks", t, "--target", "10000", "--pattern", "\\r\\n", "--format", "tsv"]]
    return out


def run(argv, env=None):
    p = subprocess.run(argv, capture_output=True, timeout=HANG_BOUND, env=env)
    # qemu's own warnings (features its emulation lacks) are not the program's.
    err = b"".join(l for l in p.stderr.splitlines(keepends=True) if not l.startswith(b"qemu-"))
    return p.returncode, p.stdout, err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--expect", required=True, help="kernel rows the model may choose, '|' between")
    ap.add_argument("--tool", required=True)
    ap.add_argument("--tests", required=True)
    ap.add_argument("--sanitized", default="0")
    a = ap.parse_args()

    qemu = shutil.which("qemu-x86_64")
    if qemu is None:
        print("SKIP: qemu-x86_64 is not installed (Debian package qemu-user)")
        return SKIP
    if platform.machine() != "x86_64":
        print("SKIP: the CPU models are x86-64 ones; this host is " + platform.machine())
        return SKIP
    if a.sanitized == "1":
        print("SKIP: sanitised builds do not run under qemu-user")
        return SKIP
    emulated = [qemu, "-cpu", a.model]

    failures = []
    with tempfile.TemporaryDirectory() as root:
        paths = make_inputs(root)
        for cmd in commands(paths):
            native = run([a.tool] + cmd)
            under = run(emulated + [a.tool] + cmd)
            if under != native:
                failures.append("tavrik %s\n  native: %r\n  %s: %r" % (
                    " ".join(cmd[:1] + [os.path.basename(cmd[1])] + cmd[2:]), native, a.model,
                    under))
        print("tool: %d commands compared" % len(commands(paths)))

    # The kernel tests: every kernel the model has, forced in turn (the others skip), and the
    # row the model's features choose.
    env = dict(os.environ)
    rows = a.expect.split("|")
    filt = "Kernels/*:KernelTable.*:CsvRecords.*:CsvThreads.*"
    for row in rows:
        env["TAVRIK_EXPECTED_KERNEL"] = row
        rc, out, err = run(emulated + [a.tests, "--gtest_filter=" + filt, "--gtest_brief=1"], env)
        if rc == 0:
            break
    if rc != 0:
        failures.append("kernel tests under %s (expected row %s), exit %d:\n%s%s" % (
            a.model, a.expect, rc, out.decode(errors="replace")[-4000:],
            err.decode(errors="replace")[-2000:]))
    else:
        print("kernel tests: passed, chose row %s" % row)

    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
