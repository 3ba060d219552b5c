#!/usr/bin/env bash
# bench/startup.sh [BUILD_DIR] [N]: what orvik-run costs before the first
# line and per process of the traced program.
#
#  first line   the time from orvik-run's start to the first trace line on
#               its output (examples/tick: main's entry comes at once, then
#               the program sleeps, so nothing but delivery delays the
#               line), median of 15 runs, with a cached module; against it,
#               the whole untraced run of `tick 0` (an exec and an exit) in
#               the same script.
#  per process  a shell loop that runs PROG N times, traced with -t PROG
#               against untraced: (t(N) - t(0)) / N, hyperfine means of 5
#               runs, for examples/hello with main only and for a 32-bit
#               gawk with every function (-f '*'; $ORVIK_GAWK, default the
#               one bench/real_programs.sh builds; skipped when missing),
#               inline and trap.
#
# PARTS=first or PARTS=process runs one part only.
# Needs hyperfine and python3. Run by hand; not part of the tests.
set -euo pipefail

build=${1:-build}
n=${2:-50}
run=$(realpath "$build/tools/orvik-run/orvik-run")
tick=$(realpath "$build/examples/tick")
hello=$(realpath "$build/examples/hello")
gawk=${ORVIK_GAWK:-/tmp/orvik-real/build/gawk/gawk}
[ -x "$run" ] || { echo "startup.sh: $run is missing: build orvik-run first" >&2; exit 1; }
command -v hyperfine > /dev/null || { echo "startup.sh: hyperfine is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

parts=${PARTS:-all}
if [ "$parts" != process ]; then
echo "== time to the first trace line ($(nproc) CPUs, $(uname -r))"
python3 - "$run" "$tick" <<'EOF'
import statistics, subprocess, sys, time
run, tick = sys.argv[1:3]

def first_line(cmd):
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdout.readline()
    t1 = time.monotonic()
    p.kill()
    p.wait()
    return t1 - t0

def whole(cmd):
    t0 = time.monotonic()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - t0

for way in ("inline", "trap"):
    cmd = [run, "--probes=" + way, "-t", tick, "-f", "main", "--", tick, "5"]
    first_line(cmd)  # the module is built and cached here
    ts = [first_line(cmd) for _ in range(15)]
    ref = statistics.median(whole([tick, "0"]) for _ in range(15))
    med = statistics.median(ts)
    print("%-8s first line after %6.1f ms (min %.1f, max %.1f); untraced exec+exit %.1f ms;"
          " ratio %.1f" % (way, med * 1e3, min(ts) * 1e3, max(ts) * 1e3, ref * 1e3, med / ref))
EOF
fi
[ "$parts" = first ] && exit 0

mean() {
    hyperfine -N --warmup 1 --runs 5 --export-json "$tmp/h.json" "$1" > /dev/null 2>&1 ||
        { echo "nan"; return; }
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' \
        "$tmp/h.json"
}

# per_process NAME N PROG CMD-PREFIX ARGS: ms per process of PROG.
per_process() {
    local name=$1 count=$2 prog=$3 prefix=$4 args=$5
    local loop0="for i in \$(seq 0); do $prog $args > /dev/null; done"
    local loopn="for i in \$(seq $count); do $prog $args > /dev/null; done"
    local u0 un t0 tn
    u0=$(mean "/bin/sh -c '$loop0'")
    un=$(mean "/bin/sh -c '$loopn'")
    t0=$(mean "$prefix -c '$loop0'")
    tn=$(mean "$prefix -c '$loopn'")
    python3 -c "import sys
u0,un,t0,tn,n=map(float,sys.argv[1:6])
u=(un-u0)/n; t=(tn-t0)/n
print('%-26s %8.3f ms/process traced, %7.3f untraced: %8.3f ms more (ratio %.2f)' % (sys.argv[6], t*1e3, u*1e3, (t-u)*1e3, t/u))" \
        "$u0" "$un" "$t0" "$tn" "$count" "$name"
}

echo "== per process ($n processes of each program)"
for way in inline trap; do
    per_process "hello main $way" "$n" "$hello" \
        "$run --probes=$way -o /dev/null -t $hello -f main" ""
done
if [ -x "$gawk" ]; then
    ng=${N_GAWK:-10}
    for way in inline trap; do
        per_process "gawk -f '*' $way (N=$ng)" "$ng" "$gawk" \
            "$run --probes=$way -o /dev/null -t $gawk -f '*'" "-f /dev/null"
    done
else
    echo "gawk: $gawk is missing (bench/real_programs.sh builds it), skipped"
fi
