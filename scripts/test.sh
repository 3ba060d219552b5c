#!/usr/bin/env bash
# The test command: installs what the build needs (quietly, only what is
# missing), builds a normal and an ASan+UBSan configuration and runs the whole
# test suite on both, builds the tree with clang, whose lock analysis checks
# the lock contracts (kernel/annotations.h; built, not run), then builds a
# TSan configuration and runs the tests labelled "concurrency" and the host
# tests (real processes, the tracer's threads) on it. Warnings are errors in
# every build here (ORVIK_WERROR).
#
# ORVIK_JOBS: parallel build and test jobs (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/deps.sh
orvik_install_deps cmake ninja-build g++ gcc-multilib g++-multilib pkg-config libelf-dev libdw-dev \
    libcapstone-dev libdebuginfod-dev debuginfod libfuse3-dev fuse3 python3 \
    libgtest-dev libbenchmark-dev clang libclang-rt-14-dev

jobs=${ORVIK_JOBS:-$(nproc)}
configure_and_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DORVIK_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs" >"$dir.log" 2>&1 || { tail -50 "$dir.log"; exit 1; }
}

status=0
echo "== normal build"
configure_and_build build
ctest --test-dir build -j"$jobs" --output-on-failure || status=1

echo "== clang build (lock contracts: -Wthread-safety)"
# C with gcc: the 32-bit examples and the agent are built as in the other
# builds (some examples use gcc's attributes); C++ with clang.
CC=gcc CXX=clang++ configure_and_build build-tsa

echo "== ASan+UBSan build"
configure_and_build build-asan -DORVIK_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -j"$jobs" --output-on-failure || status=1

echo "== TSan build (concurrency and host tests)"
configure_and_build build-tsan -DORVIK_SANITIZE=thread
# The million calls with a stop each (breakpoints) run in the other builds:
# under the thread sanitizer they take minutes and race nothing new.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ORVIK_SKIP_SLOW=trap \
    ctest --test-dir build-tsan -j"$jobs" -L 'concurrency|^host$' --output-on-failure || status=1

echo "== fuzz targets (clang, libFuzzer), a short run of each"
./fuzz/run.sh "${ORVIK_FUZZ_SECONDS:-20}" || status=1

exit $status
