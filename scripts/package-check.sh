#!/usr/bin/env bash
# The Debian package, tried on this machine: builds the tree (when it is
# not built), makes the package with `cpack -G DEB`, checks that it names
# what it needs, installs it with apt-get (which brings any of that that
# is missing), traces a copy of examples/hello with the installed
# /usr/bin/orvik-run found on PATH, as a user with a cache of their own and
# with the source and build trees hidden, reads its manual page and its
# completion, then purges it and checks that nothing of it is left.
#
# It needs root and changes the machine (it installs the package orvik and
# what it depends on, and removes orvik again), so it is not part of the
# test command: run it by hand, or in a throwaway machine or container.
# It refuses to run where a package orvik is installed already.
#
#   scripts/package-check.sh [BUILD_DIR]     (default: build)
#
# ORVIK_JOBS: parallel build jobs (default: the number of CPUs).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build}")"

fail() {
    echo "package-check: FAILED: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "run it as root: it installs and removes the package"
if dpkg -s orvik >/dev/null 2>&1; then
    fail "a package orvik is installed already; remove it first (dpkg --purge orvik)"
fi

source "$root/scripts/deps.sh"
# dpkg-dev: dpkg-shlibdeps, with which the package names the libraries it
# links.
orvik_install_deps cmake ninja-build g++ gcc-multilib g++-multilib pkg-config libelf-dev libdw-dev \
    libcapstone-dev libdebuginfod-dev libfuse3-dev fuse3 dpkg-dev man-db

echo "== build"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"${ORVIK_JOBS:-$(nproc)}" >"$build/package-build.log" 2>&1 ||
    { tail -50 "$build/package-build.log"; fail "the build"; }

tmp=$(mktemp -d /tmp/orvik-package-check.XXXXXX)
installed=0
cleanup() {
    ((installed == 0)) || dpkg --purge orvik >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT

echo "== cpack -G DEB"
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) ||
    { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/orvik_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# What orvik-run and orvik-gen link (as dpkg-shlibdeps names them), and
# the compiler orvik-build links modules with.
for need in g++ libc6 libstdc++6 libelf1 libdw1; do
    [[ ", $depends," == *", $need "* || ", $depends," == *", $need,"* ]] ||
        fail "the package does not depend on $need"
done
for lib in $(ldd "$build/tools/orvik-run/orvik-run" | awk '$3 ~ /^\// { print $3 }'); do
    case $lib in "$build"/*) continue ;; esac
    pkg=$(dpkg -S "$(realpath "$lib")" 2>/dev/null | head -1 | cut -d: -f1) || continue
    [ -n "$pkg" ] || continue
    [[ ", $depends," == *", $pkg "* || ", $depends," == *", $pkg,"* ]] ||
        fail "orvik-run links $lib (package $pkg), which the package does not depend on"
done

echo "== install"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$tmp/apt.log" 2>&1 ||
    { cat "$tmp/apt.log"; fail "apt-get install"; }
dpkg -s orvik | grep -q '^Status: install ok installed' || fail "dpkg says it is not installed"
dpkg -L orvik >"$tmp/files"

echo "== trace from PATH"
cp "$build/examples/hello" "$tmp/hello"
chmod 755 "$tmp" "$tmp/hello"
hidden=("$root")
case $build/ in "$root"/*) ;; *) hidden+=("$build") ;; esac
unshare -m --propagation private sh -c '
    for d in "$@"; do
        [ "$d" = -- ] && break
        mount -t tmpfs orvik-hidden "$d" || exit 99
    done
    while [ "$1" != -- ]; do shift; done
    shift
    exec "$@"' hide "${hidden[@]}" -- \
    env -i HOME="$tmp/home" PATH=/usr/bin:/bin LANG=C orvik-run -- "$tmp/hello" \
    >"$tmp/out" 2>"$tmp/err" || fail "orvik-run -- hello: status $?: $(cat "$tmp/err")"
grep -qxF "Hello, world!" "$tmp/out" || fail "hello's own output: $(cat "$tmp/out")"
grep -qE '^USER, +0 hello\([0-9]+\): process\(".*/hello"\)\.function\("main@.*hello\.c:3"\)\.call $' \
    "$tmp/out" || fail "no entry line of main: $(cat "$tmp/out")"
grep -qE '^USER +[0-9]+ hello\([0-9]+\): main return=0x0$' "$tmp/out" ||
    fail "no return line of main: $(cat "$tmp/out")"
grep -qxF "end of tracing" "$tmp/out" || fail "no end of tracing: $(cat "$tmp/out")"
[ "$(cat "$tmp/err")" = "orvik-run: building the module for $tmp/hello" ] ||
    fail "standard error: $(cat "$tmp/err")"
cat "$tmp/out"

echo "== man page, completion"
MANWIDTH=80 man orvik-run 2>/dev/null | grep -q -- '--clean-cache' || fail "man orvik-run"
MANWIDTH=80 man orvik-build 2>/dev/null | grep -q -- 'ORVIK_BUILD_STATUS_FD' || fail "man orvik-build"
bash -c 'source /usr/share/bash-completion/completions/orvik-run && complete -p orvik-run' |
    grep -q _orvik_run || fail "the completion of orvik-run"

echo "== purge"
dpkg --purge orvik >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log"; fail "dpkg --purge"; }
installed=0
! dpkg -s orvik >/dev/null 2>&1 || fail "dpkg still knows orvik"
while read -r f; do
    [ -d "$f" ] && continue # directories other packages share
    [ ! -e "$f" ] || fail "$f is left after the purge"
done <"$tmp/files"
[ ! -e /usr/lib/orvik ] || fail "/usr/lib/orvik is left after the purge"
echo "package-check: the package installs, traces from PATH and purges cleanly"
