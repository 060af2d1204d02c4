#!/usr/bin/python3
"""Turns Google Benchmark JSON output into the Markdown tables of bench/RESULTS.md.

Usage: report.py search FILE.json PEER.txt | report.py scan FILE.json RSS.txt
Every figure is the median over the repetitions of one run; ratios divide two medians of the
same run.
"""
import json
import re
import statistics
import sys


def load(path):
    with open(path) as f:
        doc = json.load(f)
    runs, counters, errors = {}, {}, {}
    for b in doc["benchmarks"]:
        name = re.sub(r"/iterations:\d+", "", b.get("run_name", b["name"]).replace("/real_time", ""))
        if b.get("run_type") == "aggregate":
            continue
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
            continue
        runs.setdefault(name, []).append(b.get("bytes_per_second", 0.0))
        for key in ("chunks", "faults_per_chunk", "reads_per_cut", "vs_memchr",
                    "pattern_bytes_per_second"):
            if key in b:
                counters.setdefault(name, {}).setdefault(key, []).append(b[key])
    med = {k: statistics.median(v) for k, v in runs.items()}
    cnt = {k: {c: statistics.median(v) for c, v in d.items()} for k, d in counters.items()}
    return med, cnt, errors


def gbs(x):
    return "n/a" if x is None else f"{x / 1e9:.2f}"


def ratio(a, b):
    return "n/a" if a is None or b is None or b == 0 else f"{a / b:.2f}x"


def verdict(r, goal):
    if r is None:
        return "n/a"
    return "met" if r >= goal else f"missed by {(goal - r) / goal * 100:.0f}%"


def size_name(n):
    n = int(n)
    for unit, div in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= div:
            return f"{n // div} {unit}"
    return f"{n} B"


def load_peer(path):
    """The Rust peer's "name bytes-per-second" lines, or the reason it was skipped."""
    rates, note = {}, None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and parts[0].startswith("peer/"):
                rates[parts[0]] = float(parts[1])
            elif line.strip():
                note = line.strip()
    return rates, note


