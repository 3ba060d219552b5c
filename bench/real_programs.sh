#!/usr/bin/env bash
# bench/real_programs.sh: real programs, traced while their own test suites run.
#
# Gets the Debian sources of real C programs (`apt-get source`), builds
# each with its own build system, 32-bit, and runs its own test suite three
# ways. gzip, gawk and jq are built -O2, non-PIE, symbols kept; sed, zlib
# and expat as their users build them: the distribution's default flags
# (dpkg-buildflags: -g -O2, the stack protector, _FORTIFY_SOURCE; gcc's
# PIE default), and sed again with -O3 (sed-O3) and with clang (sed-clang),
# for other shapes of code:
#
#   untraced   the suite as its users run it
#   inline     orvik-run -t PROG -f '*' --probes=inline -c 'SUITE'
#   trap       orvik-run -t PROG -f '*' --probes=trap   -c 'SUITE'
#
# Every function PROG defines is traced, in every process of PROG that the
# suite starts. A traced way passes when
#   - the suite's outcome (its pass/fail counts, which tests failed, its exit
#     status) and its output (timestamps and timings filtered out) are the
#     untraced run's;
#   - orvik-run exits with the suite's own status;
#   - every call has its entry and its return: no return without its entry,
#     no call closed by a later one without its return, and no call open
#     at the end of its process other than those the process ended inside
#     (main, what main was in when it called exit, _start). Those are
#     counted apart, as "open at exit", and do not fail the way, unless a
#     process ends with more than 100 of them open
#     ($ORVIK_REAL_MAX_EXIT_DEPTH): none of these programs exits that deep.
# It prints, per program and way, the outcome, the wall time, how many
# probes took which way (orvik-run -v), the unpaired calls by function, and
# ends with "N passed, M failed" (one item per program and traced way).
#
# Time, on a 15-CPU machine shared with other work: the first run fetches
# and builds (about 3 minutes); untraced, the suites take 3 s (gzip), 35-45
# s (gawk) and 35 s (jq). Traced, it depends on how soon orvik-run's faults
# stop a suite: with -f '*' (the default) about 20 minutes in all, most of
# it gawk's trap run; with --functions typed, orvik-run's start in each of
# a suite's processes dominates (measured before plans were kept per file:
# about 1.6 s inline, 0.7 s trap, for gawk's 830 functions, and gawk's
# ~700 processes took 30-45 minutes inline; bench/startup.sh now gives
# about 0.1-0.2 s inline and 0.2-0.25 s trap per gawk process).
# sed's suite (each of its builds) takes 13-17 s untraced, 150-175 s
# inline (orvik-run's start in each of its sed processes), 30-55 s trap
# (the short part); zlib's, a fraction of a second each way.
# --quick runs a short part of each suite for every way.
#
# Usage: bench/real_programs.sh [options]
#   --program NAME   only this program (gzip, gawk, jq, sed, sed-O3,
#                    sed-clang, zlib, zlib-minigzip; expat only this way);
#                    again for more
#   --quick          a short part of each suite, for every way
#   --ways LIST      the ways to run, comma-separated (default
#                    untraced,inline,trap; untraced is always run: it is
#                    the reference)
#   --dir DIR        the work directory (default $ORVIK_REAL_DIR, else
#                    /tmp/orvik-real): sources, builds and each run's logs;
#                    what is already there is reused, never rebuilt
#   --orvik PATH     the orvik-run to use (default: build/tools/orvik-run/
#                    orvik-run of this tree, built with cmake if missing)
#   --timeout SECS   a way that runs longer is a hang: stopped and failed
#                    (default 1800)
#   --functions all|typed
#                    all (the default): -f '*', every function symbol of
#                    the program as nm shows it (T and t); typed: only the
#                    symbols the compiler marked as functions (ELF type
#                    FUNC, as readelf -s shows them), passed as one -f each:
#                    without the local labels that i386 jump tables leave
#                    in the symbol table (.L123) and assembler labels. Its
#                    runs are in DIR/runs-typed
#   --keep-traces    keep each traced run's trace, DIR/runs/PROG/WAY.trace
#                    (gigabytes); by default it is removed once its calls
#                    are checked (it needs that much room while it lasts)
#   -h, --help       this text
#
# Needs root (apt-get; orvik-run's ptrace). Installs what it needs with
# apt-get: gcc-multilib, make, dpkg-dev, autoconf, automake, libtool,
# bison, flex, bc; adds deb-src entries to /etc/apt/sources.list.d/ when
# apt has none. Each run's files: DIR/runs/PROG/WAY.{out,err,status,calls,
# summary,time}; the summary of differences: DIR/runs/report.txt.
#
# The suites, and what is left out of them:
#   gzip  make -C tests check, without list-big (a 4 GiB file compressed:
#         48 s untraced, and billions of calls traced). --quick and trap: a
#         dozen tests.
#   gawk  make -C test check (the failures of this machine's missing
#         locales are part of the reference outcome). --quick and trap: the
#         "basic" tests only.
#   jq    make check, built without oniguruma (onigtest fails the same way
#         untraced) and without valgrind (mantest needs rake and the
#         manual's gems: without them it runs no test and passes). --quick
#         and trap: tests/jqtest, one jq process; its compilation of jq's
#         builtins is millions of calls: with trap, at ~80 us a stop, many
#         minutes (leave trap out with --ways untraced,inline).
#   sed   make check SUBDIRS=. (sed's own tests; gnulib's are left out: they
#         test gnulib's functions in programs of their own, not sed), the
#         same for sed-O3 and sed-clang. --quick and trap: a dozen tests.
#   zlib  make test of a static build (zlib's `configure --static`): its
#         example and minigzip programs; "zlib" traces example,
#         "zlib-minigzip" minigzip (one build, in DIR/build/zlib).
#   expat make check of a static build: tests/runtests and runtestspp, C
#         and C++ drivers of libexpat's own tests, runtests traced. --quick
#         and trap: runtests alone. Not run unless asked for: 4 s untraced,
#         but billions of calls (its hash and entity-expansion tests):
#         traced -f '*' inline, 5 GB of trace in its first two minutes.
set -u -o pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${ORVIK_REAL_DIR:-/tmp/orvik-real}
orvik=
quick=0
ways="untraced,inline,trap"
timeout_s=1800
keep_traces=0
functions=all
# The most calls a process may end inside (exit called that deep).
max_exit_depth=${ORVIK_REAL_MAX_EXIT_DEPTH:-100}
programs=()
all_programs=(gzip gawk jq sed sed-O3 sed-clang zlib zlib-minigzip)
# Run only when asked for (--program expat): see "The suites".
more_programs=(expat)

