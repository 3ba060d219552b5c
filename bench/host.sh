#!/usr/bin/env bash
# bench/host.sh [BUILD_DIR] [N]: what one traced call of main costs on
# examples/recurse.c (main calls itself N times: N+1 entries and N+1
# returns) and on examples/loop.c (main calls main M times in a loop, one
# level deep), for orvik-run with inline probes (the default: no stop per
# hit; on the loop also with --timeline and --folded) and with breakpoints (--probes=trap, unpinned and --pin), ltrace -x
# main and bpftrace (uprobe + uretprobe, a printf line per hit), against
# the untraced program. Each figure is (t(N) - t(0)) / (N+1), so start-up
# costs cancel; times are hyperfine means of 5 runs.
#
# Needs hyperfine; ltrace and bpftrace are used when installed (bpftrace
# also needs kernel uprobes). Run by hand as root; not part of the tests.
set -euo pipefail

build=${1:-build}
n=${2:-1000}
# ltrace gives up past ~64 nested calls: it gets its own, small depth (at
# which orvik-run's few milliseconds drown in start-up noise, so orvik-run
# is compared at N; its deeper indentation only makes it dearer).
n_ltrace=${N_LTRACE:-60}
# bpftrace starts in ~0.6 s give or take tens of ms: it needs many calls to
# be seen at all (it prints no indentation, so depth costs it nothing).
n_bpf=${N_BPF:-20000}
# Inline probes cost too little for N=1000 to show above start-up noise.
n_inline=${N_INLINE:-100000}
# The loop: a million calls, as many as bpftrace needs to be seen.
n_loop=${N_LOOP:-1000000}

run=$build/tools/orvik-run/orvik-run
prog=$(realpath "$build/examples/recurse")
loop=$(realpath "$build/examples/loop")
gen=$build/tools/orvik-build
mod=$build/bench-host/orvik_recurse.so
loop_mod=$build/bench-host/orvik_loop.so
[ -x "$run" ] || { echo "host.sh: $run is missing: build orvik-run first" >&2; exit 1; }
[ -x "$prog" ] || { echo "host.sh: $prog is missing: build the examples first" >&2; exit 1; }
command -v hyperfine > /dev/null || { echo "host.sh: hyperfine is not installed" >&2; exit 1; }
mkdir -p "$(dirname "$mod")"
"$gen" "$prog" -o "$mod"
"$gen" "$loop" -o "$loop_mod"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# mean CMD: hyperfine's mean wall time in seconds.
mean() {
    hyperfine -N --warmup 1 --runs 5 --export-json "$tmp/h.json" "$1" > /dev/null 2>&1 ||
        { echo "nan"; return; }
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' \
        "$tmp/h.json"
}

# per_call NAME DEPTH CMD-WITH-@N@: prints and records microseconds per call.
declare -A us
per_call() {
    local name=$1 depth=$2 cmd=$3
    local t0 t1
    t0=$(mean "${cmd//@N@/0}")
    t1=$(mean "${cmd//@N@/$depth}")
    us[$name]=$(python3 -c "import sys; a,b,d=map(float,sys.argv[1:]); print('%.2f' % ((b-a)/(d+1)*1e6))" \
        "$t0" "$t1" "$depth")
    printf '%-34s %10s us/call  (%s calls: %.4f s, none: %.4f s)\n' "$name" "${us[$name]}" \
        "$((depth + 1))" "$t1" "$t0"
}

echo "recurse with N=$n nested calls of main (inline: N=$n_inline, ltrace: N=$n_ltrace," \
    "bpftrace: N=$n_bpf);" \
    "loop with $n_loop calls of main; $(nproc) CPUs, $(uname -r)"
