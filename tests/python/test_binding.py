"""The ctypes binding against the C library: cuts, views, lifetimes, errors and loading."""

import ctypes
import ctypes.util
import errno
import gc
import os
import random
import shutil
import subprocess
import sys

import pytest
import reference
from conftest import SAMPLE, mappings_of, random_records

import tavrik
from tavrik import _plan

DELIMITERS = [b"\n", b"\r\n", b";", b"ab"]


def corpus():
    """(name, bytes) pairs: the sample, random files per delimiter, and degenerate shapes."""
    rng = random.Random(7)
    files = [("sample", SAMPLE.read_bytes()), ("empty", b""), ("one byte", b"x")]
    files.append(("no delimiter", b"abcdefghij" * 50))
    files.append(("all delimiters", b"\n" * 300))
    for i, delimiter in enumerate(DELIMITERS):
        files.append((f"random {i}", random_records(rng, rng.randrange(50, 400), delimiter)))
    return files


CORPUS = corpus()


def check_views(chunks, data, expected):
    assert chunks.ranges() == expected
    assert len(chunks) == len(expected)
    assert [bytes(v) for v in chunks] == [data[s:e] for s, e in expected]
    assert all(v.readonly for v in chunks)


@pytest.mark.parametrize("name,data", CORPUS, ids=[name for name, _ in CORPUS])
def test_cuts_match_reference(write_file, name, data):
    path = write_file(data)
    with tavrik.open(path) as f:
        assert f.size == len(data)
        for delimiter in DELIMITERS:
            for target in (1, 2, 7, 100, 4096, 2**64 - 1):
                expected = reference.chunk_ranges(data, target, delimiter)
                check_views(f.chunks(target, delimiter), data, expected)
            for n in (1, 2, 3, 7, 64, 10**6):
                expected = reference.partition_ranges(data, n, delimiter)
                check_views(f.partitions(n, delimiter), data, expected)
        for chunk_size in (1, 3, 4096, 2**70):
            check_views(f.fixed(chunk_size), data, reference.fixed_ranges(len(data), chunk_size))


@pytest.mark.parametrize("mode", ["pread", "windowed", "mmap"])
@pytest.mark.parametrize("name,data", CORPUS, ids=[name for name, _ in CORPUS])
def test_plan_equals_partitions(write_file, name, data, mode):
    path = write_file(data)
    with tavrik.open(path) as f:
        for delimiter in (b"\n", b"\r\n"):
            for n in (1, 3, 64):
                expected = reference.partition_ranges(data, n, delimiter)
                assert tavrik.plan(path, n, delimiter, mode=mode) == expected
                if mode == "windowed":  # the window counts only there
                    assert tavrik.plan(path, n, delimiter, mode=mode, window=1 << 20) == expected
                else:
                    with pytest.raises(ValueError, match="window applies only to mode='windowed'"):
                        tavrik.plan(path, n, delimiter, mode=mode, window=1 << 20)
                assert f.partitions(n, delimiter).ranges() == expected


def overlapping_corpus():
    """(delimiter, bytes) pairs for delimiters that can overlap themselves, with runs of them
    where matches overlap and a left-to-right reading must pair them from the run's start."""
    rng = random.Random(11)
    pieces = {b"\n\n": [b"\n", b"x", b"yz "], b"aa": [b"a", b"b"], b"aba": [b"ab", b"a", b"c"]}
    pieces[b"\r\n\r\n"] = [b"\r\n", b"\r", b"t"]
    cases = [(d, b"".join(rng.choices(p, k=3000))) for d, p in pieces.items()]
    # One run far longer than a read buffer: only every other pair of newlines is a record end.
    cases.append((b"\n\n", b"x" + b"\n" * (2**20 + 3) + b"y\n\nz"))
    return cases


OVERLAPPING = overlapping_corpus()


RECORD_CASES = [(d, data) for name, data in CORPUS for d in (b"\n", b"\r\n")] + OVERLAPPING


@pytest.mark.parametrize(
    "delimiter,data", RECORD_CASES, ids=[f"{d!r}-{len(x)}" for d, x in RECORD_CASES]
)
def test_records_are_the_whole_file_reading(write_file, delimiter, data):
    path = write_file(data)
    ends = reference.record_ends(data, delimiter)
    starts = [0] + ends
    expected = [data[s : e - len(delimiter)] for s, e in zip(starts, ends)]
    if starts[-1] < len(data):
        expected.append(data[starts[-1] :])
    with tavrik.open(path) as f:
        f.partitions(3)
        records = list(f.records(delimiter))
        assert [bytes(r) for r in records] == expected
        assert all(r.readonly for r in records)
        kept = [bytes(r) for r in f.records(delimiter, keep_delimiter=True)]
        assert b"".join(kept) == data and len(kept) == len(expected)
        # The records of every partition are the file's records.
        assert f.ranges() == reference.partition_ranges(data, 3, b"\n")
    if len(expected) > 1:
        assert bytes(records[1]) == expected[1]  # views outlive the file