usage() { sed -n '2,/^set -u/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
    case $1 in
        --program) programs+=("$2"); shift 2 ;;
        --program=*) programs+=("${1#*=}"); shift ;;
        --quick) quick=1; shift ;;
        --ways) ways=$2; shift 2 ;;
        --ways=*) ways=${1#*=}; shift ;;
        --dir) dir=$2; shift 2 ;;
        --dir=*) dir=${1#*=}; shift ;;
        --orvik) orvik=$2; shift 2 ;;
        --orvik=*) orvik=${1#*=}; shift ;;
        --timeout) timeout_s=$2; shift 2 ;;
        --timeout=*) timeout_s=${1#*=}; shift ;;
        --keep-traces) keep_traces=1; shift ;;
        --functions) functions=$2; shift 2 ;;
        --functions=*) functions=${1#*=}; shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "real_programs.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
    esac
done
[ ${#programs[@]} -gt 0 ] || programs=("${all_programs[@]}")
for p in "${programs[@]}"; do
    case " ${all_programs[*]} ${more_programs[*]} " in *" $p "*) ;;
        *) echo "real_programs.sh: no program $p (one of: ${all_programs[*]} ${more_programs[*]})" >&2; exit 2 ;;
    esac
done
traced_ways=()
IFS=, read -r -a wl <<< "$ways"
for w in "${wl[@]}"; do
    case $w in
        untraced) ;;
        inline|trap) traced_ways+=("$w") ;;
        *) echo "real_programs.sh: no way $w (untraced, inline, trap)" >&2; exit 2 ;;
    esac
done
case $functions in all|typed) ;;
    *) echo "real_programs.sh: --functions all or typed, not $functions" >&2; exit 2 ;;
esac
[ "$(id -u)" = 0 ] || { echo "real_programs.sh: run it as root (apt-get, ptrace)" >&2; exit 2; }

