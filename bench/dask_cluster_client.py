"""Runs on the client host of bench/dask_cluster_bench.py (through tests/python/netns_client.py):
times tavrik.dask.read_csv of one URL with worker-side sums, best of ``rounds``."""

import time


def main(client, options):
    import tavrik.dask

    seconds = []
    check = None
    for _ in range(options["rounds"]):
        # Graph keys are deterministic: wait until the scheduler has forgotten the last run.
        while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
            time.sleep(0.05)
        started = time.perf_counter()
        frame = tavrik.dask.read_csv(options["url"], blocksize=options["blocksize"])
        ids, values, rows = client.compute([frame.id.sum(), frame.value.sum(), frame.id.count()],
                                           sync=True)  # fmt: skip
        seconds.append(time.perf_counter() - started)
        check = (int(ids), round(float(values), 3), int(rows))
    return {"seconds": min(seconds), "check": check, "partitions": frame.npartitions}
