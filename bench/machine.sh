#!/usr/bin/env bash
# bench/machine.sh [BUILD_DIR] [N]: what orvik-run -a costs the machine's
# execs. A shell runs a program N times, one after another, with and
# without `orvik-run -a` tracing a copy of examples/pulse: /bin/true (an
# exec of another program: nothing of ours but the kernel's permission
# check of an unmarked file) and the traced copy itself (held at its
# check, seized, stopped at its exec for its probes, let go at its exit).
# Figures are per exec (hyperfine means of 5 runs); ratios are against the
# same loop without orvik-run, in the same run.
#
# Needs hyperfine. Run by hand as root; not part of the tests.
set -euo pipefail

build=${1:-build}
n=${2:-200}
run=$build/tools/orvik-run/orvik-run
gen=$build/tools/orvik-build
[ -x "$run" ] || { echo "machine.sh: $run is missing: build orvik-run first" >&2; exit 1; }
command -v hyperfine > /dev/null || { echo "machine.sh: hyperfine is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
orvik=
cleanup() {
    [ -n "$orvik" ] && kill -INT "$orvik" 2> /dev/null && wait "$orvik" 2> /dev/null
    kill "${sentinel:-}" 2> /dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
cp "$build/examples/pulse" "$tmp/pulse"
"$gen" "$tmp/pulse" -o "$tmp/pulse.so"

# per_exec CMD: microseconds per exec of CMD run N times by one shell.
per_exec() {
    hyperfine -N --warmup 1 --runs 5 --export-json "$tmp/h.json" \
        "/bin/sh -c 'i=0; while [ \$i -lt $n ]; do $1; i=\$((i+1)); done'" > /dev/null 2>&1 ||
        { echo nan; return; }
    python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["results"][0]["mean"] / int(sys.argv[2]) * 1e6))' \
        "$tmp/h.json" "$n"
}

echo "$n execs one after another; $(nproc) CPUs, $(uname -r), $(ls /proc | grep -c '^[0-9]') processes"
other0=$(per_exec /bin/true)
target0=$(per_exec "$tmp/pulse")

# The session is under way once the running pulse's calls show up.
"$tmp/pulse" 0 20000 > /dev/null &
sentinel=$!
"$run" -a -m "$tmp/pulse.so" -o "$tmp/trace" 2> "$tmp/err" &
orvik=$!
for _ in $(seq 300); do
    grep -q "($sentinel)" "$tmp/trace" 2> /dev/null && break
    sleep 0.1
done
other1=$(per_exec /bin/true)
target1=$(per_exec "$tmp/pulse")
kill -INT "$orvik"
wait "$orvik" || true
orvik=
traced=$(grep -c "^USER, .*pulse" "$tmp/trace" || true)

ratio() { python3 -c "import sys; a,b=map(float,sys.argv[1:]); print('%.2f' % (a/b))" "$1" "$2"; }
printf '%-40s %8s us   %8s us   %6s\n' "exec of" "untraced" "with -a" "ratio"
printf '%-40s %8s      %8s      %6s\n' "/bin/true (another program)" "$other0" "$other1" "$(ratio "$other1" "$other0")"
printf '%-40s %8s      %8s      %6s\n' "the traced program (returns at once)" "$target0" "$target1" "$(ratio "$target1" "$target0")"
echo "($traced calls traced in all)"
