"""tavrik.dask on a cluster across hosts: a scheduler, three worker hosts, a data host serving
the files with nginx and a client host, each its own network namespace (netns_cluster.py). The
readers give what Dask and pandas give on the client, over HTTP and over a folder every host
sees at the same path; a worker killed mid-computation, a data host that restarts and a file
replaced mid-run never give wrong rows."""

import os
import random
import time

import pytest

pytest.importorskip("pandas")
pytest.importorskip("distributed")

from netns_cluster import NetnsCluster, unavailable  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = os.path.join(HERE, "netns_scenarios.py")

REASON = unavailable()
pytestmark = pytest.mark.skipif(REASON is not None, reason=f"no cluster of namespaces: {REASON}")


def write_files(folder):
    rng = random.Random(30)
    lines = "".join(f"{i} {'x' * rng.randrange(60)}\n" for i in range(40_000))
    (folder / "lines.log").write_text(lines)
    rows = [f'{i},"{rng.choice(["a", "b,c", "d e"])}\n{"y" * rng.randrange(90)}",{i % 7}\n'
            for i in range(40_000)]  # fmt: skip
    (folder / "quoted.csv").write_text("n,text,k\n" + "".join(rows))
    records = b"".join(b"r%d:" % i + b"z" * rng.randrange(50) + b"\x1e" for i in range(30_000))
    (folder / "records.bin").write_bytes(records)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    shared = tmp_path_factory.mktemp("shared")  # one path on every host: one file system
    write_files(shared)
    env = dict(os.environ)
    env.setdefault("PYTHONPATH", "")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HERE, env["PYTHONPATH"]) if p)
    with NetnsCluster(workers=3, served=str(shared), env=env) as made:
        made.shared = shared
        yield made


def options(cluster, **extra):
    return dict(extra, shared=str(cluster.shared), url=cluster.url(""), workers=3)


@pytest.mark.parametrize("over", ["http", "shared"])
def test_readers_on_the_cluster_equal_dask_and_pandas(cluster, over):
    got = cluster.client(SCENARIOS, options(cluster, scenario="equal", over=over))
    assert got["lines"] == 40_000 and got["csv_rows"] == 40_000 and got["records"] == 30_000
    # The workers summarised the blocks, more than one of them.
    assert got["summaries"] == got["partitions"] >= 8
    assert len(got["summarised_on"]) >= 2, got


def disturb(cluster, act, **extra):
    """Runs a slow computation on the client host; ``act(busy_worker)`` once it is under way."""
    marker = str(cluster.shared / f"marker-{time.monotonic_ns()}")
    settings = options(cluster, scenario="disturbed", marker=marker, sleep=0.15, **extra)
    process = cluster.client_start(SCENARIOS, settings)
    deadline = time.monotonic() + 300
    while not os.path.exists(marker):
        assert process.poll() is None, cluster.client_result(process)
        assert time.monotonic() < deadline, "the computation never started"
        time.sleep(0.02)
    with open(marker) as busy:
        act(busy.read())
    os.unlink(marker)
    return cluster.client_result(process)


def test_a_worker_killed_mid_computation_leaves_the_result_exact(cluster):
    # Tasks are pure (path, identity, range): Dask reruns the lost ones on the others.
    killed = []

    def kill(busy):
        assert busy, "no worker was running a task"
        k = int(busy.split("//")[1].split(":")[0].rsplit(".", 1)[1]) - 11
        cluster.kill_worker(k)
        killed.append(k)

    try:
        got = disturb(cluster, kill, kind="csv", file="quoted.csv", over="http", blocksize=64 << 10)
        assert got["outcome"] == "exact", got
        assert got["partitions"] > 30
    finally:
        for k in killed:  # the next tests have three workers again
            cluster.start_worker(k)
            cluster.client(None, {"workers": 3})


def test_a_data_host_that_restarts_gives_the_connections_cause_or_the_rows(cluster):
    def restart(busy):
        cluster.stop_data_host()
        time.sleep(2)
        cluster.start_data_host()

    got = disturb(cluster, restart, kind="text", file="lines.log", over="http", blocksize=32 << 10)
    if got["outcome"] == "error":
        # A read while the host was down: the connection's cause, naming the URL.
        assert "ConnectionError" in got["types"], got
        assert "cannot connect" in got["message"] and cluster.url("lines.log") in got["message"], got
    else:
        assert got["outcome"] == "exact", got
    # Back up: the same read is exact, retried by Dask where a task met the restart.
    got = disturb(cluster, lambda busy: None, kind="text", file="lines.log", over="http",
                  blocksize=32 << 10, retries=2)  # fmt: skip
    assert got["outcome"] == "exact", got


@pytest.mark.parametrize("kind,name", [("text", "lines.log"), ("csv", "quoted.csv")])
def test_a_file_replaced_on_the_data_host_mid_run_is_refused(cluster, kind, name):
    path = cluster.shared / name
    original = path.read_bytes()

    def replace(busy):
        # Same size, other bytes: only the identity (ETag, modification time) tells.
        new = cluster.shared / f"{name}.new"
        new.write_bytes(original.replace(b"1", b"2"))
        os.utime(new, ns=(time.time_ns() + 10**9,) * 2)
        os.rename(new, path)

    try:
        got = disturb(cluster, replace, kind=kind, file=name, over="http", blocksize=32 << 10)
    finally:
        path.write_bytes(original)
    if kind == "text" or got["outcome"] == "error":
        assert got["outcome"] == "error" and "FileChangedError" in got["types"], got
        assert "file changed since planning" in got["message"], got
    else:
        # The workers' cuts fetch every block before the first partition is parsed: the
        # blocks fetched before the replacement are the planned file's, never torn rows.
        assert got["outcome"] == "exact", got
