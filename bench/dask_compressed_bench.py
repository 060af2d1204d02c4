"""tavrik.dask.read_text of one .gz file on 4 workers, cut by its decompressed size, against
dask.bag.read_text(blocksize=None), which reads it whole: the first read (a fresh cache folder,
so the index is built) and later reads (the index found there). Prints a Markdown table.

Usage: dask_compressed_bench.py FILE.gz RUNS   (XDG_CACHE_HOME names the cache folder)
"""

import os
import shutil
import sys
import time

import dask.bag as db
from distributed import Client, LocalCluster

import tavrik.dask


def timed(make):
    t0 = time.perf_counter()
    count = make().count().compute()
    return time.perf_counter() - t0, count


def main():
    path, runs = sys.argv[1], int(sys.argv[2])
    with LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster):  # fmt: skip
        shutil.rmtree(os.path.join(os.environ["XDG_CACHE_HOME"], "tavrik"), ignore_errors=True)
        ours = lambda: tavrik.dask.read_text(path, blocksize="64MiB")  # noqa: E731
        first, lines = timed(ours)
        later = min(timed(ours) for _ in range(runs))
        whole = lambda: db.read_text(path, blocksize=None, compression="gzip")  # noqa: E731
        theirs = min(timed(whole) for _ in range(runs))
    assert lines == later[1] == theirs[1], (lines, later, theirs)
    name = '`tavrik.dask.read_text(F, blocksize="64MiB")`'
    print("### Dask: read_text of the .gz log, 4 workers\n")
    print("| reader | best (s) | speed-up over Dask | goal |")
    print("|---|---|---|---|")
    print(f"| `dask.bag.read_text(F, blocksize=None)` | {theirs[0]:.3f} | 1.00× | |")
    print(f"| {name}, first read (builds the index) | {first:.3f} | {theirs[0] / first:.2f}× | |")
    speedup = theirs[0] / later[0]
    met = "met" if speedup >= 3 else f"missed by {(3 - speedup) / 3 * 100:.0f}%"
    print(f"| {name}, index in the cache folder | {later[0]:.3f} | {speedup:.2f}× | ≥ 3 ({met}) |")
    print(f"\nAll count {lines} lines.")


if __name__ == "__main__":
    main()
