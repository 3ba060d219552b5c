#!/usr/bin/env bash
# The bash completion of orvik-run and orvik-build, driven as bash drives
# it: COMP_WORDS split as readline splits them (at "=" too), COMP_CWORD
# the word under the cursor, and the function's COMPREPLY compared with
# what it must offer. A table of cases; each failing one is shown.
#
# completion_test.sh COMPLETION_FILE EXAMPLES_DIR [GEN_CASES_DIR [TOOLS_DIR]]
# (TOOLS_DIR: where orvik-gen is, put on PATH for the names nm does not
# show.) Exit status 77 (skipped) without the examples or nm.
set -uo pipefail
completion=$(realpath "$1") examples=$(realpath "$2") cases=${3:+$(realpath "$3")} tools=${4:+$(realpath "$4")}
[ -z "$tools" ] || PATH=$tools:$PATH
[ -x "$examples/calls" ] || { echo "skipped: no examples (a compiler for -m32)"; exit 77; }
command -v nm >/dev/null || { echo "skipped: no nm (binutils)"; exit 77; }

# The completion alone, as without the bash-completion package; compopt
# works only inside a completion that readline runs, so it is a no-op here.
compopt() { :; }
# shellcheck source=/dev/null
source "$completion"

failed=0
# complete CWORD WORDS...: COMPREPLY for the command line WORDS with the
# cursor on word CWORD.
complete_at() {
    local cword=$1 fn
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$cword
    COMPREPLY=()
    fn=_orvik_run
    [ "$1" = orvik-build ] && fn=_orvik_build
    "$fn" "$1" "${COMP_WORDS[cword]}" "${COMP_WORDS[cword - 1]}"
}