mkdir -p "$dir/src" "$dir/build"
dir=$(cd "$dir" && pwd)
runs=$dir/runs; [ $functions = typed ] && runs=$dir/runs-typed
mkdir -p "$runs"
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
say() { printf '%s\n' "$*"; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# ---------------------------------------------------------------- set-up

ensure_tools() {
    local need=()
    command -v make > /dev/null || need+=(make)
    command -v dpkg-source > /dev/null || need+=(dpkg-dev)
    command -v autoreconf > /dev/null || need+=(autoconf)
    command -v automake > /dev/null || need+=(automake)
    command -v libtoolize > /dev/null || need+=(libtool)
    command -v bison > /dev/null || need+=(bison)
    command -v flex > /dev/null || need+=(flex)
    command -v bc > /dev/null || need+=(bc)
    command -v timeout > /dev/null || need+=(coreutils)
    if ! printf 'int main(void){return 0;}\n' | gcc -m32 -x c - -o "$dir/.m32" 2> /dev/null; then
        need+=(gcc-multilib)
    fi
    rm -f "$dir/.m32"
    if [ ${#need[@]} -gt 0 ]; then
        say "installing: ${need[*]}"
        apt-get update -qq > /dev/null 2>&1 || true
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" > "$dir/apt-install.log" 2>&1 ||
            { echo "real_programs.sh: apt-get install ${need[*]} failed (see $dir/apt-install.log)" >&2; exit 1; }
    fi
}

# apt-get source needs deb-src entries; a Debian machine often has only deb.
ensure_deb_src() {
    if apt-cache showsrc gzip 2> /dev/null | grep -q '^Package: gzip'; then return; fi
    local codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || { echo "real_programs.sh: cannot tell the Debian release for deb-src" >&2; exit 1; }
    say "adding deb-src entries for $codename to /etc/apt/sources.list.d/orvik-real-src.sources"
    cat > /etc/apt/sources.list.d/orvik-real-src.sources << EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt-get update -qq > /dev/null 2>&1 || true
    apt-cache showsrc gzip 2> /dev/null | grep -q '^Package: gzip' ||
        { echo "real_programs.sh: apt still has no sources after adding deb-src" >&2; exit 1; }
}

ensure_orvik() {
    if [ -z "$orvik" ]; then
        orvik=$root/build/tools/orvik-run/orvik-run
        if [ ! -x "$orvik" ]; then
            say "building orvik-run in $root/build"
            { cmake -S "$root" -B "$root/build" -G Ninja &&
              cmake --build "$root/build" -j"$jobs"; } > "$dir/orvik-build.log" 2>&1 ||
                { echo "real_programs.sh: building orvik-run failed (see $dir/orvik-build.log)" >&2; exit 1; }
        fi
    fi
    [ -x "$orvik" ] || { echo "real_programs.sh: $orvik is not executable" >&2; exit 1; }
    orvik=$(realpath "$orvik")
}

# The source package's tree, unpacked once into DIR/src.
fetch() {  # fetch SRCPKG -> prints the tree's path
    local pkg=$1 tree
    tree=$(find "$dir/src" -maxdepth 1 -type d -name "$pkg-[0-9]*" | sort | tail -1)
    if [ -z "$tree" ] || [ ! -e "$dir/src/.$pkg.fetched" ]; then
        (cd "$dir/src" && apt-get source -q "$pkg") > "$dir/src/$pkg.fetch.log" 2>&1 ||
            { echo "real_programs.sh: apt-get source $pkg failed (see $dir/src/$pkg.fetch.log)" >&2; return 1; }
        tree=$(find "$dir/src" -maxdepth 1 -type d -name "$pkg-[0-9]*" | sort | tail -1)
        touch "$dir/src/.$pkg.fetched"
    fi
    printf '%s\n' "$tree"
}

# The source package of a program, and the build it is run from (programs
# of one build share it).
src_pkg() {
    case $1 in sed*) echo sed ;; zlib*) echo zlib ;; *) echo "$1" ;; esac
}
build_name() {
    case $1 in zlib*) echo zlib ;; *) echo "$1" ;; esac
}

# The compiler and flags of a build: gzip, gawk and jq as they always were
# here (-O2, non-PIE), the others as the distribution builds its packages,
# with gcc's own default of PIE.
toolchain() {  # toolchain NAME: sets cc, cflags, cppflags, ldflags
    case $1 in
    gzip|gawk|jq) cc="gcc -m32" cflags="-O2" cppflags="" ldflags="-m32 -no-pie"; return ;;
    esac
    cc="gcc -m32"
    # The file prefix map names the directory this runs from: not wanted.
    cflags=$(dpkg-buildflags --get CFLAGS | sed 's/-ffile-prefix-map=[^ ]*//')
    cppflags=$(dpkg-buildflags --get CPPFLAGS)
    ldflags="-m32 $(dpkg-buildflags --get LDFLAGS)"
    case $1 in
    *-O3) cflags=${cflags/-O2/-O3} ;;
    *-clang) cc="clang -m32" ;;
    esac
}

