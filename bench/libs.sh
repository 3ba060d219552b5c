#!/usr/bin/env bash
# bench/libs.sh [BUILD_DIR] [N]: what tracing a library function costs a
# system-call-heavy program: examples/sysloop (N one-byte reads of
# /dev/zero, each written to /dev/null: 2N system calls, as dd bs=1 makes)
# untraced, traced for main alone, and traced for main and
# malloc@libc.so.6 with the module's mapping reports taken at the loader's
# rendezvous (the default) and with a stop at every system call
# (ORVIK_SYSCALL_STOPS=1), each way of placing probes. Times are
# hyperfine means of 5 runs (the module is built before, once).
#
# Needs hyperfine. Run by hand; not part of the tests.
set -euo pipefail

build=${1:-build}
n=${2:-200000}
run=$build/tools/orvik-run/orvik-run
prog=$(realpath "$build/examples/sysloop")
[ -x "$run" ] || { echo "libs.sh: $run is missing: build orvik-run first" >&2; exit 1; }
[ -x "$prog" ] || { echo "libs.sh: $prog is missing: build the examples first" >&2; exit 1; }
command -v hyperfine > /dev/null || { echo "libs.sh: hyperfine is not installed" >&2; exit 1; }
# Build (or take from the cache) the two modules first.
"$run" -f main -- "$prog" 1 > /dev/null
"$run" -f main -f malloc@libc.so.6 -- "$prog" 1 > /dev/null

bench() {
    hyperfine -N --warmup 1 --runs 5 --export-json /tmp/orvik-libs-bench.json "$@" > /dev/null
    python3 -c 'import json,sys; [print("%-60s %8.3f s" % (r["command"][-60:], r["mean"])) for r in json.load(open(sys.argv[1]))["results"]]' /tmp/orvik-libs-bench.json
}
bench "$prog $n" \
    "$run -f main -- $prog $n" \
    "$run -f main -f malloc@libc.so.6 -- $prog $n" \
    "$run --probes=trap -f main -f malloc@libc.so.6 -- $prog $n"
echo "with a stop at every system call (ORVIK_SYSCALL_STOPS=1):"
ORVIK_SYSCALL_STOPS=1 bench "$run -f main -f malloc@libc.so.6 -- $prog $n"
