#!/usr/bin/env bash
# tavrik split against coreutils split on a 256 MiB file of `seq` lines: -l, -b, -n l/N and -C,
# pieces written to the page cache. Every tavrik run's pieces are checked against coreutils'
# (byte for byte where both cut at the same places; for -n l/N, where the two may place the cuts
# a line apart, the count of pieces and their concatenation); best wall time of a few
# alternating runs on a warm page cache. SPLIT_BENCH_RUNS sets the runs (5).
set -euo pipefail
runs=${SPLIT_BENCH_RUNS:-5}
tool="$BUILD_DIR/tools/tavrik"
file="$DATA_DIR/split-seq.txt"
ours="$DATA_DIR/split-ours"
theirs="$DATA_DIR/split-theirs"

if [ ! -f "$file" ]; then
    echo "generating $file" >&2
    # The numbers from 1 on, as many whole lines as fit in 256 MiB.
    (seq 40000000 || true) | head -c $((256 << 20)) >"$file.part"
    /usr/bin/python3 - "$file.part" "$file" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(data[: data.rindex(b"\n") + 1])
PY
    rm -f "$file.part"
fi
cat "$file" >/dev/null # warm the page cache for both
size=$(stat -c %s "$file")
lines=$(wc -l <"$file")
load=$(cut -d' ' -f1-3 /proc/loadavg)

# The cases and their options, spelled the same for both.
names=(lines bytes number linebytes)
declare -A opts=([lines]="-l 1000000" [bytes]="-b 16M" [number]="-n l/16" [linebytes]="-C 16M")
declare -A best_ours best_theirs pieces

now() { date +%s%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b == "" || a < b) }'; }

# Whether the pieces of both sides agree for case $1.
check() {
    local a b
    a=$(find "$ours" -type f | wc -l)
    b=$(find "$theirs" -type f | wc -l)
    [ "$a" = "$b" ] || { echo "split $1: tavrik wrote $a pieces, coreutils $b" >&2; exit 1; }
    if [ "$1" = number ]; then
        for side in "$ours" "$theirs"; do
            cat "$side"/x* | cmp -s - "$file" || { echo "split $1: $side pieces do not make up the file" >&2; exit 1; }
        done
    else
        for f in "$theirs"/x*; do
            cmp -s "$f" "$ours/${f##*/}" || { echo "split $1: ${f##*/} differs" >&2; exit 1; }
        done
    fi
    pieces[$1]=$a
}

for i in $(seq "$runs"); do
    echo "run $i of $runs" >&2
    for name in "${names[@]}"; do
        rm -rf "$ours" "$theirs" && mkdir -p "$ours" "$theirs"
        # shellcheck disable=SC2086 # the options are words
        {
            s=$(now); "$tool" split "$file" ${opts[$name]} --prefix "$ours/x" >/dev/null; e=$(now)
            t=$(seconds "$s" "$e")
            if less "$t" "${best_ours[$name]:-}"; then best_ours[$name]=$t; fi
            s=$(now); split -d ${opts[$name]} "$file" "$theirs/x"; e=$(now)
            t=$(seconds "$s" "$e")
            if less "$t" "${best_theirs[$name]:-}"; then best_theirs[$name]=$t; fi
        }
        check "$name"
    done
done
rm -rf "$ours" "$theirs"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "## split: tavrik split against coreutils split"
echo
echo "Cutting a $((size >> 20)) MiB file of $lines \`seq\` lines into pieces written to the page"
echo "cache; best wall time of $runs alternating runs (the pieces removed between runs). The"
echo "pieces of every run are checked against coreutils': byte for byte for -l, -b and -C; for"
echo "-n l/16, whose cuts may lie a line apart, their number and their concatenation."
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
echo "Machine: $cpu, $(nproc) cores; load average when the section started: $load (the machine is"
echo "shared with other work)."
echo
echo "| options | pieces | coreutils \`split -d\` (s) | \`tavrik split\` (s) | coreutils / tavrik |"
echo "|---|---:|---:|---:|---:|"
for name in "${names[@]}"; do
    printf '| `%s` | %s | %.3f | %.3f | %sx |\n' "${opts[$name]}" "${pieces[$name]}" \
        "${best_theirs[$name]}" "${best_ours[$name]}" "$(ratio "${best_theirs[$name]}" "${best_ours[$name]}")"
done
echo
echo "Above 1x: tavrik split is faster."
