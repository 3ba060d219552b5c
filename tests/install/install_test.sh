#!/usr/bin/env bash
# cmake --install into a temporary prefix; then the installed orvik-run,
# found on PATH, traces a copy of examples/hello with a module that it
# builds from what was installed alone: as root, with the source and build
# trees hidden (an empty file system mounted over them, in a mount
# namespace of its own). Then the same from the prefix moved elsewhere and
# reached through a link, as a relocated installation is.
#
# install_test.sh BUILD_DIR SOURCE_DIR EXAMPLES_DIR
# Exit status 77 (skipped) where the tree has no orvik-gen or examples, or
# processes cannot be traced here.
set -euo pipefail
build=$1 src=$2 examples=$3

skip() {
    echo "skipped: $*"
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
[ -x "$build/tools/orvik-gen" ] || skip "the tree has no orvik-gen (libelf, libdw)"
[ -x "$examples/hello" ] || skip "the tree has no examples (a compiler for -m32)"
scope=$(cat /proc/sys/kernel/yama/ptrace_scope 2>/dev/null || echo 0)
[ "$(id -u)" -eq 0 ] || [ "$scope" -le 1 ] || skip "ptrace is not allowed here (ptrace_scope $scope)"

# Outside both trees, so that hiding them hides nothing of the test's.
tmp=$(mktemp -d /tmp/orvik-install-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; fail "cmake --install"; }

# The layout.
for f in bin/orvik-run bin/orvik-build bin/orvik-gen \
    lib/orvik/liborvik_kernel.so lib/orvik/liborvik_host.so lib/orvik/liborvik_module_base.a \
    lib/orvik/generated/module_info.cpp lib/orvik/generated/target.h \
    lib/orvik/runtime/transport/transport.h lib/orvik/platform/include/kernel/module.h \
    share/man/man1/orvik-run.1 share/man/man1/orvik-build.1 \
    share/bash-completion/completions/orvik-run share/bash-completion/completions/orvik-build \
    share/doc/orvik/README.md share/doc/orvik/protocol.md; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
done
# Nothing installed finds its parts in the trees: no run path, no path in
# orvik-build, names them.
for f in "$prefix"/bin/orvik-run "$prefix"/bin/orvik-gen "$prefix"/lib/orvik/*.so; do
    if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -qF -e "$src" -e "$build"; then
        fail "$f has a run path into the build: $(readelf -d "$f" | grep -E 'R(UN)?PATH')"
    fi
done
if grep -qF -e "$src" -e "$build" "$prefix/bin/orvik-build"; then
    fail "the installed orvik-build names the tree: $(grep -nF -e "$src" -e "$build" "$prefix/bin/orvik-build")"
fi

cp "$examples/hello" "$tmp/hello"
# The trees to hide: the build tree is often inside the source tree.
hidden=("$src")
case $build/ in "$src"/*) ;; *) hidden+=("$build") ;; esac
# Runs a command as a user whose PATH has the installation, in a clean
# environment (a cache of its own); as root, with the trees hidden.
run_installed() {
    local bindir=$1
    shift
    local -a env=(env -i HOME="$tmp/home" PATH="$bindir:/usr/bin:/bin" LANG=C
        ${ASAN_OPTIONS+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS+UBSAN_OPTIONS="$UBSAN_OPTIONS"})
    if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
        unshare -m --propagation private sh -c '
            for d in "$@"; do
                [ "$d" = -- ] && break
                mount -t tmpfs orvik-hidden "$d" || exit 99
            done
            while [ "$1" != -- ]; do shift; done
            shift
            exec "$@"' hide "${hidden[@]}" -- "${env[@]}" "$@"
    else
        "${env[@]}" "$@"
    fi
}

# What the traced hello gives: its own line, the trace, the end line; and
# on standard error that its module was built.
check_trace() {
    local what=$1 out=$2 err=$3 status=$4 pp
    [ "$status" -eq 0 ] || fail "$what: exit status $status; stderr: $(cat "$err")"
    pp="process(\"$tmp/hello\").function(\"main@$src/examples/hello.c:3\").call"
    grep -qxF "Hello, world!" "$out" || fail "$what: hello's own output is missing: $(cat "$out")"
    grep -F "): $pp " "$out" | grep -qE '^USER, +0 hello\([0-9]+\): ' ||
        fail "$what: no entry line of main: $(cat "$out")"
    grep -qE '^USER +[0-9]+ hello\([0-9]+\): main return=0x0$' "$out" ||
        fail "$what: no return line of main: $(cat "$out")"
    grep -qxF "end of tracing" "$out" || fail "$what: no end of tracing: $(cat "$out")"
    [ "$(cat "$err")" = "orvik-run: building the module for $tmp/hello" ] ||
        fail "$what: standard error: $(cat "$err")"
}

set +e
run_installed "$prefix/bin" orvik-run -- "$tmp/hello" >"$tmp/out" 2>"$tmp/err"
status=$?
set -e
[ "$status" -ne 99 ] || fail "could not hide the trees"
check_trace "installed" "$tmp/out" "$tmp/err" "$status"

# The help and the manual page of the installation.
run_installed "$prefix/bin" orvik-run --help | grep -q -- '-p PID, -x PID' || fail "orvik-run --help"
if command -v man >/dev/null; then
    MANPATH=$prefix/share/man MANWIDTH=80 man orvik-run 2>/dev/null | grep -q -- '--clean-cache' ||
        fail "man orvik-run shows no --clean-cache"
fi

# Moved, and found through a link on PATH: its parts are found from its
# real place. Its module cache emptied first, so that its orvik-build
# builds the module again from there.
mv "$prefix" "$tmp/moved"
mkdir "$tmp/links"
ln -s "$tmp/moved/bin/orvik-run" "$tmp/links/orvik-run"
run_installed "$tmp/links" orvik-run --clean-cache >"$tmp/out"
grep -q "^orvik-run: removed 1 module (" "$tmp/out" || fail "--clean-cache: $(cat "$tmp/out")"
set +e
run_installed "$tmp/links" orvik-run -- "$tmp/hello" >"$tmp/out" 2>"$tmp/err"
status=$?
set -e
check_trace "moved" "$tmp/out" "$tmp/err" "$status"
echo "the installed orvik-run traced hello from PATH, in place and moved"
