#!/usr/bin/env bash
# Builds the fuzz configuration into build-fuzz and runs every fuzz target
# for the given number of seconds (default 30), each from a copy of its
# seed corpus, so the checked-in corpus is never rewritten. Prints one line
# per target and exits non-zero when a target crashed; its input is kept
# in build-fuzz/artifacts/<target>/.
#
#   fuzz/run.sh [seconds]
set -euo pipefail

seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
targets=(fuzz_control fuzz_format fuzz_relocation)

# The include adds fuzz/ only when the top-level CMakeLists.txt does not.
configure=(-S "$root" -B "$build" -G Ninja -DORVIK_FUZZ=ON -DORVIK_WERROR=ON
           -DCMAKE_PROJECT_INCLUDE="$root/fuzz/project_include.cmake")
mkdir -p "$build"
CC=clang CXX=clang++ cmake "${configure[@]}" >"$build/fuzz-configure.log" 2>&1 ||
  { cat "$build/fuzz-configure.log"; exit 1; }
cmake --build "$build" --target "${targets[@]}" >"$build/fuzz-build.log" 2>&1 ||
  { tail -50 "$build/fuzz-build.log"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for t in "${targets[@]}"; do
  mkdir -p "$work/$t" "$build/artifacts/$t"
  cp "$root/fuzz/corpus/$t/"* "$work/$t/"
  log=$build/artifacts/$t/last-run.log
  rc=0
  exe=$build/fuzz/$t
  [ -x "$exe" ] || exe=$build/$t
  (cd "$work" && "$exe" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t/" "$work/$t") >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  corp=$(grep -Eo 'corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -1 || true)
  if [ "$rc" -eq 0 ]; then
    echo "$t: ok, ${execs:-?} executions in ${seconds}s, ${cov:-no coverage line}, ${corp:-}"
  else
    status=1
    echo "$t: FAILED (exit $rc) after ${execs:-?} executions; log $log"
    grep -E '^==[0-9]+==|SUMMARY|fuzzer:|Test unit written' "$log" | head -8 | sed 's/^/  /' || true
  fi
done
exit $status
