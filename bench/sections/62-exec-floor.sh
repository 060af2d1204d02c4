#!/usr/bin/env bash
# tavrik exec at the pipes' limit: J commands counting the lines of the 1 GiB file, against the
# floor of J `wc -l` reading pre-split piece files of the same partitions, against
# `parallel --pipepart --block -1`, and `exec -` against `parallel --pipe` at 16 MiB blocks.
# Every command must report the same total; best wall time of a few alternating runs on a warm
# page cache.
set -euo pipefail
runs=${EXEC_FLOOR_BENCH_RUNS:-5}
J=${EXEC_FLOOR_JOBS:-5}
source "$(dirname "$0")/exec_lines.bash"

pieces="$DATA_DIR/exec-floor-pieces"
rm -rf "$pieces" && mkdir -p "$pieces"
"$tool" split "$file" -n "$J" --prefix "$pieces/piece-" >/dev/null
cat "$pieces"/piece-* >/dev/null
floor() { for f in "$pieces"/piece-*; do wc -l <"$f" & done; wait; }
# What any reader of the stream pays for reading it alone (the pipe's own limit), printed as a
# count so that `timed` can check it.
drain() { dd of=/dev/null bs=1M 2>/dev/null; echo "$expected"; }
# ... and through one more pipe, as every byte goes from exec into a command's pipe.
relay() { cat | dd of=/dev/null bs=1M 2>/dev/null; echo "$expected"; }

declare -A best
measure() { # name, then the command
    local name=$1 t lines
    shift
    read -r t lines < <(timed "$@")
    [ "$lines" = "$expected" ] || { echo "$name counted $lines lines, expected $expected" >&2; exit 1; }
    if less "$t" "${best[$name]:-}"; then best[$name]=$t; fi
}
for i in $(seq "$runs"); do
    echo "run $i of $runs" >&2
    measure floor floor
    measure exec "$tool" exec "$file" -n "$J" -j "$J" -- wc -l
    measure pipepart parallel --will-cite --pipepart -a "$file" --block -1 -j "$J" wc -l
    stream_input=1
    measure stream "$tool" exec - --block 16M -j "$J" -- wc -l
    measure pipe parallel --will-cite --pipe --block 16M -j "$J" wc -l
    measure drain drain
    measure relay relay
    unset stream_input
done
rm -rf "$pieces"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
size=$(stat -L -c %s "$file")
echo "## exec: at the pipes' limit, $J jobs"
echo
echo "Counting the lines of a $((size >> 20)) MiB file of $expected lines with $J commands at once,"
echo "warm page cache; best wall time of $runs alternating runs. Every row reports $expected lines."
echo "The floor is $J \`wc -l\` reading piece files of the same partitions, all at once."
echo "$machine"
echo
echo "| command | best wall time (s) | speed against the floor |"
echo "|---|---|---|"
row() { printf '| %s | %.3f | %s |\n' "$1" "${best[$2]}" "$(ratio "${best[floor]}" "${best[$2]}")"; }
row "$J \`wc -l\` on pre-split pieces (the floor)" floor
row "\`tavrik exec FILE -n $J -j $J -- wc -l\`" exec
row "\`parallel --pipepart -a FILE --block -1 -j $J wc -l\`" pipepart
row "\`cat FILE \\| tavrik exec - --block 16M -j $J -- wc -l\`" stream
row "\`cat FILE \\| parallel --pipe --block 16M -j $J wc -l\`" pipe
row "\`cat FILE \\| dd of=/dev/null bs=1M\` (reading the stream, nothing else)" drain
row "\`cat FILE \\| cat \\| dd of=/dev/null bs=1M\` (passing it through one more pipe)" relay
echo
verdict() { awk -v a="$1" -v goal="$2" 'BEGIN { print (a >= goal ? "met" : "not met") }'; }
floor_ratio=$(ratio "${best[floor]}" "${best[exec]}")
pipepart_ratio=$(ratio "${best[pipepart]}" "${best[exec]}")
pipe_ratio=$(ratio "${best[pipe]}" "${best[stream]}")
printf 'tavrik exec FILE: **%s** of the floor (goal 0.6: %s), **%s×** parallel --pipepart (goal 4: %s).\n' \
    "$floor_ratio" "$(verdict "$floor_ratio" 0.6)" "$pipepart_ratio" "$(verdict "$pipepart_ratio" 4)"
printf 'tavrik exec -: **%s×** parallel --pipe at 16 MiB blocks (goal 4: %s); a reader that only\n' \
    "$pipe_ratio" "$(verdict "$pipe_ratio" 4)"
printf 'drains the stream would be %s× parallel, one that passes it through one more pipe %s×.\n' \
    "$(ratio "${best[pipe]}" "${best[drain]}")" "$(ratio "${best[pipe]}" "${best[relay]}")"
