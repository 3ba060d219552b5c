#!/usr/bin/env bash
# bench/killed.sh [BUILD_DIR] [MODE] [N] [ROUNDS]: what a SIGKILL of
# orvik-run leaves its programs. ROUNDS times (10), N programs (10) that
# call main without end (a copy of examples/loop) run under
# `orvik-run --probes=MODE` (trap or inline; default trap); once every one
# is traced, orvik-run is killed with SIGKILL, and each program's end is
# counted: its exit status, 128+N for a death by signal N (133: SIGTRAP,
# 139: SIGSEGV). The README's figures come from it.
#
# Run by hand as root; not part of the tests.
set -uo pipefail

build=${1:-build}
mode=${2:-trap}
n=${3:-10}
rounds=${4:-10}
run=$build/tools/orvik-run/orvik-run
[ -x "$run" ] || { echo "killed.sh: $run is missing: build orvik-run first" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prog=$tmp/killedloop # a name of its own: the programs are found by it
cp "$build/examples/loop" "$prog"
"$build/tools/orvik-build" "$prog" -o "$tmp/loop.so" > /dev/null || exit 1
: > "$tmp/all"
for r in $(seq "$rounds"); do
    d=$tmp/$r
    mkdir "$d"
    "$run" --probes="$mode" -m "$tmp/loop.so" -o /dev/null \
        -c "for i in \$(seq $n); do ( $prog 300000000; echo \$? >> $d/status ) & done; wait; : > $d/done" \
        2> "$d/err" &
    orvik=$!
    traced=0
    for _ in $(seq 1200); do
        traced=0
        for p in $(pgrep -x killedloop); do
            grep -q "TracerPid:[[:space:]]*[1-9]" "/proc/$p/status" 2> /dev/null && traced=$((traced + 1))
        done
        [ "$traced" -ge "$n" ] && break
        sleep 0.1
    done
    sleep 0.5 # every one in its loop of hits
    kill -KILL "$orvik"
    wait "$orvik" 2> /dev/null
    for _ in $(seq 120); do [ -f "$d/done" ] && break; sleep 1; done
    echo "round $r: $traced of $n traced when killed; ends:" $(sort "$d/status" | uniq -c)
    cat "$d/status" >> "$tmp/all"
done
echo "all $((n * rounds)) (count, status):" $(sort "$tmp/all" | uniq -c)
