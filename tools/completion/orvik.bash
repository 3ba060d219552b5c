# bash completion for orvik-run and orvik-build, installed under both
# names in bash-completion's directory (share/bash-completion/completions),
# or sourced from a shell's own start-up file.
#
# It completes the options; the functions of the program for -f (as nm
# shows them, and as -f takes them where orvik-gen names them: C++ ones
# qualified, quoted as the shell needs; of the program of -t, else the
# command, else the one that the process of -p runs), and after NAME@ the
# libraries it needs; process ids for -p; files and directories where an
# option takes them; and after the options the command itself, as bash
# would complete it alone.
#
# The option lists are those of --help (a test compares them).

_orvik_run_options='-t -c -p -x -f -m -a -o -b --summary --summary= --summary-of --timeline= --folded= --pin --no-pin --probes= -v --mount --serve --max-procs --max-threads --max-skipped --clean-cache -h --help --version'
_orvik_build_options='-o -f --max-procs --max-threads --max-skipped -h --help'

# The options whose value is the next word (or follows "=" for the long
# ones).
_orvik_takes_value() {
    case $1 in
    -t | -c | -p | -x | -f | -m | -o | -b | --summary-of | --timeline | --folded | --mount | --serve | --max-procs | --max-threads | --max-skipped) return 0 ;;
    esac
    return 1
}

# orvik-gen, which names a program's functions as -f takes them: on PATH,
# else beside orvik-run or orvik-build (one prefix holds all three).
_orvik_gen() {
    local g
    g=$(type -P orvik-gen) && { printf '%s\n' "$g"; return 0; }
    for g in orvik-run orvik-build; do
        g=$(type -P "$g") || continue
        g=$(dirname -- "$(readlink -f -- "$g")")
        [[ -x $g/orvik-gen ]] && { printf '%s\n' "$g/orvik-gen"; return 0; }
        [[ -x $g/../orvik-gen ]] && { printf '%s\n' "$g/../orvik-gen"; return 0; }
    done
    return 1
}

# The functions PROG defines, one a line: nm's T and t symbols; of a
# stripped program, those it exports (nm -D); and, where orvik-gen is
# there, the names -f takes that nm does not show: a C++ function's
# qualified name, a stripped program's main.
_orvik_functions() {
    local prog=$1 syms gen
    [[ -n $prog ]] || return 0
    [[ $prog == */* ]] || prog=$(type -P -- "$prog") || return 0
    [[ -f $prog && -r $prog ]] || return 0
    syms=$(nm --defined-only -- "$prog" 2>/dev/null)
    [[ -n $syms ]] || syms=$(nm -D --defined-only -- "$prog" 2>/dev/null)
    {
        [[ -z $syms ]] || printf '%s\n' "$syms" | while read -r _ type name _; do
            [[ $type == [Tt] ]] && printf '%s\n' "$name"
        done
        gen=$(_orvik_gen) && "$gen" --list-functions "$prog" 2>/dev/null
    } | sort -u
}

# Sets COMPREPLY to the functions of $1 (one a line) that begin with what
# $2 says (a quote it opens and backslashes left out), each as the shell
# needs it: quoted ("shop::twice\<int\>"), or closed in the quote $2
# opened. Where readline splits words at ":" (COMP_WORDBREAKS), it
# replaces only what follows the last ":" of an unquoted word: the part
# before is left out of the reply.
_orvik_reply_functions() {
    local IFS=$'\n' f want=$2 quote= colon= q
    COMPREPLY=()
    [[ -n $1 ]] || return 0
    if [[ $want == [\'\"]* ]]; then
        quote=${want:0:1}
        want=${want:1}
    else
        want=${want//\\/}
        [[ $COMP_WORDBREAKS == *:* && $want == *:* ]] && colon=${want%"${want##*:}"}
    fi
    for f in $1; do
        [[ $f == "$want"* ]] || continue
        if [[ -n $quote ]]; then
            COMPREPLY+=("$quote$f$quote")
        else
            printf -v q '%q' "${f#"$colon"}"
            COMPREPLY+=("$q")
        fi
    done
}

# NAME@SONAME for each library PROG needs (its DT_NEEDED, as objdump -p
# shows it): what -f NAME@ completes to.
_orvik_libraries() {
    local prog=$1 name=$2
    [[ -n $prog ]] || return 0
    [[ $prog == */* ]] || prog=$(type -P -- "$prog") || return 0
    [[ -f $prog && -r $prog ]] || return 0
    objdump -p -- "$prog" 2>/dev/null | while read -r tag lib _; do
        [[ $tag == NEEDED ]] && printf '%s@%s\n' "$name" "$lib"
    done
}

# The functions for -f: PROG's, or after NAME@ the libraries it needs.
_orvik_function_words() {
    if [[ $2 == *@* ]]; then
        _orvik_libraries "$1" "${2%%@*}"
    else
        _orvik_functions "$1"
    fi
}

# The process ids of the machine.
_orvik_pids() {
    local d
    for d in /proc/[0-9]*; do
        printf '%s\n' "${d#/proc/}"
    done
}

