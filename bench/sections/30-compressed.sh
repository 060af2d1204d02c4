#!/usr/bin/env bash
# Compressed files: `tavrik exec F -n T -j T -- wc -l` (T = min(cores, 10)) with the file's index
# in the cache folder, against each format's own decompressor piped into one `wc -l` (and the
# format's parallel decompressor writing to /dev/null), on a log and a CSV with quoted newlines,
# each compressed by gzip -6, pigz, bgzip, zstd -T0 (one frame), pzstd, xz -T and bzip2; gzip
# also at T = 2 and 5. The files are generated and compressed once, all at the same time, before
# anything is timed. Then the index pass itself beside zcat and igzip, the
# index size, and Dask: tavrik.dask.read_text of the .gz log on 4 workers against
# dask.bag.read_text(blocksize=None). Best wall time of a few alternating runs, warm page cache.
# TAVRIK_COMPRESSED_BENCH_MIB sets the size of each file (1024), TAVRIK_COMPRESSED_BENCH_RUNS
# the runs (3), TAVRIK_COMPRESSED_BENCH_FORMATS the variants (all of them).
set -euo pipefail
mib=${TAVRIK_COMPRESSED_BENCH_MIB:-1024}
runs=${TAVRIK_COMPRESSED_BENCH_RUNS:-3}
variants=${TAVRIK_COMPRESSED_BENCH_FORMATS:-"gzip pigz bgzip zstd pzstd xz bzip2"}
tool="$BUILD_DIR/tools/tavrik"
cores=$(nproc)
T=$((cores < 10 ? cores : 10))
export XDG_CACHE_HOME="$DATA_DIR/compressed-cache"
export TAVRIK_LIBRARY="$BUILD_DIR/libtavrik.so"
export PYTHONPATH="$REPO_DIR/python${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
dir="$DATA_DIR/compressed"
mkdir -p "$dir"

generate() { # KIND PATH: MiB of varied log lines or CSV records with quoted newlines
    /usr/bin/python3 - "$1" "$2" "$mib" <<'PY'
import random, sys
kind, path, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(30)
paths = ["/api/v1/items/", "/static/app.js", "/login", "/search?q=", "/img/", "/cart/"]
agents = ["curl/8.1", "Mozilla/5.0 (X11; Linux x86_64)", "python-requests/2.31", "Go-http-client/1.1"]
words = ["alpha", "beta", "gamma", "delta", "order", "ship", "note", "x" * 30, "ok", "retry"]
with open(path, "wb") as out:
    size, t = 0, 1_700_000_000.0
    if kind == "csv":
        head = b"id,when,user,amount,comment\n"
        out.write(head)
        size += len(head)
    n = 0
    while size < mib << 20:
        lines = []
        for _ in range(20000):
            n += 1
            t += rng.random() * 0.01
            if kind == "log":
                lines.append("%.3f host-%02d %s %s%d %d %d %.4f \"%s\"\n" % (
                    t, rng.randrange(64), rng.choice(("GET", "POST", "PUT")), rng.choice(paths),
                    rng.getrandbits(24), rng.choice((200, 200, 200, 301, 404, 500)),
                    rng.getrandbits(16), rng.random(), rng.choice(agents)))
            else:
                text = " ".join(rng.choice(words) for _ in range(rng.randrange(12)))
                if rng.random() < 0.2:
                    text = '"%s\n%s, ""quoted"" %d"' % (text, rng.choice(words), rng.getrandbits(20))
                lines.append("%d,%.3f,user%d,%.2f,%s\n" % (
                    n, t, rng.getrandbits(16), rng.random() * 1000, text))
        block = "".join(lines).encode()
        out.write(block)
        size += len(block)
PY
}

compress() { # VARIANT SOURCE TARGET
    case "$1" in
    gzip) gzip -6 -c "$2" >"$3" ;;
    pigz) pigz -p "$T" -c "$2" >"$3" ;;
    bgzip) bgzip -@ "$T" -c "$2" >"$3" ;;
    zstd) zstd -q -T0 -c "$2" >"$3" ;;
    pzstd) pzstd -q -p "$T" -c "$2" >"$3" ;;
    xz) xz -T "$T" -c "$2" >"$3" ;;
    bzip2) bzip2 -c "$2" >"$3" ;;
    esac
}

# The format's own decompressors, one "command with F|name" a line, each piped into one wc -l;
# the first is the format's parallel decompressor, also timed writing to /dev/null.
peers() {
    case "$1" in
    gzip | pigz) printf '%s\n' "pigz -dc F|pigz" "zcat F|zcat" "igzip -dc F|igzip" ;;
    bgzip) printf '%s\n' "bgzip -dc -@$T F|bgzip" "igzip -dc F|igzip" ;;
    zstd | pzstd) printf '%s\n' "pzstd -q -d -p $T -c F|pzstd" "zstd -q -dc F|zstd" ;;
    xz) printf '%s\n' "xz -dc -T $T F|xz" ;;
    bzip2) printf '%s\n' "lbzip2 -dc -n $T F|lbzip2" ;;
    esac
}

