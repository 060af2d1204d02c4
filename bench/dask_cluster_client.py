"""Runs on the client host of bench/dask_cluster_bench.py (through tests/python/netns_client.py):
times tavrik.dask.read_csv of one URL with worker-side sums on the first 1, 2, ... worker hosts,
the counts taken in turn each round (a change in the machine's load touches them all alike);
best of ``rounds`` for each."""

import time


def main(client, options):
    import tavrik.dask

    workers = sorted(client.scheduler_info()["workers"])
    best = {}
    checks = set()
    for _ in range(options["rounds"]):
        for hosts in options["hosts"]:
            # Graph keys are deterministic: wait until the scheduler has forgotten the last run.
            while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
                time.sleep(0.05)
            started = time.perf_counter()
            frame = tavrik.dask.read_csv(options["url"], blocksize=options["blocksize"])
            sums = [frame.id.sum(), frame.value.sum(), frame.id.count()]
            ids, values, rows = client.compute(sums, sync=True, workers=workers[:hosts],
                                               allow_other_workers=False)  # fmt: skip
            seconds = time.perf_counter() - started
            best[hosts] = min(best.get(hosts, seconds), seconds)
            checks.add((int(ids), round(float(values), 3), int(rows)))
    assert len(checks) == 1, f"the runs disagree: {checks}"
    return {"seconds": best, "partitions": frame.npartitions}
