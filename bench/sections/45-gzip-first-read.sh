#!/usr/bin/env bash
# The first read of a gzip file that has no index yet: a 512 MiB log, a CSV with quoted newlines
# and a file of high-entropy records, each compressed by `gzip -6`. Three tables: the library's
# own inflate on one thread against zlib and igzip; `tavrik exec F.gz --no-index -n T -j T
# --threads T -- wc -l` at T = 1, 2, 5, 10 against `igzip -dc F | wc -l` and the other peers,
# with `tavrik count F.gz --no-index --threads T` (the index built while the lines are counted,
# one pass) beside it (best wall time of a few alternating runs, counts checked against `wc -l`);
# and where the time of the parallel first read goes, measured inside one process that counts
# lines as it reads. BENCH_FIRST_READ_BYTES sets each file's size, BENCH_FIRST_READ_RUNS the runs
# of each figure, BENCH_FIRST_READ_KINDS the files (default: log csv entropy).
set -euo pipefail
bytes=${BENCH_FIRST_READ_BYTES:-536870912}
runs=${BENCH_FIRST_READ_RUNS:-3}
bench="$BUILD_DIR/bench/inflate_bench"
tool="$BUILD_DIR/tools/tavrik"
dir="$DATA_DIR/first-read"
mkdir -p "$dir"
read -r -a kinds <<<"${BENCH_FIRST_READ_KINDS:-log csv entropy}"
for kind in "${kinds[@]}"; do
    if [ ! -f "$dir/$kind.gz" ]; then
        ("$bench" "make-$kind" "$dir/$kind" "$bytes" && gzip -6 -c "$dir/$kind" >"$dir/$kind.gz" &&
            wc -l <"$dir/$kind" >"$dir/$kind.lines" && rm "$dir/$kind") &
    fi
done
wait
sync

