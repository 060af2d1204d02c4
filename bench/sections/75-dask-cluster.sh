#!/usr/bin/env bash
# tavrik.dask.read_csv with quoted newlines over HTTP on 1, 2 and 3 worker hosts, each a network
# namespace with its own dask worker process, the file served by nginx on a data host
# (bench/dask_cluster_bench.py; needs root). TAVRIK_DASK_CLUSTER_BENCH_MIB sets the file's size
# (512), TAVRIK_DASK_BENCH_ROUNDS how often each configuration runs, best time kept (2).
set -euo pipefail
export TAVRIK_LIBRARY="$BUILD_DIR/libtavrik.so"
export PYTHONPATH="$REPO_DIR/python${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 "$REPO_DIR/bench/dask_cluster_bench.py" "$DATA_DIR" \
     "${TAVRIK_DASK_CLUSTER_BENCH_MIB:-512}" "${TAVRIK_DASK_BENCH_ROUNDS:-2}"
