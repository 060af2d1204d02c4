#!/usr/bin/env bash
# Quote-aware planning and counting of page-cached CSV files, next to wc -l, cat and CSV peers,
# in one run: (a) a quote-free export, (b) the same with a 5"3 quote inside an unquoted field in
# every row, (c) a mixed export with multi-line quoted fields, (d) a hostile file (every second
# byte a quote, separator or newline), (e) an export with CRLF line ends whose every row holds a
# quoted field with doubled quotes and a 5"3 in an unquoted one, rows short and long. Peers: DuckDB (@duckdb/node-api) and polars
# (nodejs-polars), installed with npm into bench/peers-node/node_modules when missing, and pandas
# (Debian's python3). Every peer's row count is checked against `tavrik count --quote`.
# BENCH_CSV_BYTES sets each file's size (default 256 MiB), BENCH_REPETITIONS the timed runs of
# each figure (median; default 5), BENCH_CSV_PEER_REPETITIONS those of the peers (default: the
# same; pandas at most 3).
set -euo pipefail
bytes=${BENCH_CSV_BYTES:-268435456}
reps=${BENCH_REPETITIONS:-5}
prog="$DATA_DIR/csv_bench"
tool="$BUILD_DIR/tools/tavrik"
# A small C host of the public interface: writes the files, then times tavrik_plan (pread mode,
# 64 partitions, the record rule's thread count), `tavrik count --quote '"' --threads 1`, `wc -l`
# and `cat` interleaved.
cc -O2 -std=c99 -D_POSIX_C_SOURCE=200809L -D_DEFAULT_SOURCE -I"$REPO_DIR/include" -x c - -o "$prog" \
    -L"$BUILD_DIR" -ltavrik -Wl,-rpath,"$BUILD_DIR" <<'C'
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <string.h>
#include <tavrik.h>
#include <time.h>
#include <unistd.h>

static uint64_t rng = 88172645463325252ULL;
static uint64_t next(void) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
}

/* One row of export kind k: 'a' quote-free, 'b' with 5"3, 'c' mixed with quoted fields, 'e' a
 * quoted field with doubled quotes and a 5"3 in every row, CRLF, one row in four long. */
static int row(char *out, int k, uint64_t i) {
    static const char *words[] = {"shelf", "lamp", "desk", "chair", "table", "stool"};
    const char *w = words[next() % 6];
    int n = sprintf(out, "%llu,customer_%llu,%llu.%02llu,", (unsigned long long)i,
                    (unsigned long long)(next() % 100000), (unsigned long long)(next() % 10000),
                    (unsigned long long)(next() % 100));
    if (k == 'a') return n + sprintf(out + n, "a plain %s of 53 inches, oak\n", w);
    if (k == 'b') return n + sprintf(out + n, "a plain %s of 5\"3 inches, oak\n", w);
    if (k == 'e') {
        if (next() % 4 != 0) return n + sprintf(out + n, "\"%s \"\"b\"\"\",5\"3\r\n", w);
        n += sprintf(out + n, "\"the %s, \"\"as new\"\"", w);
        for (int j = (int)(next() % 6); j >= 0; --j)
            n += sprintf(out + n, ", a note of %llu words", (unsigned long long)(next() % 1000));
        return n + sprintf(out + n, "\",5\"3 %s\r\n", w);
    }
    if (next() % 4 == 0)
        return n + sprintf(out + n, "\"the %s, \"\"as new\"\"\nsecond line, %llu\"\n", w,
                           (unsigned long long)(next() % 1000));
    return n + sprintf(out + n, "\"plain %s\",oak\n", w);
}

static int write_file(const char *path, int k, uint64_t bytes) {
    FILE *f = fopen(path, "wb");
    if (!f) return -1;
    static char buf[1 << 16];
    uint64_t written = 0, i = 0;
    while (written < bytes) {
        size_t used = 0;
        if (k == 'd') {
            static const char odd[] = "\",\n";
            for (; used < sizeof buf; used += 2) {
                buf[used] = odd[next() % 3];
                buf[used + 1] = 'a';
            }
        } else {
            while (used + 256 < sizeof buf) used += (size_t)row(buf + used, k, i++);
        }
        fwrite(buf, 1, used, f);
        written += used;
    }
    fclose(f);
    return 0;
}

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static ByteRange ranges[64];
static double cpu_ms; /* CPU time of the latest plan, all threads */