# Each program is built in a copy of its source tree (the copy is what the
# suites write into), once: DIR/build/NAME/.built marks a finished build.
build_program() {  # build_program NAME
    local name b log tree cc cflags cppflags ldflags
    name=$(build_name "$1"); b=$dir/build/$name; log=$dir/build/$name.build.log
    [ -e "$b/.built" ] && return 0
    tree=$(fetch "$(src_pkg "$name")") || return 1
    say "building $name (log: $log)"
    rm -rf "$b"
    cp -a "$tree" "$b"
    # 32-bit, with symbols.
    toolchain "$name"
    (
        cd "$b" || exit 1
        case $name in
        gzip)
            # MAKEINFO=true: the manual is not needed (texinfo is not
            # installed for it).
            ./configure CC="$cc" CFLAGS="$cflags" LDFLAGS="$ldflags" &&
            make -j"$jobs" MAKEINFO=true &&
            make -C tests -j"$jobs" check TESTS= MAKEINFO=true ;;
        gawk)
            # Debian's source has no manual: build the program, its
            # extensions and the test suite's helpers, not doc/.
            ./configure CC="$cc" CFLAGS="$cflags" LDFLAGS="$ldflags" \
                --without-readline --without-mpfr --disable-nls &&
            make -C support -j"$jobs" &&
            make -j"$jobs" gawk &&
            make -C extension -j"$jobs" ;;
        jq)
            # The Debian tree drops jq's bundled oniguruma, and there is no
            # 32-bit libonig here: without regular expressions. Static, so
            # that the jq program holds libjq's functions (a libtool shared
            # build would run a wrapper script and trace little).
            autoreconf -fi &&
            ./configure CC="$cc" CFLAGS="$cflags" LDFLAGS="$ldflags" \
                --disable-shared --disable-docs --without-oniguruma \
                --disable-maintainer-mode --disable-valgrind &&
            make -j"$jobs" ;;
        sed*)
            # MAKEINFO=true: no manual (texinfo); the check programs are
            # built here, not in the timed suite.
            ./configure CC="$cc" CFLAGS="$cflags" CPPFLAGS="$cppflags" LDFLAGS="$ldflags" \
                --disable-nls &&
            make -j"$jobs" MAKEINFO=true &&
            make -j"$jobs" check SUBDIRS=. TESTS= MAKEINFO=true ;;
        zlib)
            # Static: orvik traces a program's own functions, not a shared
            # library's.
            CC="$cc" CFLAGS="$cflags $cppflags" LDFLAGS="$ldflags" ./configure --static &&
            make -j"$jobs" example minigzip ;;
        expat)
            cd expat || exit 1
            ./buildconf.sh &&
            ./configure CC="$cc" CXX="${cc/gcc/g++}" CFLAGS="$cflags" CXXFLAGS="$cflags" \
                CPPFLAGS="$cppflags" LDFLAGS="$ldflags" \
                --disable-shared --without-docbook --without-examples &&
            make -j"$jobs" &&
            make -C tests -j"$jobs" check TESTS= ;;
        esac
    ) > "$log" 2>&1 || { echo "real_programs.sh: building $name failed (see $log)" >&2; return 1; }
    touch "$b/.built"
}

prog_path() {  # the program the suite runs, that orvik-run traces
    case $1 in
        gzip) echo "$dir/build/gzip/gzip" ;;
        gawk) echo "$dir/build/gawk/gawk" ;;
        jq) echo "$dir/build/jq/jq" ;;
        sed*) echo "$dir/build/$1/sed/sed" ;;
        zlib) echo "$dir/build/zlib/example" ;;
        zlib-minigzip) echo "$dir/build/zlib/minigzip" ;;
        expat) echo "$dir/build/expat/expat/tests/runtests" ;;
    esac
}

