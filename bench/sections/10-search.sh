#!/usr/bin/env bash
# Byte and pattern search against glibc memchr/memmem, and the pattern search's worst cases.
set -euo pipefail
"$BUILD_DIR/bench/bench_search" --benchmark_repetitions="${BENCH_REPETITIONS:-5}" \
    --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 \
    --benchmark_out="$DATA_DIR/search.json" --benchmark_out_format=json >&2
/usr/bin/python3 "$REPO_DIR/bench/report.py" search "$DATA_DIR/search.json"