static double cpu_now(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

static double plan(const char *path, uint32_t threads) {
    tavrik_input in = tavrik_path_input(path, TAVRIK_SOURCE_PREAD, 0);
    tavrik_record_rule rule = tavrik_csv_rule('"', ',');
    rule.threads = threads;
    size_t n = 0;
    const double t0 = now_ms(), c0 = cpu_now();
    if (tavrik_plan(&in, 64, &rule, ranges, 64, &n) != 0) {
        fprintf(stderr, "plan failed: %s\n", tavrik_last_error());
        exit(1);
    }
    cpu_ms = cpu_now() - c0;
    return now_ms() - t0;
}

static double child_cpu_now(void) {
    struct rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

/* Runs a shell command on the file (path in $1), returns its wall time; its CPU time (the
 * command and its shell) goes to cpu_ms. */
static double run(const char *command, const char *path) {
    char cmd[8192];
    snprintf(cmd, sizeof cmd, "sh -c '%s' sh '%s'", command, path);
    const double t0 = now_ms(), c0 = child_cpu_now();
    if (system(cmd) != 0) {
        fprintf(stderr, "failed: %s\n", cmd);
        exit(1);
    }
    cpu_ms = child_cpu_now() - c0;
    return now_ms() - t0;
}

static double wc(const char *path) { return run("wc -l < \"$1\" > /dev/null", path); }

static int cmp(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    const char *dir = argv[1];
    const uint64_t bytes = strtoull(argv[2], NULL, 10);
    const int reps = atoi(argv[3]);
    char count_cmd[4096];
    snprintf(count_cmd, sizeof count_cmd,
             "%s count \"$1\" --quote \\\" --threads 1 --format tsv > /dev/null", argv[4]);
    const char kinds[] = "abcde";
    enum { files = sizeof kinds - 1 };
    char path[files][4096];
    for (int f = 0; f < files; ++f) {
        snprintf(path[f], sizeof path[f], "%s/csv_%c.csv", dir, kinds[f]);
        if (write_file(path[f], kinds[f], bytes) != 0) return 1;
        /* A hostile file may end inside quotes: close it. */
        tavrik_input in = tavrik_path_input(path[f], TAVRIK_SOURCE_PREAD, 0);
        tavrik_record_rule rule = tavrik_csv_rule('"', ',');
        size_t n = 0;
        if (tavrik_plan(&in, 64, &rule, ranges, 64, &n) != 0) {
            FILE *a = fopen(path[f], "ab");
            fputs("\"\n", a);
            fclose(a);
        }
        wc(path[f]); /* into the page cache */
    }
    /* The files just written stay dirty for minutes (vm.dirty_expire_centisecs): written back
     * now, not in the middle of the timed runs. */
    sync();
    /* Columns: 0 wc -l, 1 plan by 1 thread, 2 by 2 threads, 3 and 4 their CPU, 5 cat, 6 tavrik
     * count, 7 to 9 the CPU of wc -l, cat and tavrik count. */
    double t[files][10][64];
    for (int r = 0; r < reps; ++r)
        for (int f = 0; f < files; ++f) {
            t[f][0][r] = wc(path[f]);
            t[f][7][r] = cpu_ms;
            t[f][1][r] = plan(path[f], 1);
            t[f][3][r] = cpu_ms;
            t[f][2][r] = plan(path[f], 2);
            t[f][4][r] = cpu_ms;
            t[f][5][r] = run("cat \"$1\" > /dev/null", path[f]);
            t[f][8][r] = cpu_ms;
            t[f][6][r] = run(count_cmd, path[f]);
            t[f][9][r] = cpu_ms;
        }
    for (int f = 0; f < files; ++f)
        for (int w = 0; w < 10; ++w) {
            qsort(t[f][w], (size_t)reps, sizeof(double), cmp);
            printf("%c\t%d\t%.2f\n", kinds[f], w, t[f][w][reps / 2]);
        }
    return 0;
}
C
# The peers, installed once into bench/peers-node (node_modules stays out of git).
peers_dir="$REPO_DIR/bench/peers-node"
npm_note=""
if [ ! -d "$peers_dir/node_modules/@duckdb/node-api" ] || [ ! -d "$peers_dir/node_modules/nodejs-polars" ]; then
    echo "installing the CSV peers with npm" >&2
    if ! npm_out=$(cd "$peers_dir" && npm install --no-audit --no-fund 2>&1); then
        npm_note=$(printf '%s\n' "$npm_out" | grep -m1 -i 'err' || printf '%s\n' "$npm_out" | tail -1)
    fi
fi

load_before=$(cut -d' ' -f1 /proc/loadavg)
"$prog" "$DATA_DIR" "$bytes" "$reps" "$tool" >"$DATA_DIR/csv.tsv"
peers="$DATA_DIR/csv_peers.tsv"
: >"$peers"
peer_reps=${BENCH_CSV_PEER_REPETITIONS:-$reps}
pandas_reps=$((peer_reps < 3 ? peer_reps : 3))
for k in a b c d e; do
    file="$DATA_DIR/csv_$k.csv"
    echo "CSV peers on ($k)" >&2
    # The reference: records by the CSV rule, and lines as wc -l counts them.
    printf '%s\ttavrik\tok %s\n' "$k" "$("$tool" count "$file" --quote '"' --format tsv)" >>"$peers"
    printf '%s\twc\tok %s\n' "$k" "$(wc -l <"$file")" >>"$peers"
    for engine in duckdb duckdb-sequential duckdb-sniffed polars; do
        if [ -n "$npm_note" ]; then
            result="error npm install failed: $npm_note"
        else
            result=$(POLARS_MAX_THREADS=2 node "$peers_dir/peers.mjs" "$engine" "$file" 2 "$peer_reps" 2>&1 |
                     tail -1) || true
        fi
        printf '%s\t%s\t%s\n' "$k" "$engine" "$result" >>"$peers"
    done
    # pandas reads on one thread: the reference for a whole table built in Python.
    result=$(/usr/bin/python3 - "$file" "$pandas_reps" 2>&1 <<'PY' | tail -1
import resource, statistics, sys, time
import pandas
path, reps = sys.argv[1], int(sys.argv[2])
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return (u.ru_utime + u.ru_stime) * 1e3
wall, used = [], []
try:
    for _ in range(reps):
        t0, c0 = time.perf_counter(), cpu()
        rows = len(pandas.read_csv(path, header=None, names=range(5), dtype=str, quotechar='"',
                                   sep=",", engine="c", keep_default_na=False))
        wall.append((time.perf_counter() - t0) * 1e3)
        used.append(cpu() - c0)
    print(f"ok {rows} {statistics.median(wall):.2f} {statistics.median(used):.2f}")
except Exception as e:
    print("error " + (str(e).strip().splitlines() or [type(e).__name__])[0])
PY
    ) || true
    printf '%s\tpandas\t%s\n' "$k" "$result" >>"$peers"
done
load_after=$(cut -d' ' -f1 /proc/loadavg)
rm -f "$DATA_DIR"/csv_?.csv
node_version=$(node --version 2>/dev/null || echo none)
version_of() { sed -n 's/^  "version": "\(.*\)",$/\1/p' "$peers_dir/node_modules/$1/package.json" 2>/dev/null; }
pandas_version=$(/usr/bin/python3 -c 'import pandas; print(pandas.__version__)')
/usr/bin/python3 - "$DATA_DIR/csv.tsv" "$peers" "$bytes" "$reps" "$load_before" "$load_after" \
    "$node_version" "$(version_of @duckdb/node-api)" "$(version_of nodejs-polars)" \
    "$pandas_version" "$peer_reps" "$pandas_reps" "$DATA_DIR" <<'PY'
import os, sys
rows = {}
for line in open(sys.argv[1]):
    kind, what, ms = line.split()
    rows[(kind, int(what))] = float(ms)
peers = {}
for line in open(sys.argv[2]):
    kind, engine, result = line.rstrip("\n").split("\t", 2)
    peers[(kind, engine)] = result.split(" ", 1) if result else ["error", "no output"]
size, reps = int(sys.argv[3]), int(sys.argv[4])
load_before, load_after, node, duckdb, polars, pandas, peer_reps, pandas_reps, data_dir = sys.argv[5:14]
names = {"a": "(a) quote-free export", "b": "(b) (a) with `5\"3` in every row",
         "c": "(c) mixed, multi-line quoted fields", "d": "(d) hostile: every 2nd byte `\"`, `,` or newline",
         "e": "(e) CRLF, `\"\"` and `5\"3` in every row, short and long rows"}


def verdict(r, goal):
    return "met" if r >= goal else "missed"


print("## Quote-aware CSV partitioning\n")
print(f"Page-cached {size / 2**20:.0f} MiB CSV files: 64 record-aligned partitions planned with")
print("`tavrik_plan` (pread mode, CSV rule with quote `\"` and separator `,`) by one thread and by")
print("two (`rule.threads`), and the records counted by `tavrik count FILE --quote '\"' --threads 1`")
print(f"(the tool, start-up included), next to `wc -l` and `cat` on the same file; median of {reps}")
print("interleaved runs. Goals: one thread at least 1.0x `wc -l` on the exports (a)-(c), (e) and")
print("0.5x on (d); two threads 1.8x on the exports; `tavrik count --quote` with one thread 1.0x")
print("`wc -l` on the exports.")
print("CPU ms: user + system time, all threads (for the commands: the command and its shell).")
print(f"Load average {load_before} before the run and {load_after} after (peers included), on")
print(f"{os.cpu_count()} cores: two threads gain only what the machine leaves free.\n")
print("| file | `wc -l` ms | `cat` ms | plan, 1 thread ms | plan, 2 threads ms | `count --quote` ms "
      "| plan 1 thread / `wc -l` | plan 2 threads / `wc -l` | `count` / `wc -l` "
      "| CPU ms: `wc -l` | `cat` | plan 1 thread | plan 2 threads | `count` |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for k in "abcde":
    wc, one, two, cat, count = (rows[(k, w)] for w in (0, 1, 2, 5, 6))
    goal1 = 0.5 if k == "d" else 1.0
    two_cell = f"{wc / two:.2f}x" + ("" if k == "d" else f" ({verdict(wc / two, 1.8)})")
    count_cell = f"{wc / count:.2f}x" + ("" if k == "d" else f" ({verdict(wc / count, 1.0)})")
    print(f"| {names[k]} | {wc:.0f} | {cat:.0f} | {one:.0f} | {two:.0f} | {count:.0f} "
          f"| {wc / one:.2f}x ({verdict(wc / one, goal1)}) | {two_cell} | {count_cell} "
          f"| {rows[(k, 7)]:.0f} | {rows[(k, 8)]:.0f} | {rows[(k, 3)]:.0f} | {rows[(k, 4)]:.0f} "
          f"| {rows[(k, 9)]:.0f} |")

print("\n## CSV peers\n")
print("The same files, in the same run, counted by peers that parse CSV, each timed inside its")
print(f"process (start-up and module loading excluded; the median of {peer_reps} run(s), pandas {pandas_reps}),")
print("beside `wc -l` and `tavrik count --quote '\"' --threads 1` from the table above (whole")
print("processes). Every peer reads with no header and every field a string; its row count is")
print("checked against `tavrik count --quote`, and a wrong count or an error is shown as such.\n")
print(f"- DuckDB: `@duckdb/node-api` {duckdb} under Node {node}, 2 threads, `SELECT count(*) FROM")
print("  read_csv(...)`. *dialect given*: `delim = ',', quote = '\"', escape = '\"', null_padding =")
print("  true` (the exports mix rows of four and five fields), `parallel = true`; *sequential*: the")
print("  same with `parallel = false`, as DuckDB's error advises; *sniffed*: DuckDB detects the dialect.")
print(f"- polars: `nodejs-polars` {polars} (its native package declares Node 22 or later; it is listed")
print("  in `bench/peers-node/package.json` so that npm installs it for Debian's Node 20, where it")
print("  runs), `readCSV(path, {quoteChar: '\"', sep: ',', numThreads: 2}).height`, 2 threads.")
print(f"- pandas {pandas}: `read_csv(path, header=None, names=range(5), dtype=str)`, C engine, one")
print("  thread: the reference for a whole table built in Python.\n")
print("| file | reader | rows | ms | `wc -l` / reader | CPU ms |")
print("|---|---|---|---:|---:|---:|")
labels = {"duckdb": "DuckDB, dialect given, parallel", "duckdb-sequential": "DuckDB, dialect given, sequential",
          "duckdb-sniffed": "DuckDB, dialect sniffed", "polars": "polars `readCSV`", "pandas": "pandas `read_csv`"}
notes = []
for k in "abcde":
    wc = rows[(k, 0)]
    want = int(peers[(k, "tavrik")][1])
    lines = int(peers[(k, "wc")][1])
    print(f"| {names[k]} | `wc -l` | {lines:,} lines | {wc:.0f} | 1.00x | {rows[(k, 7)]:.0f} |")
    print(f"| | `tavrik count --quote`, 1 thread | {want:,} | {rows[(k, 6)]:.0f} "
          f"| {wc / rows[(k, 6)]:.2f}x | {rows[(k, 9)]:.0f} |")
    for engine in ("duckdb", "duckdb-sequential", "duckdb-sniffed", "polars", "pandas"):
        status, rest = peers[(k, engine)][0], peers[(k, engine)][1:]
        rest = rest[0] if rest else ""
        if status == "ok":
            got, ms, cpu = rest.split()
            got, ms, cpu = int(got), float(ms), float(cpu)
            count = f"{got:,}" if got == want else f"**{got:,}: wrong**"
            print(f"| | {labels[engine]} | {count} | {ms:.0f} | {wc / ms:.2f}x | {cpu:.0f} |")
        else:
            notes.append(f"{labels[engine]} on {names[k]}: {rest.replace(data_dir + '/', '')}")
            print(f"| | {labels[engine]} | **error ({len(notes)})** | - | - | - |")
if notes:
    print("\nErrors, as each reader words them (first two lines):\n")
    for i, n in enumerate(notes, 1):
        print(f"{i}. " + n.replace("|", "\\|"))
PY