# check CWORD WORDS... :: WANT...: COMPREPLY for the command line WORDS
# with the cursor on word CWORD is WANT, in any order. (With SEP set, SEP
# in place of "::", for WORDS that hold "::".)
check() {
    local cword=$1 sep=${SEP:-::}
    shift
    local -a words=() want=()
    while [ "$1" != "$sep" ]; do words+=("$1"); shift; done
    shift
    want=("$@")
    complete_at "$cword" "${words[@]}"
    local got want_s
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    want_s=$(printf '%s\n' "${want[@]}" | sort | tr '\n' ' ')
    [ ${#want[@]} -gt 0 ] || want_s=$(printf '\n' | tr '\n' ' ')
    [ ${#COMPREPLY[@]} -gt 0 ] || got=$(printf '\n' | tr '\n' ' ')
    if [ "$got" != "$want_s" ]; then
        echo "FAILED: ${words[*]} (cursor on word $cword)"
        echo "  want: $want_s"
        echo "  got:  $got"
        failed=1
    fi
}

calls=$examples/calls
parse=(parse_args parse_file parse_local parse_x)
tmp=$(mktemp -d)
churn=
trap 'rm -rf "$tmp"; [ -z "$churn" ] || kill "$churn" 2>/dev/null' EXIT
mkdir "$tmp/d"
: >"$tmp/m.so"
: >"$tmp/notes.txt"
# Files of the working directory are offered where a file is: none here.
cd "$tmp/d"

# Options.
check 1 orvik-run --cl :: --clean-cache
check 1 orvik-run --su :: --summary --summary= --summary-of
check 1 orvik-run --pro :: --probes=
check 3 orvik-run -m x.so - :: -t -c -p -x -f -m -a -o -b --summary --summary= --summary-of --timeline= --folded= \
    --pin --no-pin --probes= -v --mount --serve --max-procs --max-threads --max-skipped --clean-cache -h --help --version
# -f: the functions of the program of "-- PROG", of a first word with no
# "--", of -t, wherever they stand; of what the process of -p runs.
check 2 orvik-run -f pa -- "$calls" :: "${parse[@]}"
check 2 orvik-run -f pa "$calls" :: "${parse[@]}"
check 4 orvik-run -t "$calls" -f pa :: "${parse[@]}"
check 2 orvik-run -f ma -t "$calls" -c "$calls x" :: main
check 4 orvik-run -f main -f he -- "$calls" :: helper
# -f NAME@: the libraries the program needs.
[ -x "$examples/libuse" ] &&
    check 2 orvik-run -f fx_add@ -- "$examples/libuse" :: fx_add@libfixture.so fx_add@libc.so.6
check 2 orvik-run -f "" -- "$calls" :: $(nm --defined-only "$calls" | awk '$2 == "T" || $2 == "t" { print $3 }')
# A stripped program: the functions it exports (calls built -rdynamic,
# stripped; parse_local is static).
if [ -n "$cases" ] && [ -x "$cases/calls-stripped" ]; then
    check 2 orvik-run -f pa -- "$cases/calls-stripped" :: parse_args parse_file parse_x
fi
# With orvik-gen: what nm does not show. A C++ function by its qualified
# name, quoted as the shell needs it (or in the quote the word opens);
# where readline splits words at ":", only what follows the last ":".
cxx=$examples/cxxnames
if [ -n "$tools" ] && [ -x "$tools/orvik-gen" ] && [ -x "$cxx" ]; then
    COMP_WORDBREAKS=$' \t\n"\'><=;|&('
    check 2 orvik-run -f shop::tw -- "$cxx" :: 'shop::twice\<int\>' 'shop::twice\<unsigned\ long\>'
    check 2 orvik-run -f "(anon" -- "$cxx" :: '\(anonymous\ namespace\)::hidden'
    check 2 orvik-run -f "'shop::T" -- "$cxx" :: "'shop::Till::add'" "'shop::Till::total'"
    check 2 orvik-run -f _ZN12 -- "$cxx" :: _ZN12_GLOBAL__N_16hiddenEi # its symbol, as nm shows it
    COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
    SEP='=>' check 4 orvik-run -f shop :: tw -- "$cxx" '=>' 'twice\<int\>' 'twice\<unsigned\ long\>'
    SEP='=>' check 5 orvik-run -f shop :: Till :: -- "$cxx" '=>' add total
    SEP='=>' check 4 orvik-build -f shop :: T "$cxx" '=>' Till::add Till::total
    # A stripped program's main, found from its entry point.
    [ -z "$cases" ] || check 2 orvik-run -f "" -- "$cases/hello-stripped" :: main
fi
# A program looked up in PATH, as orvik-run looks it up.
PATH=$examples:$PATH check 2 orvik-run -f pa -- calls :: "${parse[@]}"
# No program, or none that can be read: nothing.
check 2 orvik-run -f pa -- ::
check 2 orvik-run -f pa -- /nonexistent/prog ::
"$examples/churn" 0 >/dev/null 2>&1 &
churn=$!
# Until its exec is done, the process runs this shell's program.
for _ in $(seq 500); do
    [ "$(readlink "/proc/$churn/exe")" = "$examples/churn" ] && break
    sleep 0.01
done
check 4 orvik-run -p "$churn" -f ma :: main
check 4 orvik-run -x "$churn" -f ma :: main
# -p and -x: the process ids of the machine (which come and go: each one
# offered begins with what was typed, and the one that runs is there).
for opt in -p -x; do
    complete_at 2 orvik-run "$opt" "$churn"
    if ! printf '%s\n' "${COMPREPLY[@]}" | grep -qxF "$churn" ||
        printf '%s\n' "${COMPREPLY[@]}" | grep -qvE "^$churn[0-9]*\$"; then
        echo "FAILED: orvik-run $opt $churn: offered ${COMPREPLY[*]}"
        failed=1
    fi
done
# Values after "=" (readline makes "=" a word of its own).
check 2 orvik-run --probes = :: inline trap
check 3 orvik-run --probes = t :: trap
check 3 orvik-run --summary = "$tmp/no" :: "$tmp/notes.txt"
check 3 orvik-run --timeline = "$tmp/no" :: "$tmp/notes.txt"
check 2 orvik-run --folded "$tmp/no" :: "$tmp/notes.txt"
check 3 orvik-run --mount = "$tmp/" :: "$tmp/d"
# Files and directories where an option takes them.
check 2 orvik-run -o "$tmp/no" :: "$tmp/notes.txt"
check 2 orvik-run -m "$tmp/" :: "$tmp/m.so" "$tmp/d"
check 2 orvik-run --serve "$tmp/" :: "$tmp/d"
check 2 orvik-run -b "" ::
# The command's own words are the command's: its -f is not orvik-run's.
check 4 orvik-run -- "$calls" -f ma ::
check 2 orvik-run -- "$examples/cal" :: "$examples/callexit" "$examples/calls" "$examples/calls-pie"
# orvik-build: its options, the functions of its program.
check 1 orvik-build - :: -o -f --max-procs --max-threads --max-skipped -h --help
check 2 orvik-build -f ma "$calls" :: main
check 5 orvik-build "$calls" -o m.so -f pa :: "${parse[@]}"

[ $failed -eq 0 ] && echo "the completion offers what each case wants"
exit $failed
