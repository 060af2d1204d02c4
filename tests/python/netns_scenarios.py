"""What the client host of test_dask_cluster.py runs (through netns_client.py): ``main(client,
options)`` with ``options["scenario"]`` one of the functions below. Results are JSON."""

import os
import time

import dask.bag as db
import pandas
from distributed import get_task_stream

import tavrik
import tavrik.dask

BLOCK = 256 << 10


def _source(options, name):
    return options["url"] + name if options["over"] == "http" else os.path.join(options["shared"], name)


def equal(client, options):
    """read_text, read_csv and read_records on the workers against Dask and pandas here."""
    shared = options["shared"]
    checked = {}
    text = _source(options, "lines.log")
    ours = client.compute(tavrik.dask.read_text(text, blocksize=BLOCK), sync=True)
    theirs = db.read_text(os.path.join(shared, "lines.log"), blocksize=BLOCK).compute(scheduler="sync")
    assert ours == theirs, "read_text differs from dask.bag.read_text"
    checked["lines"] = len(ours)

    frame = tavrik.dask.read_csv(_source(options, "quoted.csv"), blocksize=BLOCK)
    with get_task_stream(client) as stream:
        got = client.compute(frame, sync=True).reset_index(drop=True)
    expected = pandas.read_csv(os.path.join(shared, "quoted.csv"))
    pandas.testing.assert_frame_equal(got, expected)
    summaries = {t["worker"] for t in stream.data if "summarize" in t["key"]}
    checked["csv_rows"] = len(got)
    checked["summarised_on"] = sorted(summaries)
    checked["partitions"] = frame.npartitions
    # A summary per block, each on a worker (no pass over the file on the client).
    checked["summaries"] = sum("summarize" in t["key"] for t in stream.data)

    records = tavrik.dask.read_records(_source(options, "records.bin"), npartitions=24, delimiter=b"\x1e")
    with open(os.path.join(shared, "records.bin"), "rb") as data:
        expected_records = data.read().split(b"\x1e")
    if expected_records and not expected_records[-1]:
        expected_records.pop()
    assert client.compute(records, sync=True) == expected_records, "read_records differs"
    checked["records"] = len(expected_records)
    return checked


def _slow(seconds):
    def slow(part):
        time.sleep(seconds)
        return part

    return slow


def _busy_worker(client):
    """A worker that is running a task now (this computation's: it is the only one), or None."""
    return next((worker for worker, tasks in client.processing().items() if tasks), None)


def disturbed(client, options):
    """A slow computation; once a worker runs its tasks, writes that worker's address to
    ``options["marker"]`` for the test to disturb the cluster, then reports the outcome:
    exact, wrong (never allowed) or the error."""
    kind, name = options["kind"], options["file"]
    source = _source(options, name)
    local = os.path.join(options["shared"], name)
    if kind == "csv":
        expected = pandas.read_csv(local)
        collection = tavrik.dask.read_csv(source, blocksize=options["blocksize"])
        collection = collection.map_partitions(_slow(options["sleep"]), meta=collection._meta)
    else:
        with open(local) as data:
            expected = data.read().splitlines(keepends=True)
        collection = tavrik.dask.read_text(source, blocksize=options["blocksize"])
        collection = collection.map_partitions(_slow(options["sleep"]))
    future = client.compute(collection, retries=options.get("retries", 0))
    deadline = time.monotonic() + 120
    worker = None
    while worker is None and time.monotonic() < deadline and not future.done():
        worker = _busy_worker(client)
        time.sleep(0.02)
    with open(options["marker"] + ".tmp", "w") as marker:
        marker.write(worker or "")
    os.rename(options["marker"] + ".tmp", options["marker"])
    try:
        got = future.result(timeout=300)
    except Exception as err:
        return {"outcome": "error", "types": [c.__name__ for c in type(err).__mro__],
                "message": str(err)}  # fmt: skip
    if kind == "csv":
        same = got.reset_index(drop=True).equals(expected)
    else:
        same = list(got) == expected
    return {"outcome": "exact" if same else "wrong", "partitions": collection.npartitions}


def main(client, options):
    return globals()[options["scenario"]](client, options)