def search(path, peer_path):
    med, cnt, errors = load(path)
    peer, peer_note = load_peer(peer_path)
    print("## Byte and pattern search\n")
    print("GB/s = 10^9 bytes per second of haystack, median of the repetitions (CPU time). Both")
    print("sides are called through a function pointer on the same buffer in the same process.\n")
    print("### Byte search, needle absent, vs glibc `memchr`\n")
    print("| size | glibc memchr | tavrik (dispatched) | ratio | goal | word kernel | word / glibc | goal | sse2 | avx2 | avx512 |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    goals = {"64": 1.0, "4096": 1.15, "262144": 1.15, "67108864": 0.95, "1073741824": 0.95}
    for n, goal in goals.items():
        g = med.get(f"byte/glibc/{n}")
        t = med.get(f"byte/tavrik/{n}")
        w = med.get(f"byte/word/{n}")
        wgoal = 0.5 if int(n) >= 64 << 20 else None
        r = t / g if t and g else None
        wr = w / g if w and g else None
        print(f"| {size_name(n)} | {gbs(g)} | {gbs(t)} | {ratio(t, g)} | >= {goal} ({verdict(r, goal)}) "
              f"| {gbs(w)} | {ratio(w, g)} | {'>= 0.5 (' + verdict(wr, 0.5) + ')' if wgoal else '-'} "
              f"| {gbs(med.get(f'byte/sse2/{n}'))} | {gbs(med.get(f'byte/avx2/{n}'))} "
              f"| {gbs(med.get(f'byte/avx512/{n}'))} |")
    print("\n### Pattern search on generated text, needle absent, vs glibc `memmem`\n")
    print("Text: printable ASCII with a newline every 40 to 120 bytes. `word8` is an 8-byte word,")
    print("`needle64` a 64-byte random printable string.\n")
    print("| needle | size | glibc memmem | tavrik | ratio | goal |")
    print("|---|---|---|---|---|---|")
    goals = {"nn": 30, "rn": 30, "word8": 6, "needle64": 3}
    labels = {"nn": "`\\n\\n`", "rn": "`\\r\\n`", "word8": "8-byte word", "needle64": "64-byte needle"}
    for needle, goal in goals.items():
        for n in ("262144", "67108864"):
            g = med.get(f"pattern/glibc/{needle}/{n}")
            t = med.get(f"pattern/tavrik/{needle}/{n}")
            r = t / g if t and g else None
            print(f"| {labels[needle]} | {size_name(n)} | {gbs(g)} | {gbs(t)} | {ratio(t, g)} "
                  f"| >= {goal}x ({verdict(r, goal)}) |")
    print("\n### Pattern search at memory speed: vs `memchr` over the same bytes, and vs Rust `memchr`\n")
    print("The same text; `memchr` looks for a byte the text lacks, so it reads every byte once, as the")
    print("pattern search must. Each ratio is the median over pairs of back-to-back passes (memchr, then")
    print("the search, alternating which goes first; thread CPU time), which a busy machine disturbs far")
    print("less than two medians measured apart. The Rust peer (`bench/peer-memmem`: the `memchr` crate's")
    print("`memmem::Finder`, from Debian's librust-memchr-dev) measures its own such pairs with the")
    print("crate's `memchr`, on the same bytes (written by `bench_search --write_text`) and needles, in its")
    print("own process in the same run. \"vs Finder\" divides the two ratios to `memchr` (each side against")
    print("its own memchr pass); \"GB/s ratio\" divides the two speeds as measured, in two processes at")
    print("different moments.")
    if peer_note and not peer:
        print(f"Rust peer: {peer_note}.")
    print("Goals at 64 MiB and 1 GiB: >= 0.9x of `memchr`, >= 1.0x of the Rust `Finder`.\n")
    print("| needle | size | tavrik GB/s | vs memchr | goal | Rust Finder GB/s | Finder vs its memchr | vs Finder | goal | GB/s ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for needle in ("rn", "nn", "word8", "needle64"):
        for n in ("67108864", "1073741824"):
            c = cnt.get(f"paired/{needle}/{n}", {})
            t, r = c.get("pattern_bytes_per_second"), c.get("vs_memchr")
            rf = peer.get(f"peer/finder/{needle}/{n}")
            rr = peer.get(f"peer/finder_vs_memchr/{needle}/{n}")
            vs = r / rr if r and rr else None
            print(f"| {labels[needle]} | {size_name(n)} | {gbs(t)} | {'n/a' if r is None else f'{r:.2f}x'} "
                  f"| >= 0.9x ({verdict(r, 0.9)}) | {gbs(rf)} | {'n/a' if rr is None else f'{rr:.2f}x'} "
                  f"| {'n/a' if vs is None else f'{vs:.2f}x'} | >= 1.0x ({verdict(vs, 1.0)}) | {ratio(t, rf)} |")
    print("\n### Pattern search worst cases, 64 MiB haystack (GB/s)\n")
    print("`a_last`: a^N, needle a^(m-1) b. `a_mid`: a^N, needle a^k b a^k. `rare_mid`: the same")
    print("built from the byte the frequency table ranks rarest (0xFE) and the next rarest.")
    print("`ab_period`: (ab)^N, needle (ab)^k b (for even m: (ab)^k b b). Goal: every case")
    print(">= 0.5 GB/s, and m = 4096 at least half as fast as m = 32.\n")
    cases = ["a_last", "a_mid", "rare_mid", "ab_period"]
    print("| m | " + " | ".join(cases) + " |")
    print("|---|" + "---|" * len(cases))
    ms = [2, 8, 32, 33, 64, 256, 257, 1024, 4096]
    lowest = None
    for m in ms:
        row = []
        for c in cases:
            v = med.get(f"worst/{c}/{m}")
            if v is not None:
                lowest = v if lowest is None else min(lowest, v)
            row.append(gbs(v) if v is not None else errors.get(f"worst/{c}/{m}", "n/a"))
        print(f"| {m} | " + " | ".join(row) + " |")
    row = []
    for c in cases:
        a, b = med.get(f"worst/{c}/4096"), med.get(f"worst/{c}/32")
        r = a / b if a and b else None
        row.append(f"{ratio(a, b)} ({verdict(r, 0.5)})")
    print("| 4096 vs 32 | " + " | ".join(row) + " |")
    if lowest is not None:
        print(f"\nSlowest case: {gbs(lowest)} GB/s ({verdict(lowest / 1e9, 0.5)} for >= 0.5 GB/s).")
    print("\n### Notes on the pattern search at memory speed\n")
    print("- Why it was slower than `memchr` out of cache (0.59-0.70x): the dispatched AVX-512 kernel")
    print("  compared 64-byte vectors loaded at p + i and p + i + gap, both unaligned, so every load")
    print("  straddled two cache lines. In cache the core absorbs that; streaming from L3 or memory it")
    print("  does not. Measured in isolation on this CPU at 1 GiB: that loop ran at about 0.75x of")
    print("  `memchr`, the same loop with 32-byte loads at 0.92-1.0x, and the byte search's aligned")
    print("  64-byte loads at 1.0x. There was no second pass: the p + i + gap loads hit the lines the")
    print("  scan streams through anyway.")
    print("- Changes: the AVX-512 kernel's pair search uses 32-byte vectors (with masked loads for short")
    print("  slices); the loads of the first filter byte are aligned after the first vector; the vector")
    print("  holding a candidate is picked without a branch. All kernels are one generic body, so SSE2")
    print("  and AVX2 got the same loop.")
    print("- What is left: two loads per 32 bytes instead of one, and on random printable text the two")
    print("  filter bytes of the 8- and 64-byte needles meet about once per 9 KB, each time costing a")
    print("  mispredicted branch, a compare and a restart of the kernel, the likely cause of the few")
    print("  percent between those needles and `\\r\\n`/`\\n\\n`. The Rust `Finder` pays the same costs.")
    print("- Tried and dropped (same paired measurement): 8 vectors per step instead of 4 (within noise),")
    print("  software prefetch 1 KiB ahead (slower, 0.84x), a single aligned stream with the second")
    print("  byte's mask shifted by the gap (0.90x, slower than two loads), compares into mask registers")
    print("  for the 32-byte AVX-512 pair search (a few percent slower than vector compares here).")
    print("  Not tried: checking candidates inside the kernel loop instead of returning to the caller,")
    print("  which would remove the restart per candidate.")
    print("- The machine is shared: its load average was 6-9 on 2 cores during this run, so a single")
    print("  figure can move by 20%; the paired ratios moved by about +-5% between runs.")


def scan(path, rss_path, file_bytes):
    med, cnt, errors = load(path)
    print("## End to end over a file of 80-byte records\n")
    print(f"File: {size_name(file_bytes)} of 80-byte records, in the page cache. Wall time, median of")
    print("the repetitions; each tavrik row opens the file, scans and frees the handle. `wc -l` runs")
    print("as a child process on the same file in the same run.\n")
    print("| operation | GB/s | compared with | ratio | goal | chunks | minor faults per chunk | reads per cut |")
    print("|---|---|---|---|---|---|---|---|")
    rows = [
        ("read the file once (read(2), 1 MiB buffer)", "e2e/read_once", None, None),
        ("`wc -l`", "e2e/wc_l", None, None),
        ("`tavrik_scan_chunks`, 64 MiB target", "e2e/chunks_64MiB", "e2e/read_once", None),
        ("`tavrik_scan_chunks`, target 0 (every record)", "e2e/chunks_every_record", "e2e/wc_l", 0.8),
        ("`tavrik_partition_records`, 1024 partitions", "e2e/partition_1024", "e2e/read_once", None),
        ("`tavrik_plan_partition_ranges`, 1024, mmap", "e2e/plan_mmap", "e2e/read_once", None),
        ("`tavrik_plan_partition_ranges`, 1024, windowed (1 MiB)", "e2e/plan_windowed", "e2e/read_once", None),
        ("`tavrik_plan_partition_ranges`, 1024, pread", "e2e/plan_pread", "e2e/read_once", None),
    ]
    for label, key, peer, goal in rows:
        if key in errors:
            print(f"| {label} | skipped: {errors[key]} | | | | | | |")
            continue
        v = med.get(key)
        p = med.get(peer) if peer else None
        c = cnt.get(key, {})
        r = v / p if v and p else None
        goal_text = f">= {goal}x ({verdict(r, goal)})" if goal else "-"
        peer_text = {"e2e/read_once": "read once", "e2e/wc_l": "`wc -l`"}.get(peer, "-")
        chunks = f"{c['chunks']:.0f}" if "chunks" in c else "-"
        faults = f"{c['faults_per_chunk']:.3f}" if "faults_per_chunk" in c else "-"
        reads = f"{c['reads_per_cut']:.2f}" if "reads_per_cut" in c else "-"
        print(f"| {label} | {gbs(v)} | {peer_text} | {ratio(v, p) if peer else '-'} | {goal_text} "
              f"| {chunks} | {faults} | {reads} |")
    print("\n### Page advice for whole-file scans\n")
    print("The mapping prepared three ways before the same every-record chunking (internal API):\n")
    print("| advice | GB/s | vs none |")
    print("|---|---|---|")
    base = med.get("advice/every_record/none")
    for a in ("none", "willneed", "populate"):
        v = med.get(f"advice/every_record/{a}")
        print(f"| {a} | {gbs(v)} | {ratio(v, base)} |")
    print("\n### Peak resident memory\n")
    print("Each operation runs once in a fresh process. Peak includes the file pages the scan")
    print("touched (they are mapped); the anonymous memory is the table and the library's buffers.\n")
    print("| operation | chunks | peak RSS (MiB) | anonymous, table alive (MiB) | anonymous bytes per chunk |")
    print("|---|---|---|---|---|")
    with open(rss_path) as f:
        for line in f:
            parts = line.split()
            if not parts or "=" not in line:
                print(f"| {line.strip()} | | | | |")
                continue
            kv = dict(p.split("=") for p in parts[1:])
            chunks = int(kv["chunks"])
            anon = int(kv["anon_with_table_kib"]) - int(kv["anon_before_kib"])
            per = anon * 1024 / chunks if chunks else 0
            print(f"| {parts[0]} | {chunks} | {int(kv['peak_kib']) / 1024:.1f} | {anon / 1024:.1f} | {per:.1f} |")


if __name__ == "__main__":
    if sys.argv[1] == "search":
        search(sys.argv[2], sys.argv[3])
    else:
        scan(sys.argv[2], sys.argv[3], int(sys.argv[4]))
