#!/usr/bin/env bash
# Quote-aware partitioning of a cached CSV export with multi-line quoted fields, next to wc -l
# and a memchr count of the same bytes. BENCH_CSV_BYTES sets the file size (default 1 GiB).
set -euo pipefail
bytes=${BENCH_CSV_BYTES:-1073741824}
"$BUILD_DIR/bench/bench_scan" csv "$DATA_DIR" "$bytes" \
    --benchmark_repetitions="${BENCH_REPETITIONS:-5}" --benchmark_min_time=0.5 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$DATA_DIR/csv.json" --benchmark_out_format=json >&2
/usr/bin/python3 - "$DATA_DIR/csv.json" "$bytes" <<'PY'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        rows[b["run_name"].split("/")[1]] = b["real_time"]
size = int(sys.argv[2])
print("## Quote-aware CSV partitioning\n")
print(f"64 record-aligned partitions of a page-cached {size / 2**30:.2f} GiB CSV export whose quoted comments hold commas,")
print("escaped quotes and newlines (`tavrik_plan_partition_ranges_csv`, which reads the whole")
print("file once), next to `wc -l` and a glibc `memchr` count of the newlines of the same mapped")
print("bytes. Median wall time; goal: partitioning faster than `wc -l`.\n")
print("| what | ms | GB/s | wc -l time / this time | memchr time / this time |")
print("|---|---:|---:|---:|---:|")
wc, mc = rows.get("wc_l"), rows.get("memchr_count")
for key, name in (("partition64_mmap", "partition, mmap mode"), ("partition64_pread", "partition, pread mode"),
                  ("wc_l", "`wc -l`"), ("memchr_count", "`memchr` newline count")):
    t = rows.get(key)
    if t is None:
        print(f"| {name} | failed | | | |")
        continue
    gbs = size / (t / 1000) / 1e9
    print(f"| {name} | {t:.0f} | {gbs:.2f} | {wc / t:.2f} | {mc / t:.2f} |")
PY
