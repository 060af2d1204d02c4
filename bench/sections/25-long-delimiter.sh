#!/usr/bin/env bash
# Planning with a 4 MiB delimiter after a 64 MiB gap, in the three modes side by side: the
# streaming modes must stay linear in the bytes scanned, whatever the delimiter's length.
set -euo pipefail
"$BUILD_DIR/bench/bench_scan" long-delimiter "$DATA_DIR" \
    --benchmark_repetitions="${BENCH_REPETITIONS:-5}" --benchmark_min_time=0.2 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$DATA_DIR/long_delimiter.json" --benchmark_out_format=json >&2
/usr/bin/python3 - "$DATA_DIR/long_delimiter.json" <<'PY'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        rows[b["run_name"].split("/")[1]] = b["real_time"]
print("## Planning with a 4 MiB delimiter after a 64 MiB gap\n")
print("Two partitions of a file of 64 MiB filler, the delimiter, 64 MiB filler, the delimiter:")
print("the cut is found after scanning the second gap. Median wall time; goal: pread and")
print("windowed within 3x of mmap.\n")
print("| mode | ms | x mmap | goal |")
print("|---|---:|---:|---|")
base = rows.get("plan_mmap")
for mode in ("plan_mmap", "plan_windowed", "plan_pread"):
    t = rows.get(mode)
    if t is None:
        print(f"| {mode} | failed | | |")
        continue
    r = t / base if base else float("nan")
    goal = "" if mode == "plan_mmap" else ("met" if r <= 3 else "missed")
    print(f"| {mode} | {t:.1f} | {r:.2f} | {goal} |")
PY