seconds() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
now() { date +%s.%N; }
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b == "" || a < b) }'; }
# GOAL RATIO: "≥ GOAL (met)" or "≥ GOAL (missed by N%)".
judged() {
    awk -v g="$1" -v r="$2" 'BEGIN {
        if (r >= g) printf "≥ %s (met)", g; else printf "≥ %s (missed by %.0f%%)", g, (g - r) / g * 100 }'
}

# Best time over the runs of a shell pipeline (best_of_pipeline TEXT) or of a command's output
# summed (best_of COMMAND...): prints "<seconds> <lines>".
best_of_pipeline() {
    local best="" lines t0 t
    for _ in $(seq "$runs"); do
        t0=$(now)
        lines=$(eval "$1" | awk '{ s += $1 } END { print s }')
        t=$(seconds "$t0" "$(now)")
        if less "$t" "$best"; then best=$t; fi
    done
    echo "$best $lines"
}

best_of() {
    local best="" lines t0 t
    for _ in $(seq "$runs"); do
        t0=$(now)
        lines=$("$@" | awk '{ s += $1 } END { print s }')
        t=$(seconds "$t0" "$(now)")
        if less "$t" "$best"; then best=$t; fi
    done
    echo "$best $lines"
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
commit=$(git -C "$REPO_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown)

# Every input made once, at the same time (xz and bzip2 take minutes over 1 GiB), niced.
pids=()
for kind in log csv; do
    [ -f "$dir/$kind" ] && continue
    echo "generating $dir/$kind" >&2
    (renice -n 10 -p "$BASHPID" >/dev/null; generate "$kind" "$dir/$kind") &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
pids=()
for kind in log csv; do
    for v in $variants; do
        [ -f "$dir/$kind.$v" ] && continue
        echo "compressing $dir/$kind.$v" >&2
        (renice -n 10 -p "$BASHPID" >/dev/null
         compress "$v" "$dir/$kind" "$dir/$kind.$v.part" && mv "$dir/$kind.$v.part" "$dir/$kind.$v") &
        pids+=($!)
    done
done
for pid in "${pids[@]}"; do wait "$pid"; done

echo "## compressed: tavrik exec on compressed files against each format's own tools"
echo
echo "Each file is $mib MiB decompressed; T = $T (of $cores cores); best wall time of $runs runs,"
echo "warm page cache; the index was built once before (\`tavrik index\`) and read from the cache"
echo "folder. Every command's line count equals \`wc -l\` of the decompressed file. The speed-up"
echo "is the command's time over tavrik's (above 1: tavrik is faster); rows \`>/dev/null\` time the"
echo "format's parallel decompressor alone, with no \`wc -l\` after it."
echo "Machine: $cpu, $cores cores; load average when the section started: $load (the machine is"
echo "shared with other work). Release build of \`$commit\`."
echo
for kind in log csv; do
    plain="$dir/$kind"
    expected=$(wc -l <"$plain")
    quote=()
    [ "$kind" = csv ] && quote=(--quote '"')
    echo "### $kind ($expected lines)"
    echo
    echo "| file | command | best (s) | GB/s | tavrik's speed-up | goal |"
    echo "|---|---|---|---|---|---|"
    for v in $variants; do
        f="$dir/$kind.$v"
        cat "$f" >/dev/null
        if ! "$tool" index "$f" >/dev/null 2>"$dir/index.err"; then
            echo "| $v | $(head -1 "$dir/index.err") | | | | |"
            continue
        fi
        size=$(stat -c %s "$plain")
        read -r ours lines < <(best_of "$tool" exec "$f" -n "$T" -j "$T" "${quote[@]}" -- wc -l)
        [ "$lines" = "$expected" ] || { echo "tavrik exec $f counted $lines, not $expected" >&2; exit 1; }
        printf '| %s | `tavrik exec F -n %d -j %d -- wc -l` | %.3f | %.2f | | |\n' "$v" "$T" "$T" \
            "$ours" "$(awk -v s="$size" -v t="$ours" 'BEGIN { print s / t / 1e9 }')"
        first=1
        while IFS='|' read -r peer name; do
            command -v "${peer%% *}" >/dev/null || continue
            read -r theirs lines < <(best_of_pipeline "${peer//F/$f} | wc -l")
            [ "$lines" = "$expected" ] || { echo "$peer counted $lines, not $expected" >&2; exit 1; }
            ratio=$(awk -v a="$theirs" -v b="$ours" 'BEGIN { print a / b }')
            goal=""
            case "$v:$name" in
            gzip:igzip | pigz:igzip) [ "$T" -eq 10 ] && goal="$(judged 5.0 "$ratio") at T = 10" ;;
            bgzip:bgzip | pzstd:pzstd | xz:xz | bzip2:lbzip2) goal=$(judged 1.0 "$ratio") ;;
            esac
            printf '| %s | `%s \\| wc -l` | %.3f | %.2f | %.2f× | %s |\n' "$v" "$peer" "$theirs" \
                "$(awk -v s="$size" -v t="$theirs" 'BEGIN { print s / t / 1e9 }')" "$ratio" "$goal"
            if [ $first -eq 1 ]; then
                read -r theirs _ < <(best_of_pipeline "${peer//F/$f} >/dev/null; echo 0")
                ratio=$(awk -v a="$theirs" -v b="$ours" 'BEGIN { print a / b }')
                goal=""
                case "$v" in bgzip | pzstd | xz | bzip2) goal=$(judged 0.9 "$ratio") ;; esac
                printf '| %s | `%s >/dev/null` | %.3f | %.2f | %.2f× | %s |\n' "$v" "$peer" "$theirs" \
                    "$(awk -v s="$size" -v t="$theirs" 'BEGIN { print s / t / 1e9 }')" "$ratio" "$goal"
            fi
            first=0
        done < <(peers "$v")
    done
    echo
