#!/usr/bin/python3
"""tavrik.dask.read_csv across hosts: one CSV file whose quoted fields hold newlines, served by
nginx on a data host and read by 1, 2 and 3 worker hosts (network namespaces on this machine,
tests/python/netns_cluster.py), each worker one process of one thread; the client plans
nothing but the header and the sample, the workers summarise, cut and parse.

    bench/dask_cluster_bench.py DATA_DIR [MIB] [ROUNDS]

Needs root. Prints a Markdown section on stdout, progress on stderr.
"""

import os
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "python"))
sys.path.insert(0, str(REPO / "bench"))

from dask_bench import generate_quoted  # noqa: E402
from netns_cluster import NetnsCluster, unavailable  # noqa: E402

BLOCKSIZE = 16 << 20
CLIENT = str(REPO / "bench" / "dask_cluster_client.py")


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def main(data_dir, mib, rounds):
    print("## Dask across hosts (read_csv over HTTP, quoted newlines)\n")
    reason = unavailable()
    if reason is not None:
        print(f"Not measured: {reason}.\n")
        return
    served = Path(data_dir) / "cluster"
    served.mkdir(exist_ok=True)
    path = served / "quoted.csv"
    if not path.exists() or path.stat().st_size < (mib << 20) * 0.9:
        log(f"generating {mib} MiB of CSV with quoted newlines")
        generate_quoted(path, mib << 20)
    size = path.stat().st_size
    env = dict(os.environ)
    rows = []
    for hosts in (1, 2, 3):
        log(f"{hosts} worker host(s)")
        with NetnsCluster(workers=hosts, served=str(served), env=env) as cluster:
            options = {"url": cluster.url("quoted.csv"), "blocksize": BLOCKSIZE, "rounds": rounds,
                       "workers": hosts}  # fmt: skip
            before = cluster.fetched()
            got = cluster.client(CLIENT, options, timeout=3600)
            fetched = (cluster.fetched() - before) / rounds
        rows.append((hosts, got, fetched))
    checks = {tuple(got["check"]) for _, got, _ in rows}
    assert len(checks) == 1, f"the hosts disagree: {checks}"
    base = rows[0][1]["seconds"]
    print(f"One file of {size / 2**20:.0f} MiB, {rows[0][1]['partitions']} partitions of "
          f"{BLOCKSIZE >> 20} MiB; sums of two columns and a count computed on the workers; "
          f"best of {rounds}. Each host is a network namespace on this machine (veth pairs on a "
          "bridge), each worker one process of one thread.\n")
    print("| worker hosts | seconds | MiB/s | speed-up | fetched / file size |")
    print("|---|---|---|---|---|")
    for hosts, got, fetched in rows:
        seconds = got["seconds"]
        print(f"| {hosts} | {seconds:.2f} | {size / 2**20 / seconds:.0f} | {base / seconds:.2f}x "
              f"| {fetched / size:.3f} |")
    print()


if __name__ == "__main__":
    arguments = sys.argv[1:]
    if not arguments:
        sys.exit(__doc__)
    main(arguments[0], int(arguments[1]) if len(arguments) > 1 else 512,
         int(arguments[2]) if len(arguments) > 2 else 2)