per_call "untraced" "$n" "$prog @N@"
per_call "orvik-run inline" "$n_inline" "$run -m $mod -o /dev/null -- $prog @N@"
per_call "orvik-run trap" "$n" "$run --probes=trap -m $mod -o /dev/null -- $prog @N@"
per_call "orvik-run trap --pin" "$n" "$run --probes=trap --pin -m $mod -o /dev/null -- $prog @N@"
per_call "untraced loop" "$n_loop" "$loop @N@"
per_call "orvik-run inline loop --timeline" "$n_loop" \
    "$run -m $loop_mod -o /dev/null --timeline=$tmp/loop.json -- $loop @N@"
per_call "orvik-run inline loop --folded" "$n_loop" \
    "$run -m $loop_mod -o /dev/null --folded=$tmp/loop.folded -- $loop @N@"
per_call "orvik-run inline loop" "$n_loop" "$run -m $loop_mod -o $tmp/loop.trace -- $loop @N@"
lines=$(wc -l < "$tmp/loop.trace")
echo "  (the loop's last trace: $lines lines of $((2 * n_loop + 3)) expected)"
if command -v ltrace > /dev/null; then
    per_call "ltrace -f -L -x main" "$n_ltrace" "ltrace -f -L -x main -o /dev/null $prog @N@"
else
    echo "ltrace: not installed, skipped"
fi
bt='uprobe:'$prog':main { printf("%d main\n", tid); } uretprobe:'$prog':main { printf("%d return=%x\n", tid, retval); }'
if ! command -v bpftrace > /dev/null; then
    echo "bpftrace: not installed, skipped"
elif ! timeout 60 bpftrace -e "$bt" -c "$prog 1" -o "$tmp/bt.out" > /dev/null 2>&1 ||
    ! grep -q main "$tmp/bt.out"; then
    echo "bpftrace: kernel uprobes are not available here, skipped"
else
    # Kernel uretprobes keep 64 nested returns per thread: deeper ones
    # are dropped, so part of bpftrace's returns are not traced at all.
    cat > "$tmp/bt.sh" << EOF
