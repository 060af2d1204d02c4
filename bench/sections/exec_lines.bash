# Sourced by the exec sections: the 1 GiB file of text lines they count (generated once per
# bench/run into DATA_DIR, then warmed into the page cache), its line count, and the timing helpers.
# Not a section itself (bench/run runs only *.sh).
tool="$BUILD_DIR/tools/tavrik"
# The machine and its load as the section starts, for the line beside its table.
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
machine="Machine: $cpu, $(nproc) cores; load average when the section started: \
$(cut -d' ' -f1-3 /proc/loadavg) (the machine is shared with other work)."
file="$DATA_DIR/exec-lines-1g.txt"

if [ ! -f "$file" ]; then
    echo "generating $file" >&2
    # 1 MiB of varied records, repeated 1024 times.
    /usr/bin/python3 - "$DATA_DIR/exec-block" <<'PY'
import random, sys
rng = random.Random(60)
out, size = [], 0
while size < (1 << 20):
    line = "%d,%s,%.4f\n" % (rng.getrandbits(40), "x" * rng.randint(0, 120), rng.random())
    out.append(line)
    size += len(line)
data = "".join(out).encode()[: 1 << 20]
data = data[: data.rindex(b"\n") + 1]
data += b"p" * ((1 << 20) - len(data) - 1) + b"\n"
open(sys.argv[1], "wb").write(data)
PY
    for _ in $(seq 1024); do cat "$DATA_DIR/exec-block"; done >"$file"
    rm -f "$DATA_DIR/exec-block"
fi
cat "$file" >/dev/null # warm the page cache for both

expected=$(wc -l <"$file")
sum() { awk '{ s += $1 } END { print s }'; }

# Runs "$@" and prints "<seconds> <total lines>"; with stream_input set, "$@" reads the file on
# its standard input through a pipe.
timed() {
    local t0 t1 lines
    t0=$(date +%s.%N)
    if [ -n "${stream_input:-}" ]; then
        lines=$(cat "$file" | "$@" | sum)
    else
        lines=$("$@" | sum)
    fi
    t1=$(date +%s.%N)
    echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') $lines"
}

# Whether time a beats the best so far, b (empty before the first run).
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b == "" || a < b) }'; }
