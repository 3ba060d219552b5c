#!/usr/bin/env bash
# The main job: installs what is missing, builds orvik-run and what it runs
# (orvik-build with orvik-gen and the module's objects, and the examples),
# and runs it. Without arguments it traces the bundled hello; otherwise the
# arguments are orvik-run's own (for example: -- ./myprog args, or
# -t prog -c 'cmd', or -p PID), taken from the directory it is run in.
#
# ORVIK_JOBS: parallel build jobs (default: the number of CPUs).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"

source "$root/scripts/deps.sh"
orvik_install_deps cmake ninja-build g++ gcc-multilib g++-multilib pkg-config libelf-dev libdw-dev \
    libcapstone-dev libdebuginfod-dev libfuse3-dev fuse3

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"${ORVIK_JOBS:-$(nproc)}" --target orvik-run orvik_examples \
    >"$build/run-build.log" 2>&1 || { tail -50 "$build/run-build.log"; exit 1; }

if (($# == 0)); then
    set -- -- "$build/examples/hello"
fi
exec "$build/tools/orvik-run/orvik-run" "$@"