# The suite's command, run in DIR/build/NAME. "short" is the part run by
# --quick and by the trap way.
suite_cmd() {  # suite_cmd NAME full|short
    local name=$1 part=$2 tests
    case $name in
    gzip)
        if [ "$part" = short ]; then
            tests="gzip-env helin-segv help-version hufts keep list memcpy-abuse mixed null-suffix-clobber stdin trailing-nul two-files unpack-invalid"
        else
            tests=$(awk '/^TESTS *=/ { f = 1; next } f { print } f && !/\\$/ { exit }' "$dir/build/gzip/tests/Makefile.am" | tr -d '\\')
            tests=$(printf '%s\n' $tests | grep -v '^list-big$' | tr '\n' ' ')
        fi
        echo "make -C tests check MAKEINFO=true TESTS='$tests'" ;;
    gawk)
        # make clean first: a failed test leaves its _NAME output, and the
        # suite's own summary counts those files.
        if [ "$part" = short ]; then
            echo "make -C test clean >/dev/null && make -C test basic pass-fail"
        else
            echo "make -C test clean >/dev/null && make -C test check"
        fi ;;
    jq)
        if [ "$part" = short ]; then
            # One jq process: a jq program's compilation compiles jq's
            # builtins, millions of calls: trap takes many minutes on it.
            echo "make check TESTS='tests/jqtest'"
        else
            echo "make check"
        fi ;;
    sed*)
        if [ "$part" = short ]; then
            tests="testsuite/misc.pl testsuite/bsd.sh testsuite/stdin.sh testsuite/newline-dfa-bug.sh testsuite/nulldata.sh testsuite/recursive-escape-c.sh testsuite/subst-mb-incomplete.sh testsuite/execute-tests.sh testsuite/help.sh testsuite/inplace-hold.sh testsuite/posix-char-class.sh testsuite/8bit.sh"
            echo "make check SUBDIRS=. MAKEINFO=true TESTS='$tests'"
        else
            echo "make check SUBDIRS=. MAKEINFO=true"
        fi ;;
    zlib*)
        # No suite to cut short: it is two programs' few runs.
        echo "make teststatic" ;;
    expat)
        if [ "$part" = short ]; then
            echo "make -C expat/tests check TESTS=runtests"
        else
            echo "make -C expat/tests check"
        fi ;;
    esac
}

# ---------------------------------------------------------------- checks

# The outcome of a suite, from its output: what must be the same traced.
outcome() {  # outcome NAME OUTFILE STATUSFILE
    local name=$1 out=$2 st
    st=$(cat "$3" 2> /dev/null || echo '?')
    echo "exit status $st"
    case $name in
    gzip|jq|sed*|expat)
        grep -E '^# (TOTAL|PASS|SKIP|XFAIL|FAIL|XPASS|ERROR):' "$out" | tr -s ' ' | tr '\n' ' ' | sed 's/ $//'; echo
        grep -E '^(FAIL|ERROR|XPASS|SKIP): ' "$out" | sort | tr '\n' ' '; echo ;;
    gawk)
        grep -E '^(ALL TESTS PASSED|[0-9]+ TESTS? FAILED)' "$out"
        grep -E '^=+ _[^ ]+ =+$' "$out" | sed 's/=//g; s/ //g' | sort | tr '\n' ' '; echo ;;
    zlib*)
        grep -E '\*\*\* .* \*\*\*' "$out" ;;
    esac
}

# The suite's output without what changes from run to run by itself.
filtered() {  # filtered OUTFILE
    sed -E \
        -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?( ?[+-][0-9]{4})?/DATE/g' \
        -e 's/^(real|user|sys)[[:space:]]+[0-9].*/TIME/' \
        "$1"
}