done

# gzip with its index at T = 2 and 5 (and T above), against igzip -dc | wc -l in the same run.
f="$dir/log.gzip"
if [ -f "$f" ]; then
    size=$(stat -c %s "$dir/log")
    expected=$(wc -l <"$dir/log")
    read -r igzip lines < <(best_of_pipeline "igzip -dc $f | wc -l")
    echo "### gzip -6 log by the number of commands"
    echo
    echo "| T | \`tavrik exec F -n T -j T -- wc -l\` (s) | \`igzip -dc F \\| wc -l\` (s) | speed-up | goal |"
    echo "|---|---|---|---|---|"
    for t in 2 5 "$T"; do
        [ "$t" -le "$cores" ] || continue
        read -r ours lines < <(best_of "$tool" exec "$f" -n "$t" -j "$t" -- wc -l)
        [ "$lines" = "$expected" ] || { echo "tavrik exec counted $lines, not $expected" >&2; exit 1; }
        ratio=$(awk -v a="$igzip" -v b="$ours" 'BEGIN { print a / b }')
        goal=$(case $t in 2) judged 2.6 "$ratio" ;; 5) judged 4.1 "$ratio" ;; 10) judged 5.0 "$ratio" ;; esac)
        printf '| %d | %.3f | %.3f | %.2f× | %s |\n' "$t" "$ours" "$igzip" "$ratio" "$goal"
    done
    echo
    # The index pass: a fresh index, kept nowhere, beside one decompression by zcat and igzip.
    echo "### The index pass (gzip -6 log, $((size >> 20)) MiB decompressed)"
    echo
    echo "| command | best (s) | GB/s of decompressed data |"
    echo "|---|---|---|"
    for command in "$tool index $f --no-index" "zcat $f" "igzip -dc $f"; do
        best=""
        for _ in $(seq "$runs"); do
            t0=$(now)
            eval "$command" >/dev/null
            t=$(seconds "$t0" "$(now)")
            if less "$t" "$best"; then best=$t; fi
        done
        shown=${command//$dir\//}
        printf '| `%s` | %.3f | %.2f |\n' "${shown//$tool/tavrik}" "$best" \
            "$(awk -v s="$size" -v t="$best" 'BEGIN { print s / t / 1e9 }')"
    done
    echo
    echo "| file | start points | index size | index / decompressed size |"
    echo "|---|---|---|---|"
    for v in $variants; do
        for kind in log csv; do
            [ -f "$dir/$kind.$v" ] || continue
            "$tool" index "$dir/$kind.$v" --format tsv >"$dir/info" 2>/dev/null || continue
            points=$(awk -F'\t' '$1 == "start_points" { print $2 }' "$dir/info")
            bytes=$(awk -F'\t' '$1 == "index_size" { print $2 }' "$dir/info")
            whole=$(awk -F'\t' '$1 == "decompressed_size" { print $2 }' "$dir/info")
            printf '| %s.%s | %s | %s | %.4f%% |\n' "$kind" "$v" "$points" "$bytes" \
                "$(awk -v a="$bytes" -v b="$whole" 'BEGIN { print 100 * a / b }')"
        done
    done
    echo
    # Dask: read_text of the .gz log on 4 workers, tavrik cutting it by decompressed size against
    # Dask reading it whole; the first read builds the index (a fresh cache folder), later reads
    # find it there.
    /usr/bin/python3 "$REPO_DIR/bench/dask_compressed_bench.py" "$f" "$runs"
fi
