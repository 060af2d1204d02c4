#!/usr/bin/env bash
# Distributed record processing with Dask: tavrik.dask.read_records on one and on two workers
# of one local cluster, against dask.bag.read_text doing the same per-record job on the same
# cluster in the same run. TAVRIK_DASK_BENCH_MIB sets the size of the generated file (1024),
# TAVRIK_DASK_BENCH_ROUNDS how often each configuration runs, best time kept (2).
set -euo pipefail
export TAVRIK_LIBRARY="$BUILD_DIR/libtavrik.so"
export PYTHONPATH="$REPO_DIR/python${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
# Worker processes are spawned and re-import the main module, so it must be a real file.
script="$DATA_DIR/dask_bench.py"
cat >"$script" <<'EOF'
import os
import random
import sys
import time
import uuid
import warnings

import dask.bag as db
from distributed import Client, LocalCluster

import tavrik
import tavrik.dask

warnings.filterwarnings("ignore", category=DeprecationWarning)
PARTITIONS = 32


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def job(record):
    # CPU-bound work on one record: parse its integer fields and fold them. Works on bytes
    # records (tavrik) and str lines (read_text) alike and gives the same number.
    fields = record.split(b"," if isinstance(record, bytes) else ",")
    acc = 0
    for i, field in enumerate(fields):
        acc = (acc * 31 + int(field) * (i + 1)) % 1_000_003
    return acc


def generate(path, size):
    rng = random.Random(70)
    lines = [
        ",".join(str(rng.randrange(10 ** rng.randint(1, 9))) for _ in range(12))
        for _ in range(50_000)
    ]
    block = ("\n".join(lines) + "\n").encode()
    with open(path, "wb") as out:
        written = 0
        while written + len(block) <= size:
            out.write(block)
            written += len(block)
        # Finish on a record boundary close to the wanted size.
        rest = block[: size - written]
        out.write(rest[: rest.rfind(b"\n") + 1])


def fold_partition(records):
    total = count = 0
    for record in records:
        total += job(record)
        count += 1
    return total, count


def fold_results(parts):
    parts = list(parts)
    return sum(p[0] for p in parts), sum(p[1] for p in parts)


def scheduler_tasks(dask_scheduler):
    return len(dask_scheduler.tasks)


def timed(client, bag, workers=None):
    # One reduction, so each partition is read, parsed and folded by one fused task and only
    # two numbers per partition travel. Graph keys are deterministic, so the scheduler would
    # hand back a result still held from the previous run: give each run its own final key
    # and start only once the scheduler has forgotten everything.
    while client.run_on_scheduler(scheduler_tasks):
        time.sleep(0.05)
    job_result = bag.reduction(fold_partition, fold_results, name=f"bench-{uuid.uuid4().hex}")
    started = time.perf_counter()
    total, count = client.compute(
        job_result, sync=True, workers=workers, allow_other_workers=False
    )
    return time.perf_counter() - started, total, count


def main(data_dir, mib, rounds):
    path = os.path.join(data_dir, "dask-records.csv")
    log(f"generating {mib} MiB")
    generate(path, mib << 20)
    size = os.path.getsize(path)
    blocksize = -(-size // PARTITIONS)

    with LocalCluster(
        host="127.0.0.1",
        n_workers=2,
        processes=True,
        threads_per_worker=1,
        dashboard_address=None,
        local_directory=data_dir,
    ) as cluster, Client(cluster) as client:
        one = [sorted(client.scheduler_info()["workers"])[0]]

        def ours():
            return tavrik.dask.read_records(path, PARTITIONS)

        def theirs():
            return db.read_text(path, blocksize=blocksize)

        load_before = os.getloadavg()[0]
        started = time.perf_counter()
        ours()
        plan_ms = 1000 * (time.perf_counter() - started)

        # Every configuration runs once per round, interleaved, and its best time is kept:
        # the machine may be shared, and load that comes and goes then hits all alike.
        configs = {
            "tavrik 1": (ours, one),
            "tavrik 2": (ours, None),
            "read_text 1": (theirs, one),
            "read_text 2": (theirs, None),
        }
        results = {}
        for round_ in range(rounds):
            for name, (make, workers) in configs.items():
                log(f"round {round_ + 1}/{rounds}: {name} worker(s)")
                seconds, total, count = timed(client, make(), workers)
                if name in results and results[name][0] <= seconds:
                    continue
                results[name] = (seconds, total, count)

    checks = {(total, count) for _, total, count in results.values()}
    if len(checks) != 1:
        raise SystemExit(f"readers disagree: {results}")
    records = results["tavrik 2"][2]

    print("## Dask: record processing on a local cluster")
    print()
    print(
        f"A {size / 2**20:.0f} MiB file of {records} comma-separated records "
        f"({size / records:.0f} bytes each) in {PARTITIONS} partitions; a CPU-bound job per "
        "record (parse 12 integers and fold them), summed on the cluster; best of "
        f"{rounds} runs. `distributed.LocalCluster` on "
        "127.0.0.1 with worker processes of one thread; one worker means every task pinned to the "
        "same worker. Both readers give the same count and sum. "
        f"Planning the ranges on the client took {plan_ms:.1f} ms. Load average "
        f"{load_before:.1f} before and {os.getloadavg()[0]:.1f} after the runs "
        f"({os.cpu_count()} CPUs)."
    )
    print()
    print("| reader | workers | time (s) | MiB/s | records/s |")
    print("|---|---:|---:|---:|---:|")
    for name in ("tavrik 1", "tavrik 2", "read_text 1", "read_text 2"):
        seconds = results[name][0]
        reader, workers = name.split()
        label = "`tavrik.dask.read_records`" if reader == "tavrik" else "`dask.bag.read_text`"
        print(
            f"| {label} | {workers} | {seconds:.2f} | {size / 2**20 / seconds:.1f} "
            f"| {records / seconds:,.0f} |"
        )
    print()
    speedup = results["tavrik 1"][0] / results["tavrik 2"][0]
    versus = results["read_text 2"][0] / results["tavrik 2"][0]
    versus_one = results["read_text 1"][0] / results["tavrik 1"][0]
    print("| ratio | value | goal |")
    print("|---|---:|---:|")
    print(f"| tavrik, 2 workers over 1 worker | {speedup:.2f}x | >= 1.7x |")
    print(f"| tavrik over read_text, 2 workers | {versus:.2f}x | >= 1.0x |")
    print(f"| tavrik over read_text, 1 worker | {versus_one:.2f}x | |")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
EOF
exec /usr/bin/python3 "$script" "$DATA_DIR" "${TAVRIK_DASK_BENCH_MIB:-1024}" \
     "${TAVRIK_DASK_BENCH_ROUNDS:-2}"
