#!/usr/bin/python3
"""Text records and CSV on a local Dask cluster: tavrik.dask against Dask's own readers, on a
glob of files read from disk and from a private nginx on 127.0.0.1, and on one CSV file whose
quoted fields hold newlines, in one run.

    bench/dask_bench.py DATA_DIR [MIB] [ROUNDS] [QUOTED_MIB]

Prints a Markdown section on stdout, progress on stderr. Worker processes re-import this file,
so it must stay importable without side effects.
"""

import os
import random
import sys
import time
import uuid
import warnings
from pathlib import Path

import dask.bag as db
import dask.dataframe as dd
from distributed import Client, LocalCluster

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "python"))  # the private nginx of the tests

import tavrik  # noqa: E402
import tavrik.dask  # noqa: E402
from nginx import Nginx  # noqa: E402

warnings.filterwarnings("ignore", category=DeprecationWarning)
FILES = 8
BLOCKSIZE = 32 << 20
QUOTED_BLOCKSIZE = 16 << 20


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def job(line):
    # The per-record work: the second of twelve integer fields, taken from the text line.
    return int(line.split(",", 2)[1])


def fold_partition(lines):
    total = count = 0
    for line in lines:
        total += job(line)
        count += 1
    return total, count


def fold_results(parts):
    parts = list(parts)
    return sum(p[0] for p in parts), sum(p[1] for p in parts)


def generate(folder, total):
    rng = random.Random(70)
    lines = [
        ",".join(str(rng.randrange(10 ** rng.randint(1, 9))) for _ in range(12))
        for _ in range(50_000)
    ]
    block = ("\n".join(lines) + "\n").encode()
    header = ",".join(f"c{i}" for i in range(12)).encode() + b"\n"
    for i in range(FILES):
        size = total // FILES
        with open(folder / f"part-{i}.csv", "wb") as out:
            out.write(header)
            written = len(header)
            while written + len(block) <= size:
                out.write(block)
                written += len(block)
            rest = block[: size - written]
            out.write(rest[: rest.rfind(b"\n") + 1])


def generate_quoted(path, total):
    """One CSV file of about ``total`` bytes whose quoted text fields hold newlines, commas and
    doubled quotes: rows of about 100 bytes, half of them over several lines."""
    rng = random.Random(71)
    words = ["order", "shipped", "late", 'said "ok"', "a, b", "box", "5\"3", "again"]
    rows = []
    for i in range(20_000):
        lines = [" ".join(rng.choices(words, k=rng.randrange(1, 9))) for _ in range(rng.choice([1, 1, 2, 4]))]
        text = "\n".join(lines).replace('"', '""')
        rows.append(f'{rng.randrange(10**6)},"{text}",{rng.random():.6f},{rng.choice(["new", "old"])}\n')
    block = "".join(rows).encode()
    with open(path, "wb") as out:
        out.write(b"id,note,value,tag\n")
        written = 0
        while written + len(block) <= total:
            out.write(block)
            written += len(block)


def scheduler_tasks(dask_scheduler):
    return len(dask_scheduler.tasks)


def settle(client):
    # Graph keys are deterministic: wait until the scheduler has forgotten the previous run, so
    # nothing is handed back from memory.
    deadline = time.monotonic() + 60
    while client.run_on_scheduler(scheduler_tasks) and time.monotonic() < deadline:
        time.sleep(0.05)


def timed_bag(client, make, workers=None):
    settle(client)
    started = time.perf_counter()
    bag = make()
    lines = bag.filter(lambda line: not line.startswith("c0"))  # the header lines
    result = lines.reduction(fold_partition, fold_results, name=f"bench-{uuid.uuid4().hex}")
    total, count = client.compute(result, sync=True, workers=workers, allow_other_workers=False)
    return time.perf_counter() - started, (total, count)


def timed_frame(client, make):
    settle(client)
    started = time.perf_counter()
    frame = make()
    sums = client.compute(frame[["c1", "c5"]].sum(), sync=True)
    return time.perf_counter() - started, tuple(int(v) for v in sums)


def timed_quoted(client, make, workers=None):
    settle(client)
    started = time.perf_counter()
    frame = make()
    ids, values = client.compute([frame.id.sum(), frame.value.sum()], sync=True,
                                 workers=workers, allow_other_workers=False)  # fmt: skip
    return time.perf_counter() - started, (int(ids), round(float(values), 3))