# Pairs every entry line of a trace with its return, thread by thread, by
# depth (its indentation) and name, as the summary does, and sorts what is
# left unpaired: "ret_alone" a return with no open call at its depth and
# name; "closed" a call that a later entry at its depth (or a return of a
# shallower call) closed without its return; "open_exit" a call still open
# when its process ended (or when its thread id began a new process, an
# entry at depth 0): main and what it was in, _start, or any call of a
# process without main on its stack; "open_bad" a call still open at its
# process's end that main was called from (only _start may be, a tail call
# whose return was lost shows here; and "deep_exit", the most calls open
# at one process's end). Prints the counts and, per kind, the
# functions that have most. Depths as orvik-run's summary counts them.
analyze_awk='
function flush(t,   d, mdepth, n, k, open) {
    if (!(t in sp)) return
    open = 0
    for (d = 0; d < sp[t]; d++) if (st[t, d] != "") open++
    if (open > deep_exit) { deep_exit = open; deep_exit_t = t }
    mdepth = -1
    for (d = 0; d < sp[t]; d++) if (st[t, d] == "main") { mdepth = d; break }
    for (d = 0; d < sp[t]; d++) {
        if (st[t, d] == "") continue
        n = st[t, d]
        if (mdepth < 0 || d >= mdepth || n == "_start") { open_exit++; f_exit[n]++ }
        else { open_bad++; f_bad[n]++ }
        st[t, d] = ""
    }
    sp[t] = 0
}
function close_from(t, d,   e, n) {
    for (e = d; e < sp[t]; e++) {
        n = st[t, e]
        if (n != "") { closed++; f_closed[n]++; st[t, e] = "" }
    }
    if (sp[t] > d) sp[t] = d
}
function top(arr, label,   k, n, i, j, tmp, keys, out) {
    n = 0
    for (k in arr) { n++; keys[n] = k }
    for (i = 2; i <= n; i++) {
        tmp = keys[i]; j = i - 1
        while (j > 0 && arr[keys[j]] < arr[tmp]) { keys[j + 1] = keys[j]; j-- }
        keys[j + 1] = tmp
    }
    out = ""
    for (i = 1; i <= n && i <= 12; i++) out = out sprintf(" %s(%d)", keys[i], arr[keys[i]])
    if (n > 12) out = out sprintf(" ... %d functions in all", n)
    if (n) print label ":" out
}
/^USER/ {
    entry = substr($0, 5, 1) == ","
    rest = $0
    sub(/^USER,? +[0-9]+ /, "", rest)
    if (!match(rest, /\([0-9]+\): /)) { bad_lines++; next }
    t = substr(rest, 1, RSTART + RLENGTH - 3)
    body = substr(rest, RSTART + RLENGTH - 1)
    match(body, /^ +/); depth = RLENGTH - 1
    body = substr(body, RLENGTH + 1)
    # Past the line limit of the module the indentation stops growing: the
    # depth is then the deepest the open calls explain.
    if (length($0) - length(body) - 1 - (entry ? 6 : 5) >= 255 && (t in sp) && sp[t] > 0) {
        if (depth < sp[t] - 1 + entry) depth = sp[t] - 1 + entry
    }
    if (entry) {
        calls++
        i = index(body, ".function(\""); n = substr(body, i + 11)
        j = index(n, "@"); if (j) n = substr(n, 1, j - 1)
        if (depth == 0 && (t in sp) && sp[t] > 0) flush(t)
        if ((t in sp) && sp[t] > depth) close_from(t, depth)
        while (sp[t] < depth) { st[t, sp[t]] = ""; sp[t]++ }
        st[t, depth] = n; sp[t] = depth + 1
        if (depth > maxdepth) maxdepth = depth
    } else {
        returns++
        j = index(body, " return="); n = (j ? substr(body, 1, j - 1) : body)
        if ((t in sp) && sp[t] > depth && st[t, depth] == n) {
            close_from(t, depth + 1); st[t, depth] = ""; sp[t] = depth
            while (sp[t] > 0 && st[t, sp[t] - 1] == "") sp[t]--
            paired++
        } else { ret_alone++; f_alone[n]++ }
    }
    next
}
END {
    for (t in sp) flush(t)
    printf "calls %d returns %d paired %d ret_alone %d closed %d open_bad %d open_exit %d maxdepth %d deep_exit %d other_lines %d\n", \
        calls, returns, paired, ret_alone, closed, open_bad, open_exit, maxdepth, deep_exit, bad_lines
    if (deep_exit > 0) printf "  most calls open at one end: %d, in %s\n", deep_exit, deep_exit_t
    top(f_alone, "  returns without their entry")
    top(f_closed, "  closed without their return")
    top(f_bad, "  open at the end, below main")
    top(f_exit, "  open at exit (not a fault)")
}'

calls_field() {  # calls_field CALLSFILE FIELD
    awk -v f="$2" 'NR == 1 { for (i = 1; i < NF; i += 2) if ($i == f) print $(i + 1) }' "$1"
}

# ---------------------------------------------------------------- runs

