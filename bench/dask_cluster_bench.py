#!/usr/bin/python3
"""tavrik.dask.read_csv across hosts: one CSV file whose quoted fields hold newlines, served by
nginx on a data host and read by 1, 2 and 3 worker hosts (network namespaces on this machine,
tests/python/netns_cluster.py; one cluster of three, the computation kept to the first 1, 2
or 3), each worker one process of one thread; the client reads nothing but the header and the
sample, the workers fetch, summarise, cut and parse.

    bench/dask_cluster_bench.py DATA_DIR [MIB] [ROUNDS]

Needs root. Prints a Markdown section on stdout, progress on stderr.
"""

import os
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "python"))
sys.path.insert(0, str(REPO / "bench"))

from dask_bench import cpu_model, generate_quoted  # noqa: E402
from netns_cluster import NetnsCluster, unavailable  # noqa: E402

BLOCKSIZE = 16 << 20
CLIENT = str(REPO / "bench" / "dask_cluster_client.py")


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def main(data_dir, mib, rounds):
    print("## Dask across hosts (read_csv over HTTP, quoted newlines)\n")
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    reason = unavailable()
    if reason is not None:
        print(f"Not measured: {reason}.\n")
        return
    served = Path(data_dir) / "cluster"
    served.mkdir(parents=True, exist_ok=True)
    path = served / "quoted.csv"
    if not path.exists() or path.stat().st_size < (mib << 20) * 0.9:
        log(f"generating {mib} MiB of CSV with quoted newlines")
        generate_quoted(path, mib << 20)
    size = path.stat().st_size
    hosts = [1, 2, 3]
    with NetnsCluster(workers=max(hosts), served=str(served), env=dict(os.environ)) as cluster:
        options = {"url": cluster.url("quoted.csv"), "blocksize": BLOCKSIZE, "rounds": rounds,
                   "hosts": hosts, "workers": max(hosts)}  # fmt: skip
        before = cluster.fetched()
        got = cluster.client(CLIENT, options, timeout=3600)
        fetched = (cluster.fetched() - before) / rounds / len(hosts)
    seconds = {int(k): v for k, v in got["seconds"].items()}
    print(f"One file of {size / 2**20:.0f} MiB, {got['partitions']} partitions of "
          f"{BLOCKSIZE >> 20} MiB; sums of two columns and a count computed on the workers; "
          f"best of {rounds}, the host counts taken in turn each round. Each host is a network "
          "namespace on this machine (veth pairs on a bridge), each worker one process of one "
          f"thread; on average {fetched / size:.3f} times the file fetched per run. "
          f"Machine: {cpu_model()}, {os.cpu_count()} cores; load average when the section "
          f"started: {load} (the machine is shared with other work). Goal: at least 2.5x from "
          f"1 to 3 hosts ({'met' if seconds[1] / seconds[3] >= 2.5 else 'not met'}).\n")
    print("| worker hosts | seconds | MiB/s | speed-up |")
    print("|---|---|---|---|")
    for count in hosts:
        print(f"| {count} | {seconds[count]:.2f} | {size / 2**20 / seconds[count]:.0f} | "
              f"{seconds[1] / seconds[count]:.2f}x |")
    print()


if __name__ == "__main__":
    arguments = sys.argv[1:]
    if not arguments:
        sys.exit(__doc__)
    main(arguments[0], int(arguments[1]) if len(arguments) > 1 else 512,
         int(arguments[2]) if len(arguments) > 2 else 2)