def test_a_file_does_not_pickle(write_file):
    import pickle

    with tavrik.open(write_file(b"a\nb\n")) as f:
        with pytest.raises(TypeError, match="cannot be pickled.*tavrik.plan"):
            pickle.dumps(f)


@pytest.mark.parametrize(
    "delimiter,data", OVERLAPPING, ids=[f"{d!r}-{len(x)}" for d, x in OVERLAPPING]
)
def test_self_overlapping_delimiters_cut_only_at_record_ends(write_file, delimiter, data):
    path = write_file(data)
    ends = set(reference.record_ends(data, delimiter)) | {len(data)}
    with tavrik.open(path) as f:
        for target in (t for t in (1, 2, 5, 333, 70_000) if len(data) // t < 10_000):
            got = f.chunks(target, delimiter).ranges()
            assert got == reference.chunk_ranges(data, target, delimiter), target
        for n in (2, 3, 16, 101) if len(data) < 1 << 20 else (3, 16):
            expected = reference.partition_ranges(data, n, delimiter)
            assert f.partitions(n, delimiter).ranges() == expected, n
            for mode in ("pread", "windowed", "mmap"):
                assert tavrik.plan(path, n, delimiter, mode=mode) == expected, (n, mode)
            assert all(end in ends for _, end in expected)


def test_plan_through_a_descriptor_keeps_to_the_file_it_has_open(tmp_path):
    first = b"".join(b"%d\n" % i for i in range(3000))
    second = b"x\n" * 100
    path = tmp_path / "data.txt"
    path.write_bytes(first)
    fd = os.open(path, os.O_RDONLY)
    try:
        replacement = tmp_path / "new.txt"
        replacement.write_bytes(second)
        os.replace(replacement, path)
        for mode in ("pread", "windowed", "mmap"):
            assert tavrik.plan(fd, 7, mode=mode) == reference.partition_ranges(first, 7, b"\n")
        assert tavrik.plan(path, 7) == reference.partition_ranges(second, 7, b"\n")
        assert os.pread(fd, 5, 0) == first[:5]  # left open and unmoved
    finally:
        os.close(fd)


class Reader:
    """Serves bytes like a remote object would, recording what was asked for."""

    def __init__(self, data, fail_at=None, error=None):
        self.data, self.fail_at, self.error, self.requests = data, fail_at, error, []

    def __call__(self, offset, length):
        self.requests.append((offset, length))
        if self.fail_at is not None and offset + length > self.fail_at:
            raise self.error
        return memoryview(self.data)[offset : offset + length]


@pytest.mark.parametrize("delimiter", [b"\n", b"\r\n", b"\n\n"])
def test_plan_reader_equals_the_plan_of_a_file(write_file, delimiter):
    rng = random.Random(3)
    data = random_records(rng, 200_000, delimiter, max_len=30)
    path = write_file(data)
    for n in (1, 4, 33):
        reader = Reader(data)
        expected = tavrik.plan(path, n, delimiter)
        assert tavrik.plan_reader(reader, len(data), n, delimiter) == expected
        # Only around the cuts: far less than the data once it is large.
        assert sum(length for _, length in reader.requests) <= n * ((1 << 20) + len(delimiter))
    assert tavrik.plan_reader(Reader(b""), 0, 3) == []


@pytest.mark.parametrize(
    "error,number",
    [(OSError(errno.EIO, "remote read failed"), errno.EIO), (ValueError("bad response"), None)],
)
def test_plan_reader_failures_carry_the_readers_exception(error, number):
    data = b"record\n" * 1000
    with pytest.raises(tavrik.TavrikError, match="planning failed: read failed at") as caught:
        tavrik.plan_reader(Reader(data, fail_at=3000, error=error), len(data), 4)
    assert caught.value.__cause__ is error
    assert getattr(caught.value, "errno", None) == number


@pytest.mark.parametrize("npartitions", [1024, 1025, 5000, 10**6])
def test_a_plan_reads_the_data_once_however_many_partitions(npartitions):
    # Quote-aware planning reads all the data: a second planning call would read it again.
    data = b"".join(b'%d,"x\ny"\n' % i for i in range(3000))
    served = []

    def read(offset, length):
        piece = data[offset : offset + length]
        served.append(len(piece))
        return piece

    ranges = tavrik.plan_reader(read, len(data), npartitions, quote=b'"')
    assert len(ranges) == min(npartitions, 3000)
    assert sum(served) == len(data)


def test_a_file_that_grows_before_planning_is_planned_in_full(write_file, monkeypatch):
    data = b"".join(b"%d\n" % i for i in range(500))
    path = write_file(data)
    # As if the file had one byte when it was sized: the plan needs a larger array.
    monkeypatch.setattr(_plan, "_capacity", lambda requested, status: 1)
    assert tavrik.plan(path, 50) == reference.partition_ranges(data, 50, b"\n")
    fd = os.open(path, os.O_RDONLY)
    try:
        assert tavrik.plan(fd, 2) == reference.partition_ranges(data, 2, b"\n")
    finally:
        os.close(fd)


def test_plan_reader_edge_cases():
    data = b"record\n" * 1000
    # Data shorter than announced is caught, as a file that shrank would be.
    with pytest.raises(tavrik.TavrikError, match="file changed during planning"):
        tavrik.plan_reader(Reader(data), len(data) + 5000, 4)
    # An interrupt inside the reader is not turned into a library error.
    with pytest.raises(KeyboardInterrupt):
        tavrik.plan_reader(Reader(data, fail_at=0, error=KeyboardInterrupt()), len(data), 4)
    with pytest.raises(tavrik.TavrikError, match="read failed"):
        tavrik.plan_reader(lambda offset, length: b"x" * (length + 1), len(data), 4)


def test_worked_example_from_the_header(write_file):
    path = write_file(b"123456789\n" * 100)
    assert tavrik.plan(path, 3) == [(0, 340), (340, 670), (670, 1000)]
    assert tavrik.plan(path, 4, mode="mmap") == [(0, 250), (250, 500), (500, 750), (750, 1000)]


def test_views_point_into_the_mapping_and_are_read_only():
    with tavrik.open(SAMPLE) as f:
        view = f.chunks(1000)[3]
        base = ctypes.addressof(view.obj)
        # The exporter is the mapping itself: its address lies in a mapping of the file.
        with open("/proc/self/maps") as maps:
            spans = [
                tuple(int(x, 16) for x in line.split()[0].split("-"))
                for line in maps
                if line.rstrip("\n").endswith(os.path.realpath(SAMPLE))
            ]
        assert any(lo <= base < hi for lo, hi in spans)
        assert view.readonly
        with pytest.raises(TypeError):
            view[0] = 0
        with pytest.raises(TypeError):
            ctypes.c_char.from_buffer(view)  # refuses a writable export of read-only memory


def test_sequences_survive_later_cuts_and_index_like_lists():
    data = SAMPLE.read_bytes()
    with tavrik.open(SAMPLE) as f:
        chunks = f.chunks(10_000)
        fixed = f.fixed(30_000)
        parts = f.partitions(5)
        assert f.ranges() == parts.ranges()
        # Earlier sequences keep their own bounds after the table was replaced twice.
        assert chunks.ranges() == reference.chunk_ranges(data, 10_000, b"\n")
        assert fixed.ranges() == reference.fixed_ranges(len(data), 30_000)
        for seq in (chunks, fixed, parts):
            ranges = seq.ranges()
            assert bytes(seq[-1]) == data[ranges[-1][0] : ranges[-1][1]]
            assert bytes(seq[-len(seq)]) == data[: ranges[0][1]]
            assert [bytes(v) for v in seq[1:3]] == [data[s:e] for s, e in ranges[1:3]]
            assert seq[::2].ranges() == ranges[::2]
            with pytest.raises(IndexError):
                seq[len(seq)]
            with pytest.raises(IndexError):
                seq[-len(seq) - 1]


def test_close_keeps_the_mapping_until_the_last_view_goes():
    data = SAMPLE.read_bytes()
    gc.collect()
    before = mappings_of(SAMPLE)
    with tavrik.open(SAMPLE) as f:
        view = f.partitions(4)[2]
        chunks = f.chunks(50_000)
        start, end = f.partitions(4).ranges()[2]
    assert f.closed
    assert mappings_of(SAMPLE) == before + 1
    assert bytes(view) == data[start:end]
    assert bytes(chunks[-1]) == data[chunks.ranges()[-1][0] :]
    with pytest.raises(ValueError, match="closed"):
        f.chunks(10)
    f.close()  # closing twice is harmless
    del view
    assert mappings_of(SAMPLE) == before + 1  # the sequence still holds it
    del chunks
    assert mappings_of(SAMPLE) == before


def test_close_without_views_unmaps_at_once():
    before = mappings_of(SAMPLE)
    f = tavrik.open(SAMPLE)
    f.chunks(1000)  # the sequence is dropped at once
    assert mappings_of(SAMPLE) == before + 1
    f.close()
    assert mappings_of(SAMPLE) == before


@pytest.mark.parametrize(
    "call,error,text",
    [
        (lambda f: f.chunks(10, "\n"), TypeError, "must be bytes, not str"),
        (lambda f: f.partitions(2, 10), TypeError, "must be bytes, not int"),
        (lambda f: f.partitions(2, b""), tavrik.TavrikValueError, "^delimiter must not be empty$"),
        (lambda f: tavrik.plan(SAMPLE, 2, b""), tavrik.TavrikValueError, "^delimiter must not be empty$"),
        (lambda f: f.partitions(0), ValueError, "npartitions must be >= 1"),
        (lambda f: f.partitions(2, n=2), TypeError, "not both"),
        (lambda f: f.chunks(0), ValueError, "target_size must be >= 1"),
        (lambda f: f.fixed(-1), ValueError, "chunk_size must be >= 1"),
        (lambda f: f.fixed(2.5), TypeError, "chunk_size must be an int"),
        (lambda f: tavrik.plan(SAMPLE, 2, "\n"), TypeError, "must be bytes, not str"),
        (lambda f: tavrik.plan(SAMPLE, 0), ValueError, "npartitions must be >= 1"),
        (lambda f: tavrik.plan(SAMPLE, n=0), ValueError, "npartitions must be >= 1"),
        (lambda f: tavrik.plan(SAMPLE), TypeError, "npartitions is required"),
        (lambda f: tavrik.plan(SAMPLE, 2, mode="pread", window=0), ValueError, "only to mode='windowed'"),
        (lambda f: tavrik.plan(SAMPLE, 2, mode="windowed", window=-1), ValueError, "window must be >= 0"),
        (lambda f: tavrik.read_range(SAMPLE, -1, 2), ValueError, "start must be >= 0"),
        (lambda f: tavrik.plan(SAMPLE, 2, mode="fast"), ValueError, "mode must be one of"),
        (lambda f: tavrik.plan(SAMPLE, 2, mode="windowed", window=4096), tavrik.TavrikValueError, "^window must be at least 64 KiB \\(65536 bytes\\), got 4096$"),
        (lambda f: tavrik.plan("a\0b", 2), ValueError, "NUL"),
        (lambda f: tavrik.plan(-1, 2), ValueError, "descriptor must be >= 0"),
        (lambda f: tavrik.plan_reader(b"data", 4, 2), TypeError, "read must be callable"),
        (lambda f: tavrik.plan_reader(len, -1, 2), ValueError, "size must be between"),
    ],
)
def test_argument_errors(call, error, text):
    with tavrik.open(SAMPLE) as f:
        with pytest.raises(error, match=text):
            call(f)


def test_os_failures_are_the_matching_os_error(tmp_path):
    missing = tmp_path / "missing.csv"
    with pytest.raises(FileNotFoundError) as opened:
        tavrik.open(missing)
    err = opened.value
    assert isinstance(err, tavrik.TavrikOSError) and err.errno == errno.ENOENT
    # The library's message is the same for every cause; its reason follows.
    assert err.strerror == "failed to open or map file: No such file or directory (os error 2)"
    assert err.filename == str(missing)

    for mode in ("pread", "windowed", "mmap"):
        with pytest.raises(FileNotFoundError) as planned:
            tavrik.plan(missing, 2, mode=mode)
        err = planned.value
        assert isinstance(err, tavrik.TavrikOSError) and err.errno == errno.ENOENT
        assert err.strerror.startswith("range planning failed: ")
        assert err.strerror.endswith("No such file or directory (os error 2)")
        assert err.filename == str(missing)


def test_empty_file_has_no_chunks(write_file):
    path = write_file(b"")
    with tavrik.open(path) as f:
        assert f.size == 0
        assert len(f.chunks(10)) == 0 and len(f.partitions(3)) == 0 and len(f.fixed(4)) == 0
        assert f.ranges() == []
    assert tavrik.plan(path, 3) == []


def test_threads_share_one_file():
    import concurrent.futures

    data = SAMPLE.read_bytes()
    with tavrik.open(SAMPLE) as f:

        def cut(n):
            parts = f.partitions(n)
            return n, [bytes(v) for v in parts]

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for n, parts in pool.map(cut, range(1, 40)):
                assert parts == [data[s:e] for s, e in reference.partition_ranges(data, n, b"\n")]


class TestLoading:
    def test_explicit_path_and_environment_must_exist(self, tmp_path, monkeypatch):
        active = tavrik.get_library()
        with pytest.raises(tavrik.LibraryError, match="cannot load the tavrik library.*nope.so"):
            tavrik.load_library(tmp_path / "nope.so")
        monkeypatch.setenv("TAVRIK_LIBRARY", str(tmp_path / "env.so"))
        with pytest.raises(tavrik.LibraryError, match="env.so.*TAVRIK_LIBRARY"):
            tavrik.load_library()
        # A failed load leaves the working library in place, and an explicit path beats the
        # environment.
        assert tavrik.get_library() is active
        assert tavrik.load_library(active.path).abi_version[0] == 1

    def test_a_library_without_the_version_function_is_refused(self):
        with pytest.raises(tavrik.LibraryError, match="not a tavrik library"):
            tavrik.load_library(ctypes.util.find_library("m"))

    @pytest.mark.parametrize(
        "abi,text",
        [(0x20000, "ABI version 2.0"), (0x5, "ABI version 0.5"), (0x10007, "ABI version 1.7")],
    )
    def test_an_incompatible_major_version_is_refused(self, tmp_path, abi, text):
        compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
        if compiler is None:
            pytest.skip("no C compiler to build a stand-in library")
        source = tmp_path / "fake.c"
        source.write_text(
            "#include <stdint.h>\n"
            f"uint32_t tavrik_abi_version(void) {{ return {abi}u; }}\n"
        )
        fake = tmp_path / "libtavrik.so"
        subprocess.run([compiler, "-shared", "-fPIC", "-o", fake, source], check=True)
        with pytest.raises(tavrik.LibraryError, match=text + ".*needs major version 1, minor 8"):
            tavrik.load_library(fake)


def test_importing_the_binding_needs_neither_dask_nor_the_library():
    # Plain users of the binding need no Dask, nor fsspec or pandas until they use them; the
    # library is loaded on first use.
    code = (
        "import sys, tavrik; "
        "assert 'dask' not in sys.modules and 'tavrik.dask' not in sys.modules; "
        "assert tavrik._library._active is None; "
        "tavrik.read_range(sys.argv[1], 0, 10); "
        "assert not {'fsspec', 'aiohttp', 'pandas'} & set(sys.modules)"
    )
    subprocess.run([sys.executable, "-c", code, str(SAMPLE)], check=True)


def test_the_structures_mirror_the_layouts_the_library_pins():
    # The library's static_asserts pin these offsets of tavrik_record_rule and tavrik_input.
    from tavrik._library import Input, RecordRule

    if ctypes.sizeof(ctypes.c_void_p) != 8:
        pytest.skip("the pinned layouts are those of 64-bit builds")
    rule = {"kind": 8, "quote": 12, "separator": 13, "escape": 14, "csv_flags": 15,
            "delimiter": 16, "delimiter_len": 24, "threads": 32, "reserved": 36}  # fmt: skip
    source = {"kind": 8, "source_mode": 12, "window_bytes": 16, "path": 24, "fd": 32, "read": 40,
              "context": 48, "size": 56}  # fmt: skip
    assert ctypes.sizeof(RecordRule) == 40 and ctypes.sizeof(Input) == 64
    assert {name: getattr(RecordRule, name).offset for name in rule} == rule
    assert {name: getattr(Input, name).offset for name in source} == source


def test_a_wrong_tavrik_library_gives_one_clean_error(tmp_path):
    code = "import sys, tavrik; tavrik.plan(sys.argv[1], 2)"
    package = os.path.dirname(os.path.dirname(tavrik.__file__))
    env = dict(os.environ, TAVRIK_LIBRARY=str(tmp_path / "missing.so"), PYTHONPATH=package)
    done = subprocess.run(
        [sys.executable, "-c", code, str(SAMPLE)], capture_output=True, text=True, env=env
    )
    assert done.returncode != 0
    assert "tavrik.LibraryError: cannot load the tavrik library" in done.stderr
    assert done.stderr.count("Traceback") == 1 and "Exception ignored" not in done.stderr, done.stderr


def test_tavrik_dask_without_dask_says_what_to_install():
    code = "import sys; sys.modules['dask'] = None; import tavrik.dask"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode != 0
    assert "ImportError: tavrik.dask needs dask and distributed" in done.stderr
    assert "python3-dask" in done.stderr
