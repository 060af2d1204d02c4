#!/bin/sh
# Fails when the shared library exports any defined dynamic symbol other than tavrik_*.
set -eu
lib="$1"
bad=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v '^tavrik_' || true)
if [ -n "$bad" ]; then
    echo "unexpected exported symbols in $lib:" >&2
    echo "$bad" >&2
    exit 1
fi
count=$(nm -D --defined-only "$lib" | grep -c ' T tavrik_')
echo "exports: $count tavrik_* functions, nothing else"
