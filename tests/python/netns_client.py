"""Runs on a netns cluster's client host: ``netns_client.py SCRIPT OPTIONS_JSON`` connects to the
scheduler named in the options, waits for the workers, calls ``SCRIPT``'s ``main(client,
options)`` and prints its result as JSON on the last line ("-" for no script)."""

import json
import runpy
import sys
import warnings

import dask
from distributed import Client


def run(script: str, options: dict):
    dask.config.set({"distributed.comm.timeouts.connect": "120s",
                     "distributed.comm.timeouts.tcp": "120s"})  # fmt: skip
    warnings.filterwarnings("ignore", category=DeprecationWarning)
    with Client(options["scheduler"], timeout=120) as client:
        if "workers" in options:
            client.wait_for_workers(options["workers"], timeout=120)
        if script == "-":
            return sorted(client.scheduler_info()["workers"])
        scenario = runpy.run_path(script, run_name="netns_scenario")
        return scenario["main"](client, options)


if __name__ == "__main__":
    print(json.dumps(run(sys.argv[1], json.loads(sys.argv[2]))), flush=True)