# The words of the command line with each "--OPTION = VALUE" that bash
# split at "=" joined again, into _orvik_words (_orvik_at: where each began
# in COMP_WORDS); the word being completed is _orvik_words[_orvik_cword].
_orvik_join_words() {
    _orvik_words=()
    _orvik_at=()
    _orvik_cword=-1
    local i=0 first n=${#COMP_WORDS[@]} w
    while ((i < n)); do
        first=$i
        w=${COMP_WORDS[i]}
        if [[ $w == --* && $w != *=* && ${COMP_WORDS[i + 1]-} == = ]]; then
            w+==
            ((i += 1))
            if ((i + 1 < n)); then
                ((i += 1))
                w+=${COMP_WORDS[i]}
            fi
        fi
        # A C++ name (shop::Till::add), which readline splits at each "::".
        while [[ $COMP_WORDBREAKS == *:* && ${COMP_WORDS[i + 1]-} =~ ^:+$ ]]; do
            ((i += 1))
            w+=${COMP_WORDS[i]}
            if ((i + 1 < n)) && [[ ! ${COMP_WORDS[i + 1]} =~ ^:+$ ]] && ((COMP_CWORD != i)); then
                ((i += 1))
                w+=${COMP_WORDS[i]}
            fi
        done
        _orvik_words+=("$w")
        _orvik_at+=("$first")
        ((COMP_CWORD >= first && COMP_CWORD <= i)) && _orvik_cword=$((${#_orvik_words[@]} - 1))
        ((i += 1))
    done
    ((_orvik_cword >= 0)) || _orvik_cword=$((${#_orvik_words[@]} - 1))
    return 0
}

# Sets COMPREPLY to the words of $1 (one a line) that begin with $2.
_orvik_reply() {
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$1" -- "$2"))
}

_orvik_reply_files() {
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$1"))
}

_orvik_reply_dirs() {
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -d -- "$1"))
}

_orvik_run() {
    _orvik_join_words
    local cur=${_orvik_words[_orvik_cword]} i w prog= pid= command_at=0
    # What the other words say: the program (-t), the process (-p), where
    # the command begins.
    for ((i = 1; i < ${#_orvik_words[@]}; i++)); do
        w=${_orvik_words[i]}
        if ((i == _orvik_cword)); then
            continue
        elif [[ $w == -- ]]; then
            ((i + 1 < ${#_orvik_words[@]})) && command_at=$((i + 1))
            break
        elif [[ $w == -t || $w == -p || $w == -x ]]; then
            ((i + 1 != _orvik_cword)) || break
            [[ $w == -t ]] && prog=${_orvik_words[i + 1]} || pid=${_orvik_words[i + 1]}
            ((i++))
        elif _orvik_takes_value "$w"; then
            ((i++))
        elif [[ $w != -* ]]; then
            command_at=$i
            break
        fi
    done
    if ((command_at && _orvik_cword >= command_at)); then
        # The command: as bash completes it on its own line.
        if declare -F _command_offset >/dev/null; then
            # In bash's own words, which keep "=" apart.
            _command_offset "${_orvik_at[command_at]}"
        elif ((_orvik_cword == command_at)); then
            compopt -o filenames 2>/dev/null
            local IFS=$'\n'
            COMPREPLY=($(compgen -c -- "$cur"))
        else
            _orvik_reply_files "$cur"
        fi
        return 0
    fi
    [[ -n $prog ]] || ((command_at == 0)) || prog=${_orvik_words[command_at]}
    [[ -n $prog || -z $pid ]] || prog=$(readlink "/proc/$pid/exe" 2>/dev/null)

    local prev=
    ((_orvik_cword > 0)) && prev=${_orvik_words[_orvik_cword - 1]}
    case $cur in
    --summary=* | --summary-of=* | --timeline=* | --folded=*)
        _orvik_reply_files "${cur#*=}"
        return 0
        ;;
    --probes=*)
        _orvik_reply $'inline\ntrap' "${cur#*=}"
        return 0
        ;;
    --mount=* | --serve=*)
        _orvik_reply_dirs "${cur#*=}"
        return 0
        ;;
    esac
    case $prev in
    -f)
        _orvik_reply_functions "$(_orvik_function_words "$prog" "$cur")" "$cur"
        return 0
        ;;
    -p | -x)
        _orvik_reply "$(_orvik_pids)" "$cur"
        return 0
        ;;
    -t)
        if [[ $cur == */* ]]; then
            _orvik_reply_files "$cur"
        else
            compopt -o filenames 2>/dev/null
            local IFS=$'\n'
            COMPREPLY=($(compgen -c -- "$cur"))
        fi
        return 0
        ;;
    -m)
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -X '!*.so' -- "$cur") $(compgen -d -- "$cur"))
        return 0
        ;;
    -o | --summary-of | --timeline | --folded)
        _orvik_reply_files "$cur"
        return 0
        ;;
    --mount | --serve)
        _orvik_reply_dirs "$cur"
        return 0
        ;;
    -c | -b)
        COMPREPLY=()
        return 0
        ;;
    esac
    if [[ $cur == -* ]]; then
        _orvik_reply "${_orvik_run_options// /$'\n'}" "$cur"
        # "--summary=", "--timeline=", "--folded=" and "--probes=" take their
        # value in the same word.
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    else
        # The command, with no "--" before it.
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -c -- "$cur"))
    fi
    return 0
}

_orvik_build() {
    _orvik_join_words
    local cur=${_orvik_words[_orvik_cword]} i w prog=
    local prev=
    ((_orvik_cword > 0)) && prev=${_orvik_words[_orvik_cword - 1]}
    for ((i = 1; i < ${#_orvik_words[@]}; i++)); do
        w=${_orvik_words[i]}
        if ((i == _orvik_cword)); then
            continue
        elif [[ $w == -o || $w == -f ]]; then
            ((i++))
        elif [[ $w != -* ]]; then
            prog=$w
        fi
    done
    case $prev in
    -f)
        _orvik_reply_functions "$(_orvik_function_words "$prog" "$cur")" "$cur"
        ;;
    -o)
        _orvik_reply_files "$cur"
        ;;
    *)
        if [[ $cur == -* ]]; then
            _orvik_reply "${_orvik_build_options// /$'\n'}" "$cur"
        else
            _orvik_reply_files "$cur"
        fi
        ;;
    esac
    return 0
}

complete -F _orvik_run orvik-run
complete -F _orvik_build orvik-build
