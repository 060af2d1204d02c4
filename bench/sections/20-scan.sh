#!/usr/bin/env bash
# Chunking, partitioning and planning over a page-cached file of 80-byte records, next to
# reading the file once and wc -l. BENCH_FILE_BYTES sets the file size (default 4 GiB).
set -euo pipefail
bytes=${BENCH_FILE_BYTES:-4294967296}
file="$DATA_DIR/records.txt"
"$BUILD_DIR/bench/make_records" "$file" "$bytes"
cat "$file" >/dev/null # into the page cache
TAVRIK_BENCH_FILE="$file" "$BUILD_DIR/bench/bench_scan" \
    --benchmark_repetitions="${BENCH_REPETITIONS:-5}" --benchmark_min_time=0.5 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$DATA_DIR/scan.json" --benchmark_out_format=json >&2
rss="$DATA_DIR/rss.txt"
: >"$rss"
for what in chunks64M every_record partition1024 plan_mmap plan_windowed plan_pread; do
    "$BUILD_DIR/bench/bench_scan" rss "$what" "$file" >>"$rss" || true
done
/usr/bin/python3 "$REPO_DIR/bench/report.py" scan "$DATA_DIR/scan.json" "$rss" "$bytes"
