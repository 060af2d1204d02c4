#!/usr/bin/env bash
# tavrik exec - against GNU parallel --pipe: count the lines of a 1 GiB stream cut into 1 MiB
# blocks, 2 commands at a time. Both read the same file through cat and must report the same
# total; the figure is the ratio of wall times (best of a few alternating runs, warm page cache).
set -euo pipefail
runs=${EXEC_STREAM_BENCH_RUNS:-3}
stream_input=1 # the commands read the file through `cat FILE |`
source "$(dirname "$0")/exec_lines.bash"

best_ours=""
best_theirs=""
for i in $(seq "$runs"); do
    echo "run $i of $runs" >&2
    read -r t lines < <(timed "$tool" exec - --block 1M -j 2 -- wc -l)
    [ "$lines" = "$expected" ] || { echo "tavrik exec - counted $lines lines, expected $expected" >&2; exit 1; }
    if less "$t" "$best_ours"; then best_ours=$t; fi
    read -r t lines < <(timed parallel --will-cite --pipe --block 1M -j 2 wc -l)
    [ "$lines" = "$expected" ] || { echo "parallel --pipe counted $lines lines, expected $expected" >&2; exit 1; }
    if less "$t" "$best_theirs"; then best_theirs=$t; fi
done

ratio=$(awk -v a="$best_theirs" -v b="$best_ours" 'BEGIN { print a / b }')
size=$(stat -c %s "$file")
echo "## exec: a stream, tavrik exec - against GNU parallel --pipe"
echo
echo "Counting the lines of a $((size >> 20)) MiB stream (\`cat FILE |\`) of $expected lines in 1 MiB"
echo "blocks, 2 jobs, warm page cache; best wall time of $runs alternating runs. Both report"
echo "$expected lines."
echo "$machine"
echo
echo "| command | best wall time (s) | throughput (MiB/s) |"
echo "|---|---|---|"
printf '| `cat FILE \\| tavrik exec - --block 1M -j 2 -- wc -l` | %.3f | %.0f |\n' "$best_ours" \
    "$(awk -v s="$size" -v t="$best_ours" 'BEGIN { print s / 1048576 / t }')"
printf '| `cat FILE \\| parallel --pipe --block 1M -j 2 wc -l` | %.3f | %.0f |\n' "$best_theirs" \
    "$(awk -v s="$size" -v t="$best_theirs" 'BEGIN { print s / 1048576 / t }')"
echo
printf 'Throughput ratio tavrik / parallel: **%.2f** (goal: at least 3).\n' "$ratio"
