#!/usr/bin/env bash
# Builds the fuzz configuration into build-fuzz and runs every fuzz target,
# each from a copy of its seed corpus, so the checked-in corpus is never
# rewritten. Prints one line per target (executions, coverage, corpus and
# resident memory once the seeds have run and at its peak) and exits non-zero when a
# target crashed, ran out of memory or timed out; its input is kept in
# build-fuzz/artifacts/<target>/, its log there as last-run.log.
#
#   fuzz/run.sh [seconds]          one target after another, 30 s each by
#                                  default (the test command runs 20 s)
#   fuzz/run.sh --long [seconds]   the manual or nightly run: all targets
#                                  at once, an hour each by default
#
# The memory limit is libFuzzer's default (2048 MB of resident memory).
set -euo pipefail

long=0
if [ "${1:-}" = "--long" ]; then
  long=1
  shift
fi
seconds=${1:-$([ "$long" -eq 1 ] && echo 3600 || echo 30)}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
targets=(fuzz_control fuzz_format fuzz_relocation fuzz_ring)

# -U: a build-fuzz configured by an older run.sh may still name a project
# include of the tree that is gone.
configure=(-S "$root" -B "$build" -G Ninja -DORVIK_FUZZ=ON -DORVIK_WERROR=ON
           -UCMAKE_PROJECT_INCLUDE)
mkdir -p "$build"
CC=clang CXX=clang++ cmake "${configure[@]}" >"$build/fuzz-configure.log" 2>&1 ||
  { cat "$build/fuzz-configure.log"; exit 1; }
# The inline-probe analysis is built only where Capstone is.
if grep -q '^ORVIK_HOST_INLINE_PROBES:INTERNAL=ON' "$build/CMakeCache.txt"; then
  targets+=(fuzz_patch)
fi
cmake --build "$build" --target "${targets[@]}" >"$build/fuzz-build.log" 2>&1 ||
  { tail -50 "$build/fuzz-build.log"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one target; its exit status is the fuzzer's.
fuzz() {
  local t=$1
  mkdir -p "$work/$t/corpus" "$build/artifacts/$t"
  cp "$root/fuzz/corpus/$t/"* "$work/$t/corpus/"
  (cd "$work/$t" && "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t/" "$work/$t/corpus") \
    >"$build/artifacts/$t/last-run.log" 2>&1
}

# One line for a finished target.
report() {
  local t=$1 rc=$2 log=$build/artifacts/$t/last-run.log
  local execs cov corp rss0 rss1
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  corp=$(grep -Eo 'corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -1 || true)
  rss0=$(grep -E 'INITED' "$log" | grep -Eo 'rss: [0-9]+' | head -1 | grep -Eo '[0-9]+' || true)
  rss1=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1 || true)
  if [ "$rc" -eq 0 ]; then
    echo "$t: ok, ${execs:-?} executions in ${seconds}s, ${cov:-no coverage line}, ${corp:-}," \
      "rss ${rss0:-?} MB after the seeds, ${rss1:-?} MB at the peak"
  else
    echo "$t: FAILED (exit $rc) after ${execs:-?} executions, rss at most ${rss1:-?} MB; log $log"
    grep -E '^==[0-9]+==|SUMMARY|fuzzer:|Test unit written' "$log" | head -8 | sed 's/^/  /' || true
  fi
}

status=0
if [ "$long" -eq 1 ]; then
  declare -A pids
  for t in "${targets[@]}"; do
    fuzz "$t" &
    pids[$t]=$!
  done
  for t in "${targets[@]}"; do
    rc=0
    wait "${pids[$t]}" || rc=$?
    [ "$rc" -eq 0 ] || status=1
    report "$t" "$rc"
  done
else
  for t in "${targets[@]}"; do
    rc=0
    fuzz "$t" || rc=$?
    [ "$rc" -eq 0 ] || status=1
    report "$t" "$rc"
  done
fi
exit $status