# run_way NAME WAY PART: one run of the suite; its files in DIR/runs/NAME,
# named WAY (untraced, inline, trap), or untraced-short for an untraced run
# of the short part that a full run's trap way is held against.
run_way() {
    local name=$1 way=$2 part=$3 b r=$runs/$1 cmd prog t0 t1 rc fargs=()
    b=$dir/build/$(build_name "$name")
    [ "$way" = untraced ] && [ "$part" = short ] && [ $quick = 0 ] && way=untraced-short
    mkdir -p "$r"
    cmd=$(suite_cmd "$name" "$part")
    prog=$(prog_path "$name")
    rm -f "$r/$way".*
    # The suite's stdout and stderr both go to WAY.out; orvik-run's own
    # stderr to WAY.err; the suite's own status to WAY.status, to hold
    # orvik-run's against.
    local wrapped="{ $cmd; } 2>&1; s=\$?; echo \$s > '$r/$way.status'; exit \$s"
    t0=$(now)
    if [ "${way%-short}" = untraced ]; then
        (cd "$b" && timeout -k 30 "$timeout_s" /bin/sh -c "$wrapped") > "$r/$way.out" 2> "$r/$way.err"
        rc=$?
    else
        # The trace goes to a file, read once orvik-run is done: a reader
        # that falls behind would make the traced program wait for it.
        local trace=$r/$way.trace
        if [ $functions = all ]; then
            fargs=(-f '*')
        else
            # What -f '*' leaves out itself: the out-of-line parts (.cold).
            while read -r f; do fargs+=(-f "$f"); done < <(readelf -sW "$prog" |
                awk '$4 == "FUNC" && $7 != "UND" && $8 !~ /[.]cold([.]|$)/ { print $8 }' | sort -u)
        fi
        # A hang: SIGINT stops the tracing (the suite runs on untraced),
        # and timeout's status, 124, says it came to that.
        (cd "$b" && timeout -s INT -k 60 "$timeout_s" "$orvik" -v -t "$prog" "${fargs[@]}" --probes="$way" \
            --summary="$r/$way.summary" -o "$trace" -c "$wrapped") > "$r/$way.out" 2> "$r/$way.err"
        rc=$?
        awk "$analyze_awk" < "$trace" > "$r/$way.calls"
        du -h "$trace" | cut -f1 > "$r/$way.tracesize"
        [ $keep_traces = 1 ] || rm -f "$trace"
    fi
    t1=$(now)
    echo "$rc" > "$r/$way.rc"
    elapsed "$t0" "$t1" > "$r/$way.time"
    [ -s "$r/$way.status" ] || echo "none" > "$r/$way.status"
}

