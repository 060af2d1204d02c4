#!/usr/bin/env bash
# Quote-aware planning of page-cached CSV files by one thread and by two, next to wc -l, in one
# run: (a) a quote-free export, (b) the same with a 5"3 quote inside an unquoted field in every
# row, (c) a mixed export with multi-line quoted fields, (d) a hostile file (every second byte a
# quote, separator or newline). BENCH_CSV_BYTES sets each file's size (default 256 MiB),
# BENCH_REPETITIONS the timed runs of each figure (median; default 5).
set -euo pipefail
bytes=${BENCH_CSV_BYTES:-268435456}
reps=${BENCH_REPETITIONS:-5}
prog="$DATA_DIR/csv_bench"
# A small C host of the public interface: writes the files, then times tavrik_plan (pread mode,
# 64 partitions, the record rule's thread count) and `wc -l` interleaved.
cc -O2 -std=c99 -D_POSIX_C_SOURCE=200809L -I"$REPO_DIR/include" -x c - -o "$prog" \
    -L"$BUILD_DIR" -ltavrik -Wl,-rpath,"$BUILD_DIR" <<'C'
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <string.h>
#include <tavrik.h>
#include <time.h>

static uint64_t rng = 88172645463325252ULL;
static uint64_t next(void) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
}

/* One row of export kind k: 'a' quote-free, 'b' with 5"3, 'c' mixed with quoted fields. */
static int row(char *out, int k, uint64_t i) {
    static const char *words[] = {"shelf", "lamp", "desk", "chair", "table", "stool"};
    const char *w = words[next() % 6];
    int n = sprintf(out, "%llu,customer_%llu,%llu.%02llu,", (unsigned long long)i,
                    (unsigned long long)(next() % 100000), (unsigned long long)(next() % 10000),
                    (unsigned long long)(next() % 100));
    if (k == 'a') return n + sprintf(out + n, "a plain %s of 53 inches, oak\n", w);
    if (k == 'b') return n + sprintf(out + n, "a plain %s of 5\"3 inches, oak\n", w);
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

static double wc(const char *path) {
    char cmd[4096];
    snprintf(cmd, sizeof cmd, "wc -l < '%s' > /dev/null", path);
    const double t0 = now_ms();
    if (system(cmd) != 0) exit(1);
    return now_ms() - t0;
}

static int cmp(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    const char *dir = argv[1];
    const uint64_t bytes = strtoull(argv[2], NULL, 10);
    const int reps = atoi(argv[3]);
    const char kinds[] = "abcd";
    char path[4][4096];
    for (int f = 0; f < 4; ++f) {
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
    double t[4][5][64];
    for (int r = 0; r < reps; ++r)
        for (int f = 0; f < 4; ++f) {
            t[f][0][r] = wc(path[f]);
            t[f][1][r] = plan(path[f], 1);
            t[f][3][r] = cpu_ms;
            t[f][2][r] = plan(path[f], 2);
            t[f][4][r] = cpu_ms;
        }
    for (int f = 0; f < 4; ++f)
        for (int w = 0; w < 5; ++w) {
            qsort(t[f][w], (size_t)reps, sizeof(double), cmp);
            printf("%c\t%d\t%.2f\n", kinds[f], w, t[f][w][reps / 2]);
        }
    return 0;
}
C
load_before=$(cut -d' ' -f1 /proc/loadavg)
"$prog" "$DATA_DIR" "$bytes" "$reps" >"$DATA_DIR/csv.tsv"
load_after=$(cut -d' ' -f1 /proc/loadavg)
rm -f "$DATA_DIR"/csv_?.csv
/usr/bin/python3 - "$DATA_DIR/csv.tsv" "$bytes" "$reps" "$load_before" "$load_after" <<'PY'
import os, sys
rows = {}
for line in open(sys.argv[1]):
    kind, what, ms = line.split()
    rows[(kind, int(what))] = float(ms)
size, reps = int(sys.argv[2]), int(sys.argv[3])
print("## Quote-aware CSV partitioning\n")
print(f"64 record-aligned partitions of page-cached {size / 2**20:.0f} MiB CSV files planned with")
print("`tavrik_plan` (pread mode, CSV rule with quote `\"` and separator `,`), by one thread and by")
print(f"two (`rule.threads`), next to `wc -l` on the same file; median of {reps} interleaved runs.")
print("Goals: one thread at least 1.0x `wc -l` on (a)-(c) and 0.5x on (d); two threads 1.8x on (a)-(c).")
print(f"CPU ms: user + system time of the plan, all its threads. Load average {sys.argv[4]} before the")
print(f"run and {sys.argv[5]} after, on {os.cpu_count()} cores: two threads gain only what the machine leaves free.\n")
print("| file | `wc -l` ms | 1 thread ms | 2 threads ms | 1 thread / `wc -l` | 2 threads / `wc -l` | CPU ms, 1 thread | CPU ms, 2 threads |")
print("|---|---:|---:|---:|---:|---:|---:|---:|")
names = {"a": "(a) quote-free export", "b": "(b) (a) with `5\"3` in every row",
         "c": "(c) mixed, multi-line quoted fields", "d": "(d) hostile: every 2nd byte `\"`, `,` or newline"}
for k in "abcd":
    wc, one, two = rows[(k, 0)], rows[(k, 1)], rows[(k, 2)]
    print(f"| {names[k]} | {wc:.0f} | {one:.0f} | {two:.0f} | {wc / one:.2f}x | {wc / two:.2f}x "
          f"| {rows[(k, 3)]:.0f} | {rows[(k, 4)]:.0f} |")
PY
