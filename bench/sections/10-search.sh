#!/usr/bin/env bash
# Byte and pattern search against glibc memchr/memmem, the pattern search's worst cases, and the
# Rust memchr crate's memmem::Finder on the same text and needles (when cargo is present).
set -euo pipefail
peer="$DATA_DIR/search-peer.txt"
if ! command -v cargo >/dev/null 2>&1; then
    echo "cargo not found: the Rust memchr peer is skipped" >&2
    echo "skipped: cargo not found" >"$peer"
elif ! compgen -G "/usr/share/cargo/registry/memchr-2.*" >/dev/null; then
    echo "librust-memchr-dev not installed: the Rust memchr peer is skipped" >&2
    echo "skipped: librust-memchr-dev not installed" >"$peer"
else
    # Offline, from Debian's librust-memchr-dev: cargo reads bench/peer-memmem/.cargo/config.toml
    # only when run from that folder.
    (cd "$REPO_DIR/bench/peer-memmem" &&
        cargo build --release --quiet --target-dir "$BUILD_DIR/peer-memmem") >&2
    "$BUILD_DIR/bench/bench_search" --write_text="$DATA_DIR/search-text.bin" \
        >"$DATA_DIR/search-needles.txt"
    BENCH_REPETITIONS="${BENCH_REPETITIONS:-5}" "$BUILD_DIR/peer-memmem/release/peer-memmem" \
        "$DATA_DIR/search-text.bin" 262144 67108864 1073741824 \
        <"$DATA_DIR/search-needles.txt" >"$peer"
    rm -f "$DATA_DIR/search-text.bin"
fi
"$BUILD_DIR/bench/bench_search" --benchmark_repetitions="${BENCH_REPETITIONS:-5}" \
    --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 \
    --benchmark_out="$DATA_DIR/search.json" --benchmark_out_format=json >&2
/usr/bin/python3 "$REPO_DIR/bench/report.py" search "$DATA_DIR/search.json" "$peer"
