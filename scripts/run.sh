#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs orvik-run.
# Without arguments it traces the bundled hello; otherwise the arguments are
# orvik-run's own (for example: -- ./myprog args, or -c 'cmd', or -x PID).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

source scripts/deps.sh
orvik_install_deps cmake ninja-build g++ gcc-multilib g++-multilib pkg-config libelf-dev libdw-dev \
    libcapstone-dev \
    libgtest-dev libgmock-dev libbenchmark-dev

cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" >build.log 2>&1 || { tail -50 build.log; exit 1; }

if (($# == 0)); then
    set -- -- "$root/build/examples/hello"
fi
exec "$root/build/tools/orvik-run/orvik-run" "$@"