def planned_on_the_client(path, blocksize):
    """tavrik.dask.read_csv with the quote-aware cuts planned on the client (one pass over the
    file with the library's threads, as when the workers cannot plan), for comparison."""
    from tavrik.dask import _csv

    workers = _csv.worker_blocks
    _csv.worker_blocks = lambda *args, **kwargs: None
    try:
        return tavrik.dask.read_csv(path, blocksize)
    finally:
        _csv.worker_blocks = workers


def cores():
    """The cores this process may run on, as a short list ("10-12")."""
    mine = sorted(os.sched_getaffinity(0))
    runs, first = [], mine[0]
    for a, b in zip(mine, mine[1:] + [None]):
        if b != a + 1:
            runs.append(f"{first}-{a}" if a > first else f"{first}")
            first = b
    return ",".join(runs)


def cpu_model():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def best(results, name, seconds, check):
    if name not in results or seconds < results[name][0]:
        results[name] = (seconds, check)


def main(data_dir, mib, rounds, quoted_mib):
    folder = Path(data_dir) / "dask-text"
    folder.mkdir(exist_ok=True)
    log(f"generating {FILES} files, {mib} MiB")
    generate(folder, mib << 20)
    size = sum(p.stat().st_size for p in folder.iterdir())
    pattern = str(folder / "part-*.csv")
    quoted = Path(data_dir) / "quoted.csv"
    log(f"generating a CSV file of {quoted_mib} MiB with multi-line quoted fields")
    generate_quoted(quoted, quoted_mib << 20)
    quoted_size = quoted.stat().st_size
    os.link(quoted, folder / "quoted.csv")  # served by nginx too; not in the glob of parts
    # The files just written stay dirty for minutes (vm.dirty_expire_centisecs): written back
    # now, not in the middle of the timed runs.
    os.sync()

    results = {}
    with LocalCluster(
        host="127.0.0.1",
        n_workers=2,
        processes=True,
        threads_per_worker=1,
        dashboard_address="127.0.0.1:0",
        local_directory=data_dir,
    ) as cluster, Client(cluster) as client, Nginx(folder) as server:
        one = [sorted(client.scheduler_info()["workers"])[0]]
        # Imports happen before timing, so no reader pays for them in its first run.
        client.run(lambda: [__import__(m) for m in ("tavrik.dask", "dask.bag.text",
                                                     "dask.dataframe", "fsspec", "aiohttp")])
        http_glob = server.url("part-*.csv")
        load_before = os.getloadavg()[0]

        configs = {
            "tavrik 1": lambda: timed_bag(client, lambda: tavrik.dask.read_text(pattern, BLOCKSIZE), one),
            "tavrik 2": lambda: timed_bag(client, lambda: tavrik.dask.read_text(pattern, BLOCKSIZE)),
            "dask 1": lambda: timed_bag(client, lambda: db.read_text(pattern, BLOCKSIZE), one),
            "dask 2": lambda: timed_bag(client, lambda: db.read_text(pattern, BLOCKSIZE)),
        }
        http = {
            "tavrik http": lambda: tavrik.dask.read_text(http_glob, BLOCKSIZE),
            "dask http": lambda: db.read_text(http_glob, BLOCKSIZE),
        }
        frames = {
            "tavrik csv": lambda: tavrik.dask.read_csv(pattern, BLOCKSIZE),
            "dask csv": lambda: dd.read_csv(pattern, blocksize=BLOCKSIZE),
        }
        # Dask reads a file with newlines in quoted fields correctly only whole (blocksize=None):
        # its cuts at line ends split records.
        quoted_frames = {
            "tavrik quoted": (lambda: tavrik.dask.read_csv(str(quoted), QUOTED_BLOCKSIZE), None),
            "tavrik quoted 1": (lambda: tavrik.dask.read_csv(str(quoted), QUOTED_BLOCKSIZE), one),
            "tavrik quoted client": (lambda: planned_on_the_client(str(quoted), QUOTED_BLOCKSIZE), None),
            "tavrik quoted client 1": (lambda: planned_on_the_client(str(quoted), QUOTED_BLOCKSIZE), one),
            "dask quoted": (lambda: dd.read_csv(str(quoted), blocksize=None), None),
        }
        times = {name: [] for name in quoted_frames}
        requests = {}
        # Every configuration runs once per round, interleaved, and its best time is kept:
        # load that comes and goes on a shared machine then hits all alike.
        for round_ in range(rounds):
            for name, run in configs.items():
                log(f"round {round_ + 1}/{rounds}: {name}")
                best(results, name, *run())
            for name, make in http.items():
                log(f"round {round_ + 1}/{rounds}: {name}")
                server.clear_log()
                best(results, name, *timed_bag(client, make))
                logged = server.requests()
                ranged = sum(1 for r in logged if r[0] == "GET" and r[2] != "-")
                requests[name] = (ranged, len(logged) - ranged)
            for name, make in frames.items():
                log(f"round {round_ + 1}/{rounds}: {name}")
                best(results, name, *timed_frame(client, make))
            for name, (make, workers) in quoted_frames.items():
                log(f"round {round_ + 1}/{rounds}: {name}")
                seconds_, check = timed_quoted(client, make, workers)
                times[name].append(seconds_)
                best(results, name, seconds_, check)
        # The quoted file over HTTP, cut by the workers: the bytes nginx sent, against its size.
        server.clear_log()
        http_quoted = timed_quoted(
            client, lambda: tavrik.dask.read_csv(server.url("quoted.csv"), QUOTED_BLOCKSIZE))
        fetched = sum(int(r[4]) for r in server.requests() if r[0] == "GET")
        server.clear_log()
        started = time.perf_counter()
        planned = tavrik.dask.read_text(http_glob, BLOCKSIZE)
        plan_seconds = time.perf_counter() - started
        plan_requests = len(server.requests())
        load_after = os.getloadavg()[0]

    checks = {results[name][1] for name in list(configs) + list(http)}
    if len(checks) != 1:
        raise SystemExit(f"readers disagree: {results}")
    if results["tavrik csv"][1] != results["dask csv"][1]:
        raise SystemExit(f"CSV readers disagree: {results}")
    if len({results[name][1] for name in quoted_frames} | {http_quoted[1]}) != 1:
        raise SystemExit(f"quoted CSV readers disagree: {results}")
    quoted_parts = tavrik.dask.read_csv(str(quoted), QUOTED_BLOCKSIZE).npartitions
    records = results["tavrik 2"][1][1]

    def seconds(name):
        return results[name][0]

    print("## Dask: text records and CSV on a local cluster")
    print()
    print(
        f"{FILES} CSV files of {size / 2**20:.0f} MiB in all ({records:,} records of 12 integer "
        f"fields, {size / records:.0f} bytes each, and a header line), cut into blocks of "
        f"{BLOCKSIZE >> 20} MiB ({planned.npartitions} partitions). The per-record job takes a "
        "field of each text line and sums it on the cluster; both readers give the same count "
        f"and sum. Best of {rounds} interleaved runs; `distributed.LocalCluster` on 127.0.0.1, "
        "worker processes of one thread, one worker meaning every task pinned to the same "
        "worker. Over HTTP the files come from a private nginx on 127.0.0.1 (a glob of its "
        f"index). {cpu_model()}, {os.cpu_count()} cores; the whole run (client, scheduler, "
        f"workers, nginx) pinned to cores {cores()} (taskset); load average {load_before:.1f} "
        f"before and {load_after:.1f} after the runs, from other work on the other cores. "
        "Every ratio below compares times measured side by side in this run."
    )
    print()
    print("| reader | source | workers | time (s) | MiB/s |")
    print("|---|---|---:|---:|---:|")
    rows = [
        ("`tavrik.dask.read_text`", "disk", "1", "tavrik 1"),
        ("`tavrik.dask.read_text`", "disk", "2", "tavrik 2"),
        ("`dask.bag.read_text`", "disk", "1", "dask 1"),
        ("`dask.bag.read_text`", "disk", "2", "dask 2"),
        ("`tavrik.dask.read_text`", "HTTP", "2", "tavrik http"),
        ("`dask.bag.read_text`", "HTTP", "2", "dask http"),
        ("`tavrik.dask.read_csv`", "disk", "2", "tavrik csv"),
        ("`dask.dataframe.read_csv`", "disk", "2", "dask csv"),
    ]
    for label, source, workers, name in rows:
        print(f"| {label} | {source} | {workers} | {seconds(name):.2f} | {size / 2**20 / seconds(name):.1f} |")
    print()
    print(
        f"One CSV file of {quoted_size / 2**20:.0f} MiB whose quoted text fields hold newlines "
        "(half of the rows span several lines), commas and doubled quotes. "
        f"`tavrik.dask.read_csv` cuts it between records into blocks of {QUOTED_BLOCKSIZE >> 20} "
        f"MiB ({quoted_parts} partitions): the library summarises each block on a worker, "
        "reading only that block, one small task composes the summaries into the cuts, and "
        "each partition then reads its own range as pandas asks for it, parsing only the "
        "columns the job uses; planned on the client instead, one pass over the file with the "
        "library's threads gives the cuts. "
        "`dask.dataframe.read_csv` reads it correctly only with `blocksize=None`, as one "
        "partition (with a blocksize its cuts at line ends fall inside quoted fields). The job "
        "sums two columns; all give the same sums."
    )
    print()
    print("| reader | workers | time (s) | MiB/s | all runs (s) |")
    print("|---|---:|---:|---:|---|")
    for label, workers, name in (
        ("`tavrik.dask.read_csv`, planned by the workers", 2, "tavrik quoted"),
        ("`tavrik.dask.read_csv`, planned by the workers", 1, "tavrik quoted 1"),
        ("`tavrik.dask.read_csv`, planned on the client", 2, "tavrik quoted client"),
        ("`tavrik.dask.read_csv`, planned on the client", 1, "tavrik quoted client 1"),
        ("`dask.dataframe.read_csv(blocksize=None)`", 2, "dask quoted"),
    ):
        runs = ", ".join(f"{t:.2f}" for t in times[name])
        print(f"| {label} | {workers} | {seconds(name):.2f} | {quoted_size / 2**20 / seconds(name):.1f} | {runs} |")
    print()
    print("| HTTP requests per run | range GETs | other |")
    print("|---|---:|---:|")
    for name in ("tavrik http", "dask http"):
        ranged, other = requests[name]
        print(f"| {name.split()[0]} (planning and reading) | {ranged} | {other} |")
    print(
        f"| tavrik planning alone ({planned.npartitions} partitions, {plan_seconds:.2f} s) "
        f"| {plan_requests} requests in all | |"
    )
    print()
    print("| ratio | value | goal |")
    print("|---|---:|---:|")
    print(f"| tavrik over read_text, 2 workers, disk | {seconds('dask 2') / seconds('tavrik 2'):.2f}x | >= 1.3x |")
    print(f"| tavrik over read_text, 1 worker, disk | {seconds('dask 1') / seconds('tavrik 1'):.2f}x | |")
    print(f"| tavrik over read_text, 2 workers, HTTP | {seconds('dask http') / seconds('tavrik http'):.2f}x | |")
    print(f"| tavrik over dask.dataframe.read_csv, 2 workers | {seconds('dask csv') / seconds('tavrik csv'):.2f}x | |")
    print(f"| tavrik over dask.dataframe.read_csv(blocksize=None), quoted newlines, 2 workers | {seconds('dask quoted') / seconds('tavrik quoted'):.2f}x | >= 1.5x |")
    print(f"| tavrik over dask.dataframe.read_csv(blocksize=None), quoted newlines, 2 workers, planned on the client | {seconds('dask quoted') / seconds('tavrik quoted client'):.2f}x | |")
    print(f"| tavrik read_csv, quoted newlines, 2 workers over 1 worker | {seconds('tavrik quoted 1') / seconds('tavrik quoted'):.2f}x | >= 1.7x (idle machine) |")
    print(f"| tavrik read_csv, quoted newlines, planned on the client, 2 workers over 1 worker | {seconds('tavrik quoted client 1') / seconds('tavrik quoted client'):.2f}x | |")
    print(f"| tavrik read_text, 2 workers over 1 worker | {seconds('tavrik 1') / seconds('tavrik 2'):.2f}x | >= 1.7x (idle machine) |")
    print(f"| bytes nginx sent for read_csv of the quoted file over HTTP ({fetched:,}, in {http_quoted[0]:.2f} s) over its size | {fetched / quoted_size:.3f}x | <= 1.05x |")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1024,
         int(sys.argv[3]) if len(sys.argv) > 3 else 2,
         int(sys.argv[4]) if len(sys.argv) > 4 else 256)