# best_of CMD: the least wall time (s) of $runs runs of the shell command CMD; its standard
# output (of the last run) is left in $dir/out.
best_of() {
    local best="" s e t
    for _ in $(seq "$runs"); do
        s=$(date +%s%N)
        bash -c "$1" >"$dir/out"
        e=$(date +%s%N)
        t=$(awk -v a="$s" -v b="$e" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    done
    echo "$best"
}
sum_out() { awk '{ s += $1 } END { print s + 0 }' "$dir/out"; }
check() { # check NAME EXPECTED
    local got
    got=$(sum_out)
    [ "$got" = "$2" ] || { echo "$1 counted $got lines, expected $2" >&2; exit 1; }
}

echo "## gzip: the first read, without an index"
echo
echo "Files of $((bytes >> 20)) MiB compressed by \`gzip -6\`: an access log, a CSV export whose"
echo "quoted fields hold newlines, and records of random base64 (high entropy). Page cache warm;"
echo "best wall time of $runs alternating runs; every line count is checked against \`wc -l\`."
echo "Load when the section started: $(cut -d' ' -f1-3 /proc/loadavg) (the machine is shared)."
echo
echo "### One thread: the library's inflate against zlib and igzip (GB/s of decompressed output)"
echo
echo "| file | compressed MiB | ours (8-bit) | ours (16-bit, window unknown) | zlib | \`igzip -dc >/dev/null\` |"
echo "|---|---|---|---|---|---|"
for kind in "${kinds[@]}"; do
    f="$dir/$kind.gz"
    echo "single-thread $kind" >&2
    read -r -a words < <("$bench" single "$f" "$runs")
    declare -A v=()
    for w in "${words[@]}"; do v[${w%%=*}]=${w#*=}; done
    t=$(best_of "igzip -dc '$f' >/dev/null")
    printf '| %s | %d | %s | %s | %s | %.3f |\n' "$kind" "$(($(stat -c %s "$f") >> 20))" \
        "${v[ours_gbps]}" "${v[ours_16bit_gbps]}" "${v[zlib_gbps]}" \
        "$(awk -v b="${v[bytes]}" -v t="$t" 'BEGIN { print b / t / 1e9 }')"
done
echo
echo "### \`tavrik exec F.gz --no-index -n T -j T --threads T -- wc -l\` against the peers"
echo
echo "Wall seconds; the ratio is \`igzip -dc F | wc -l\` over tavrik (above 1: tavrik is faster)."
echo "tavrik decodes the file once on T threads to make its index (kept nowhere: \`--no-index\`),"
echo "then T \`wc -l\` read their partitions from its checkpoints. Peak memory: the tool's own."
echo "A later read finds the index (here in a named file, \`--index PATH\`) and only reads."
echo "First count: \`tavrik count F.gz --no-index --threads T\` (\`--quote '\"'\` on the CSV), which"
echo "counts the records as the index is built, in one pass; its ratio is against \`igzip -dc | wc -l\`."
echo "Load average before each file's rows: in the first column."
echo
echo "| file | \`zcat \\| wc -l\` | \`igzip -dc \\| wc -l\` | \`pigz -dc \\| wc -l\` | T | tavrik (s) | × igzip | peak MiB | later read (s) | × igzip | first count (s) | × igzip | count peak MiB |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for kind in "${kinds[@]}"; do
    f="$dir/$kind.gz"
    expected=$(cat "$dir/$kind.lines")
    load=$(cut -d' ' -f1 /proc/loadavg)
    quote=()
    [ "$kind" = csv ] && quote=(--quote '"')
    echo "peers $kind" >&2
    tz=$(best_of "zcat '$f' | wc -l")
    check zcat "$expected"
    ti=$(best_of "igzip -dc '$f' | wc -l")
    check igzip "$expected"
    tp=$(best_of "pigz -dc -p 10 '$f' | wc -l")
    check pigz "$expected"
    first=1
    for t in 1 2 5 10; do
        echo "tavrik $kind T=$t" >&2
        tt=$(best_of "'$tool' exec '$f' --no-index -n $t -j $t --threads $t -- wc -l")
        check "tavrik exec T=$t" "$expected"
        peak=$( { /usr/bin/time -f '%M' "$tool" exec "$f" --no-index -n "$t" -j "$t" --threads "$t" \
            -- wc -l >/dev/null; } 2>&1 | tail -1)
        ratio=$(awk -v a="$ti" -v b="$tt" 'BEGIN { printf "%.2f", a / b }')
        # A later read: the index made once, kept in a named file, then read from it.
        rm -f "$dir/index"
        "$tool" index "$f" --index "$dir/index" --threads "$t" >/dev/null
        tl=$(best_of "'$tool' exec '$f' --index '$dir/index' -n $t -j $t --threads $t -- wc -l")
        check "tavrik exec with its index T=$t" "$expected"
        ratio_later=$(awk -v a="$ti" -v b="$tl" 'BEGIN { printf "%.2f", a / b }')
        # The first count: records counted while the index is built (kept nowhere), checked
        # against the count read through the index.
        tc=$(best_of "'$tool' count '$f' --no-index --threads $t ${quote[*]@Q}")
        records=$("$tool" count "$f" --index "$dir/index" "${quote[@]}")
        [ "$(cat "$dir/out")" = "$records" ] || { echo "first count T=$t differs" >&2; exit 1; }
        count_peak=$( { /usr/bin/time -f '%M' "$tool" count "$f" --no-index --threads "$t" \
            "${quote[@]}" >/dev/null; } 2>&1 | tail -1)
        ratio_count=$(awk -v a="$ti" -v b="$tc" 'BEGIN { printf "%.2f", a / b }')
        if [ $first -eq 1 ]; then
            printf '| %s (load %s) | %s | %s | %s | %d | %s | %s | %d | %s | %s | %s | %s | %d |\n' \
                "$kind" "$load" "$tz" "$ti" "$tp" "$t" "$tt" "$ratio" "$((peak / 1024))" "$tl" \
                "$ratio_later" "$tc" "$ratio_count" "$((count_peak / 1024))"
            first=0
        else
            printf '| | | | | %d | %s | %s | %d | %s | %s | %s | %s | %d |\n' "$t" "$tt" "$ratio" \
                "$((peak / 1024))" "$tl" "$ratio_later" "$tc" "$ratio_count" "$((count_peak / 1024))"
        fi
    done
done
echo
echo "### Where the time of the parallel first read goes (one process, lines counted in order)"
echo
echo "Thread-seconds summed over the threads that spent them: finding block starts (false ones"
echo "included), decoding chunks, resolving markers, stretches decoded again on the calling thread"
echo "where a chunk did not join, handing bytes on (here: counting lines, on the calling thread)."
echo "Marker fraction: the share of the output decoded as 16-bit symbols before its window was known."
echo
echo "| file | T | wall (s) | GB/s | find | decode | resolve | sequential | hand on | joined / redone | marker fraction | peak buffered MiB |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for kind in "${kinds[@]}"; do
    f="$dir/$kind.gz"
    for t in 1 2 5 10; do
        echo "breakdown $kind T=$t" >&2
        read -r -a words < <("$bench" parallel "$f" "$t" "$runs")
        declare -A v=()
        for w in "${words[@]}"; do v[${w%%=*}]=${w#*=}; done
        printf '| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s / %s | %s | %s |\n' "$kind" "$t" \
            "${v[seconds]}" "${v[gbps]}" "${v[find_s]}" "${v[decode_s]}" "${v[resolve_s]}" \
            "${v[sequential_s]}" "${v[sink_s]}" "${v[joined]}" "${v[redone]}" \
            "${v[marker_fraction]}" "${v[peak_buffered_mib]}"
    done
done
