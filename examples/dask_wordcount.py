#!/usr/bin/python3
"""Word count over a large text file on a Dask cluster.

tavrik plans record-aligned ranges of the file on this machine; each worker reads only its own
ranges (with positional reads) and counts their words; the per-range counts are merged here.

    examples/dask_wordcount.py [FILE] [--partitions N] [--workers N] [--scheduler ADDRESS]

Without FILE, a file of generated text (--generate-mib, 64 MiB by default) is written to a
temporary folder and removed afterwards. Without --scheduler, a local cluster of worker
processes bound to 127.0.0.1 is started. Set TAVRIK_LIBRARY if libtavrik.so is not in the
build tree or on the system library path.
"""

import argparse
import os
import random
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

try:
    import tavrik
except ImportError:  # running from a source checkout
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
    import tavrik
import tavrik.dask
from distributed import Client, LocalCluster


def count_words(records):
    counts = Counter()
    for record in records:
        counts.update(record.split())
    return counts


def merge_counts(counters):
    total = Counter()
    for counts in counters:
        total.update(counts)
    return total


def generate(path, mib):
    rng = random.Random(1)
    vocabulary = [
        "".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 9))) for _ in range(2000)
    ]
    weights = [1 / (rank + 1) for rank in range(len(vocabulary))]  # a Zipf-like spread
    lines = [
        " ".join(rng.choices(vocabulary, weights, k=rng.randint(3, 15))) for _ in range(20000)
    ]
    block = ("\n".join(lines) + "\n").encode()
    with open(path, "wb") as out:
        written = 0
        while written < mib << 20:
            out.write(block)
            written += len(block)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?", help="text file (default: generated)")
    parser.add_argument("--partitions", type=int, default=32)
    parser.add_argument("--workers", type=int, default=2, help="local workers (default 2)")
    parser.add_argument("--scheduler", help="address of a running scheduler")
    parser.add_argument("--generate-mib", type=int, default=64)
    parser.add_argument("--top", type=int, default=10)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        path = args.file
        if path is None:
            path = os.path.join(scratch, "words.txt")
            generate(path, args.generate_mib)
        cluster = None
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            cluster = LocalCluster(
                host="127.0.0.1",
                n_workers=args.workers,
                threads_per_worker=1,
                processes=True,
                dashboard_address=None,
                local_directory=scratch,
            )
            client = Client(cluster)
        try:
            workers = len(client.scheduler_info()["workers"])
            started = time.perf_counter()
            bag = tavrik.dask.read_records(path, args.partitions)
            planned = time.perf_counter()
            counts = client.compute(bag.reduction(count_words, merge_counts), sync=True)
            done = time.perf_counter()
        finally:
            client.close()
            if cluster is not None:
                cluster.close()

        size = os.path.getsize(path)
        print(f"{path}: {size / 2**20:.1f} MiB in {bag.npartitions} partitions")
        print(f"plan {1000 * (planned - started):.1f} ms on the client, "
              f"count {done - planned:.2f} s on {workers} workers "
              f"({size / 2**20 / (done - planned):.0f} MiB/s)")
        print(f"{sum(counts.values())} words, {len(counts)} distinct; most common:")
        for word, n in counts.most_common(args.top):
            print(f"  {word.decode(errors='replace'):>12} {n}")


if __name__ == "__main__":
    main()