# check_way NAME WAY REF: prints the way's lines of the report; returns 1
# when it differs from the untraced run REF (untraced or untraced-short).
check_way() {
    local name=$1 way=$2 ref=$3 r=$runs/$1 st rc why=() n0 n1 pat
    st=$(cat "$r/$way.status"); rc=$(cat "$r/$way.rc")
    say "  $way: $(cat "$r/$way.time") s, suite exit $st, orvik-run exit $rc"
    [ "$rc" != 124 ] || why+=("hang: stopped after $timeout_s s")
    [ "$rc" = "$st" ] || why+=("orvik-run exited $rc, the suite $st")
    if ! diff <(outcome "$name" "$r/$ref.out" "$r/$ref.status") \
              <(outcome "$name" "$r/$way.out" "$r/$way.status") > "$r/$way.outcome.diff"; then
        why+=("outcome differs from untraced (< untraced, > $way):")
        sed -n 's/^\([<>]\)/      \1/p' "$r/$way.outcome.diff" | cut -c1-300
    fi
    if ! diff <(filtered "$r/$ref.out") <(filtered "$r/$way.out") > "$r/$way.output.diff"; then
        why+=("output differs: $(grep -c '^[<>]' "$r/$way.output.diff") lines (diff in $r/$way.output.diff)")
    else
        rm -f "$r/$way.output.diff"
    fi
    grep -E '^orvik-run: probes placed' "$r/$way.err" | sort | uniq -c | sort -rn | head -5 |
        sed 's/^ *\([0-9]*\) orvik-run: /    \1 x /'
    grep -E '^orvik-run:' "$r/$way.err" | grep -v -E 'probes placed|no debug information|building the module' |
        cut -c1-200 | sort | uniq -c | sort -rn | head -8 | sed 's/^ *\([0-9]*\) orvik-run: /    orvik-run said (x\1): /'
    if grep -q -E '^orvik-run:.*(lost|dropped)' "$r/$way.err"; then why+=("trace lines lost (see $r/$way.err)"); fi
    if [ -s "$r/$way.summary" ]; then
        # The summary's own totals, over every function.
        awk '/^[^ ].*: [0-9]+ calls?, / {
                 for (i = 1; i <= NF; i++) {
                     if ($(i+1) ~ /^left/) lo += $i
                     if ($(i+1) ~ /^returns?$/ && $(i+2) == "without") wo += $i
                 }
             }
             END { printf "    summary: %d left open, %d returns without their entry\n", lo, wo }' "$r/$way.summary"
    fi
    local c=$r/$way.calls
    if [ -s "$c" ]; then
        say "    calls ($(cat "$r/$way.tracesize" 2>/dev/null) of trace): $(calls_field "$c" calls) entries, $(calls_field "$c" returns) returns, $(calls_field "$c" paired) paired, $(calls_field "$c" open_exit) open at exit, deepest $(calls_field "$c" maxdepth)"
        sed -n '2,$p' "$c" | cut -c1-400 | sed 's/^/  /'
        local alone closed bad
        alone=$(calls_field "$c" ret_alone); closed=$(calls_field "$c" closed); bad=$(calls_field "$c" open_bad)
        [ "${alone:-0}" = 0 ] || why+=("$alone returns without their entry")
        [ "${closed:-0}" = 0 ] || why+=("$closed calls closed without their return")
        [ "${bad:-0}" = 0 ] || why+=("$bad calls open at their process's end below main")
        [ "$(calls_field "$c" calls)" != 0 ] || why+=("no call traced")
        # No exit path of these programs is that deep: such calls never
        # returned at all.
        [ "$(calls_field "$c" deep_exit)" -le "$max_exit_depth" ] ||
            why+=("a process ended with $(calls_field "$c" deep_exit) calls open (more than $max_exit_depth: calls that never returned)")
    else
        why+=("no trace")
    fi
    for pat in 'Segmentation fault' 'Illegal instruction' 'Trace/breakpoint trap' 'Killed' 'Bus error' 'core dumped'; do
        n0=$(grep -c "$pat" "$r/$ref.out"); n1=$(grep -c "$pat" "$r/$way.out")
        [ "$n1" -le "$n0" ] || why+=("$((n1 - n0)) more '$pat' in the output than untraced")
    done
    if [ ${#why[@]} -eq 0 ]; then
        say "    => same as untraced, every call paired"
        return 0
    fi
    local w
    for w in "${why[@]}"; do say "    => DIFFERS: $w"; done
    return 1
}

# ---------------------------------------------------------------- main

ensure_tools
ensure_deb_src
ensure_orvik
say "orvik-run: $orvik"
say "work directory: $dir$([ $quick = 1 ] && echo ' (quick)'), functions: $functions, runs in $runs"

passed=0
failed=0
report=$runs/report.txt
: > "$report"
for name in "${programs[@]}"; do
    if ! build_program "$name"; then
        say "$name: not built" | tee -a "$report"
        failed=$((failed + ${#traced_ways[@]}))
        continue
    fi
    full=full; [ $quick = 1 ] && full=short
    rdir=$runs/$name
    mkdir -p "$rdir"
    { say ""; say "== $name: $(prog_path "$name") ($(nm "$(prog_path "$name")" | grep -c ' [Tt] ') function symbols, $(readelf -sW "$(prog_path "$name")" | awk '$4 == "FUNC" && $7 != "UND"' | wc -l) typed FUNC)"; } | tee -a "$report"
    rm -f "$rdir"/untraced-short.*
    for way in untraced "${traced_ways[@]}"; do
        part=$full; [ "$way" = trap ] && part=short
        ref=untraced; [ "$part" != "$full" ] && ref=untraced-short
        if [ $ref = untraced-short ] && [ ! -e "$rdir/untraced-short.rc" ]; then
            say "  running untraced, the short part (for trap): $(suite_cmd "$name" short | cut -c1-150)"
            run_way "$name" untraced short
            say "  untraced-short: $(cat "$rdir/untraced-short.time") s, $(outcome "$name" "$rdir/untraced-short.out" "$rdir/untraced-short.status" | tr '\n' ';' | cut -c1-300)" | tee -a "$report"
        fi
        say "  running $way: $(suite_cmd "$name" "$part" | cut -c1-150)"
        run_way "$name" "$way" "$part"
        if [ "$way" = untraced ]; then
            say "  untraced: $(cat "$rdir/untraced.time") s, $(outcome "$name" "$rdir/untraced.out" "$rdir/untraced.status" | tr '\n' ';' | cut -c1-300)" | tee -a "$report"
            continue
        fi
        [ $ref = untraced ] || say "  ($way: the short part of the suite, held against its untraced run)" | tee -a "$report"
        check_way "$name" "$way" "$ref" > "$rdir/$way.check"
        res=$?
        tee -a "$report" < "$rdir/$way.check"
        if [ $res = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    done
done
say ""
say "report: $report"
say "$passed passed, $failed failed"
[ $failed = 0 ]
