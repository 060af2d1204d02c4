"""Inputs that are not readable regular files: every entry point refuses them at once, never
blocking, with the OS reason as the matching OSError."""

import errno
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

import pytest
from conftest import REPO

import tavrik

SYSFS_FILES = [
    "/sys/kernel/mm/transparent_hugepage/enabled",
    "/sys/kernel/profiling",
    "/sys/power/state",
    "/sys/devices/system/cpu/online",
]

ENTRY_POINTS = {
    "open": lambda path: tavrik.open(path),
    "mmap": lambda path: tavrik.plan(path, 2, mode="mmap"),
    "windowed": lambda path: tavrik.plan(path, 2, mode="windowed"),
    "pread": lambda path: tavrik.plan(path, 2, mode="pread"),
    "dask": lambda path: sys.modules["tavrik.dask"].read_blocks(path, 2),
    "read_range": lambda path: tavrik.read_range(path, 0, 10),
}


# Long enough for a busy machine: a blocked call never returns, a slow one is no failure.
HANG_GUARD_SECONDS = 60


def finishes_within(seconds, call):
    """Runs call() in a thread and returns the exception it raised (None if it returned);
    fails the test if it is still running after `seconds` (it is blocked, then)."""
    outcome = {}

    def run():
        try:
            call()
        except BaseException as err:  # noqa: B902 - handed to the test
            outcome["error"] = err
        outcome["done"] = True

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    if not outcome.get("done"):
        pytest.fail(f"still running after {seconds} s (blocked?)")
    return outcome.get("error")


@pytest.fixture
def special(request, tmp_path):
    """The path of one kind of special input, and what refusing it must look like:
    (path, errno, the planning message after "range planning failed: ")."""
    kind = request.param
    if kind == "FIFO":
        path = tmp_path / "fifo"
        os.mkfifo(path)
        yield str(path), errno.ENODEV, "not a regular file: FIFO"
    elif kind == "FIFO with a writer":
        path = tmp_path / "fifo"
        os.mkfifo(path)
        # O_RDWR opens a FIFO at once on Linux; this end writes, and reads back afterwards.
        fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        os.write(fd, b"record\n")
        try:
            yield str(path), errno.ENODEV, "not a regular file: FIFO"
            assert os.read(fd, 100) == b"record\n"  # nothing was consumed
        finally:
            os.close(fd)
    elif kind == "directory":
        yield str(tmp_path), errno.EISDIR, "not a regular file: directory"
    elif kind == "/dev/zero":
        yield "/dev/zero", errno.ENODEV, "not a regular file: character device"
    elif kind == "procfs":
        yield "/proc/cpuinfo", errno.ENODEV, "not a regular file: procfs file"
    elif kind == "sysfs":
        found = [p for p in SYSFS_FILES if os.path.isfile(p)]
        if not found:
            pytest.skip("no known sysfs file here")
        yield found[0], errno.ENODEV, "not a regular file: sysfs file"
    elif kind == "dangling symlink":
        path = tmp_path / "link"
        os.symlink(tmp_path / "nowhere", path)
        yield str(path), errno.ENOENT, "No such file or directory"
    elif kind == "socket":
        path = tmp_path / "socket"
        with socket.socket(socket.AF_UNIX) as server:
            server.bind(str(path))
            server.listen()
            yield str(path), errno.ENODEV, "not a regular file: socket"
    else:
        raise AssertionError(kind)


KINDS = [
    "FIFO",
    "FIFO with a writer",
    "directory",
    "/dev/zero",
    "procfs",
    "sysfs",
    "dangling symlink",
    "socket",
]


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("special", KINDS, indirect=True)
def test_special_inputs_are_refused_at_once_with_the_reason(special, entry):
    path, number, reason = special
    if entry == "dask":
        pytest.importorskip("tavrik.dask")  # imported before the clock starts
    err = finishes_within(HANG_GUARD_SECONDS, lambda: ENTRY_POINTS[entry](path))
    assert isinstance(err, tavrik.TavrikOSError), repr(err)
    assert err.errno == number
    # The class follows the errno: IsADirectoryError, FileNotFoundError, ...
    assert isinstance(err, type(OSError(number, "")))
    assert err.filename == path
    # One wording per refusal: the library's reason, after "failed to open or map file" (which
    # opening and whole-file planning say whatever the cause), "range planning failed" or, for
    # a read, "input check failed".
    fixed = "failed to open or map file: " if entry in ("open", "mmap") else ""
    prefixes = {"open": "", "read_range": "input check failed: "}
    prefix = prefixes.get(entry, "range planning failed: ")
    assert err.strerror.startswith(prefix + fixed + reason)


def test_unreadable_files_raise_permission_error():
    folder = tempfile.mkdtemp(prefix="tavrik-perm-")
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "secret.txt")
        with open(path, "wb") as out:
            out.write(b"a\nb\n")
        os.chmod(path, 0)
        code = (
            "import json, sys, tavrik, tavrik.dask\n"
            "path = sys.argv[1]\n"
            "calls = {'open': lambda: tavrik.open(path)}\n"
            "for mode in ('mmap', 'windowed', 'pread'):\n"
            "    calls[mode] = lambda mode=mode: tavrik.plan(path, 2, mode=mode)\n"
            "calls['dask'] = lambda: tavrik.dask.read_blocks(path, 2)\n"
            "calls['read_range'] = lambda: tavrik.read_range(path, 0, 2)\n"
            "out = {}\n"
            "for name, call in calls.items():\n"
            "    try:\n"
            "        call()\n"
            "        out[name] = None\n"
            "    except Exception as err:\n"
            "        out[name] = [type(err).__name__, err.errno, err.filename == path]\n"
            "print(json.dumps(out))\n"
        )
        env = dict(
            os.environ, PYTHONPATH=str(REPO / "python"), TAVRIK_LIBRARY=tavrik.get_library().path
        )
        # Root may read anything: run the calls as nobody then.
        user = 65534 if os.geteuid() == 0 else None
        done = subprocess.run(
            [sys.executable, "-c", code, path],
            env=env,
            user=user,
            capture_output=True,
            text=True,
            timeout=60,
            cwd="/",
        )
        if done.returncode != 0:
            pytest.skip(f"cannot run the check as an unprivileged user: {done.stderr[-300:]}")
        results = json.loads(done.stdout)
        expected = ["TavrikPermissionError", errno.EACCES, True]
        assert results == {name: expected for name in ENTRY_POINTS}
    finally:
        os.chmod(os.path.join(folder, "secret.txt"), 0o600)
        os.unlink(os.path.join(folder, "secret.txt"))
        os.rmdir(folder)


def test_reading_a_range_checks_the_file_without_planning_it(tmp_path, monkeypatch):
    path = tmp_path / "lines.txt"
    path.write_bytes(b"a\nb\nc\n")
    library = tavrik.get_library()
    if library.tavrik_check_input is None:
        pytest.skip("the library predates tavrik_check_input")
    planned = []
    plan = library.tavrik_plan
    monkeypatch.setattr(library, "tavrik_plan", lambda *args: planned.append(args) or plan(*args))
    for start in range(3):
        assert tavrik.read_range(path, start, start + 2) == b"a\nb\nc\n"[start : start + 2]
    assert planned == []
    with pytest.raises(IsADirectoryError, match="input check failed: not a regular file"):
        tavrik.read_range(tmp_path, 0, 1)
    assert planned == []