#!/bin/sh
exec bpftrace -e '$bt' -c "$prog \$1" -o /dev/null
EOF
    chmod +x "$tmp/bt.sh"
    per_call "bpftrace uprobe+uretprobe printf" "$n_bpf" "$tmp/bt.sh @N@"
    btl=${bt//$prog/$loop}
    printf '#!/bin/sh\nexec bpftrace -e %q -c "%s $1" -o /dev/null\n' "$btl" "$loop" > "$tmp/btl.sh"
    chmod +x "$tmp/btl.sh"
    per_call "bpftrace loop" "$n_loop" "$tmp/btl.sh @N@"
fi

# The floor of this tracer: the host world with an engine of its own whose
# probe handlers do nothing (no module, no output), on the same program.
src=$(cd "$(dirname "$0")/.." && pwd)
cat > "$tmp/floor.cpp" << 'END'
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/world.h"
#include "kernel/rcupdate.h"
#include "kernel/sched.h"
#include "kernel/uprobes.h"
#include "kernel/utrace.h"

using namespace kernel;
static uprobe entry;
static uretprobe ret;
static void on_entry(uprobe *, pt_regs *) {}
static void on_return(uretprobe_instance *, pt_regs *) {}
static u32 exec_stop(u32, utrace_engine *, const linux_binfmt *, const linux_binprm *, pt_regs *) {
    return UTRACE_STOP;
}
static u32 quiesce(u32, utrace_engine *, unsigned long) {
    if (!entry.pid) {
        entry.pid = ret.u.pid = current()->tgid;
        register_uprobe(&entry);
        register_uretprobe(&ret);
    }
    return UTRACE_RESUME;
}
int main(int argc, char **argv) {
    // floor MAIN_ADDR PROG ARGS...
    if (argc < 3)
        return 2;
    entry.vaddr = ret.u.vaddr = std::strtoul(argv[1], nullptr, 16);
    entry.handler = on_entry;
    ret.handler = on_return;
    static utrace_engine_ops ops{};
    ops.report_exec = exec_stop;
    ops.report_quiesce = quiesce;
    host::Config cfg;
    cfg.inline_probes = std::getenv("FLOOR_TRAP") == nullptr;
    host::World w(cfg);
    std::string why;
    pid_t pid = w.spawn(std::vector<std::string>(argv + 2, argv + argc), &why);
    if (pid < 0)
        return 1;
    rcu_read_lock();
    task_struct *t = find_task_by_vpid(pid);
    rcu_read_unlock();
    utrace_engine *e = utrace_attach_task(t, UTRACE_ATTACH_CREATE, &ops, nullptr);
    utrace_set_events(t, e, UTRACE_EVENT(EXEC) | UTRACE_EVENT(QUIESCE));
    utrace_engine_put(e);
    w.release();
    int st = 0;
    w.wait_root(&st, -1);
    unregister_uretprobe(&ret);
    unregister_uprobe(&entry);
    return 0;
}
END
floor=$tmp/floor
libs=$(realpath "$build/platform")
if c++ -std=c++20 -O2 -I"$src/platform/include" -I"$src/platform" "$tmp/floor.cpp" -o "$floor" \
    -L"$libs/host" -L"$libs" -lorvik_host -lorvik_kernel -Wl,-rpath,"$libs/host:$libs" \
    2> "$tmp/cc.log"; then
    main_addr=$(nm "$prog" | awk '$3 == "main" { print $1 }')
    per_call "host world inline, empty handlers" "$n" "$floor $main_addr $prog @N@"
    per_call "host world trap, empty handlers" "$n" "env FLOOR_TRAP=1 $floor $main_addr $prog @N@"
else
    echo "floor: the floor program did not build:"
    cat "$tmp/cc.log"
fi

ratio() {
    python3 -c "import sys; a,b=map(float,sys.argv[1:]); print('%.2f' % (a/b) if b > 0 else 'n/a')" "$1" "$2"
}
echo
echo "traced cost per call, untraced cost taken off:"
for k in "orvik-run inline" "orvik-run trap" "orvik-run trap --pin" "ltrace -f -L -x main" \
    "bpftrace uprobe+uretprobe printf" "host world inline, empty handlers" \
    "host world trap, empty handlers"; do
    [ -n "${us[$k]:-}" ] || continue
    printf '  %-34s %8.2f us/call\n' "$k" "$(python3 -c "print(${us[$k]} - ${us[untraced]})")"
done
for k in "orvik-run inline loop" "bpftrace loop"; do
    [ -n "${us[$k]:-}" ] || continue
    printf '  %-34s %8.2f us/call\n' "$k" "$(python3 -c "print(${us[$k]} - ${us[untraced loop]})")"
done
echo "ratios (per call):"
bpf=${us[bpftrace uprobe+uretprobe printf]:-}
if [ -n "$bpf" ]; then
    echo "  orvik-run inline / bpftrace:         $(ratio "${us[orvik-run inline]}" "$bpf")"
    echo "  orvik-run trap / bpftrace:           $(ratio "${us[orvik-run trap]}" "$bpf")"
    [ -n "${us[bpftrace loop]:-}" ] &&
        echo "  loop: orvik-run inline / bpftrace:   $(ratio "${us[orvik-run inline loop]}" "${us[bpftrace loop]}")"
fi
[ -n "${us[ltrace -f -L -x main]:-}" ] &&
    echo "  ltrace / orvik-run inline:           $(ratio "${us[ltrace -f -L -x main]}" "${us[orvik-run inline]}")"
echo "  trap / inline:                       $(ratio "${us[orvik-run trap]}" "${us[orvik-run inline]}")"
echo "  trap unpinned / trap --pin:          $(ratio "${us[orvik-run trap]}" "${us[orvik-run trap --pin]}")"
[ -n "${us[host world inline, empty handlers]:-}" ] &&
    echo "  orvik-run inline / its tracer alone: $(ratio "${us[orvik-run inline]}" "${us[host world inline, empty handlers]}")"
echo "(a call is two hits: its entry and its return)"
