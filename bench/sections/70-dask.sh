#!/usr/bin/env bash
# Text records and CSV with Dask: tavrik.dask.read_text and read_csv against dask.bag.read_text
# and dask.dataframe.read_csv on a glob of 8 files, from disk (one and two workers) and over HTTP
# from a private nginx on 127.0.0.1, and read_csv against dask.dataframe.read_csv(blocksize=None)
# on one CSV file with multi-line quoted fields, in one run (bench/dask_bench.py).
# TAVRIK_DASK_BENCH_MIB sets the total size of the files (1024), TAVRIK_DASK_BENCH_QUOTED_MIB the
# size of the quoted CSV file (256), TAVRIK_DASK_BENCH_ROUNDS how often each configuration runs,
# best time kept (2).
set -euo pipefail
export TAVRIK_LIBRARY="$BUILD_DIR/libtavrik.so"
export PYTHONPATH="$REPO_DIR/python${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 "$REPO_DIR/bench/dask_bench.py" "$DATA_DIR" "${TAVRIK_DASK_BENCH_MIB:-1024}" \
     "${TAVRIK_DASK_BENCH_ROUNDS:-2}" "${TAVRIK_DASK_BENCH_QUOTED_MIB:-256}"
