#!/usr/bin/env bash
# tavrik exec against GNU parallel --pipepart: count the lines of a 1 GiB text file in 8 parts,
# 2 commands at a time. Both must report the same total; the figure is the ratio of wall times
# (best of a few alternating runs on a warm page cache).
set -euo pipefail
runs=${EXEC_BENCH_RUNS:-3}
source "$(dirname "$0")/exec_lines.bash"

best_ours=""
best_theirs=""
for i in $(seq "$runs"); do
    echo "run $i of $runs" >&2
    read -r t lines < <(timed "$tool" exec -n 8 -j 2 "$file" -- wc -l)
    [ "$lines" = "$expected" ] || { echo "tavrik exec counted $lines lines, expected $expected" >&2; exit 1; }
    if less "$t" "$best_ours"; then best_ours=$t; fi
    read -r t lines < <(timed parallel --will-cite --pipepart -a "$file" --block -8 -j 2 wc -l)
    [ "$lines" = "$expected" ] || { echo "parallel counted $lines lines, expected $expected" >&2; exit 1; }
    if less "$t" "$best_theirs"; then best_theirs=$t; fi
done

ratio=$(awk -v a="$best_theirs" -v b="$best_ours" 'BEGIN { print a / b }')
size=$(stat -c %s "$file")
echo "## exec: tavrik exec against GNU parallel --pipepart"
echo
echo "Counting the lines of a $((size >> 20)) MiB file of $expected lines, 8 parts, 2 jobs, warm"
echo "page cache; best wall time of $runs alternating runs. Both report $expected lines."
echo "$machine"
echo
echo "| command | best wall time (s) |"
echo "|---|---|"
printf '| `tavrik exec -n 8 -j 2 FILE -- wc -l` | %.3f |\n' "$best_ours"
printf '| `parallel --pipepart -a FILE --block -8 -j 2 wc -l` | %.3f |\n' "$best_theirs"
echo
printf 'Ratio parallel / tavrik: **%.2f** (above 1: tavrik exec is faster).\n' "$ratio"
