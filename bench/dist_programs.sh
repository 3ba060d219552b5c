#!/usr/bin/env bash
# bench/dist_programs.sh: a distribution's own 32-bit programs, traced as shipped.
#
# Downloads Debian's i386 packages of a list of everyday programs (apt-get
# download; i386 is added to dpkg's architectures when missing), with the
# i386 libraries they depend on (apt-cache depends --recurse, the lib* and
# zlib* packages only), unpacks them with dpkg -x into one tree, and runs every
# 32-bit ELF executable of its bin and sbin dirs, with LD_LIBRARY_PATH at
# the tree's lib dirs. These are Debian's builds: position-independent,
# stripped, -O2, nothing rebuilt for orvik.
#
# Each executable is run three ways, stdin /dev/null:
#
#   untraced   PROG ARGS
#   inline     orvik-run -o TRACE -- PROG ARGS
#   trap       orvik-run --probes=trap -o TRACE -- PROG ARGS
#
# ARGS is the first of "--version", "--help" and no argument with which
# the untraced run exits within 5 s. A traced way is ok when its standard
# output and exit status are the untraced run's and its trace has main's
# entry, and main's return when the program returned from main (a trace
# with main's entry and no return counts as ok when the untraced exit
# status is what the program's exit() gave: the way cannot tell, so the
# line says "no return"; programs that print their version and call exit
# from inside main, as coreutils do, end that way).
#
# Prints one line per executable and way:
#   PROG WAY traced ok[, no return] [(probe: inline|breakpoint)]
#   PROG WAY refused: orvik-run's first error line
#   PROG WAY differs: stdout | status U -> T | no main entry | timeout
#   PROG - not run: a library it needs is not in the tree, or it does not
#                   exit within 5 s untraced (not counted as run)
# and a total: how many executables ran, how many of them were traced with
# main in every way (and how many of those with main's return), the
# percentage, and the count per way.
#
# Time: downloading and unpacking the default list (42 packages with the
# libraries) takes about 2 minutes; its 138 executables, 4 at a time, about
# 2.5 minutes the first time (the first traced run of each builds its
# module, about 2.5 s; orvik-run's module cache keeps it), 100 s after.
#
# Usage: bench/dist_programs.sh [options] [PACKAGE...]
#   PACKAGE...      the i386 packages whose programs are run (default: the
#                   list below)
#   --dir DIR       the work directory (default $ORVIK_DIST_DIR, else
#                   /tmp/orvik-dist): debs/, root/ (the unpacked tree),
#                   runs/PROG.{ARGS,untraced,inline,trap}.{out,err,status,
#                   trace}, report.txt
#   --orvik PATH    the orvik-run to use (default $ORVIK_RUN, else
#                   build/tools/orvik-run/orvik-run of this tree)
#   --ways LIST     inline,trap (the default), or one of them
#   --only REGEX    only the executables whose name matches REGEX
#   --jobs N        executables run at a time (default 4)
#   --timeout SECS  a traced run that takes longer is stopped: "timeout"
#                   (default 120; the first run of a program builds its
#                   module)
#   -h, --help      this text
#
# Needs root (apt-get, dpkg --add-architecture; orvik-run's ptrace).
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
dir=${ORVIK_DIST_DIR:-/tmp/orvik-dist}
orvik=${ORVIK_RUN:-$here/build/tools/orvik-run/orvik-run}
ways=inline,trap
only=
jobs=4
tmo=120
default_pkgs="coreutils grep sed gzip tar bzip2 xz-utils findutils diffutils
  jq sqlite3 lua5.4 bc file less patch make bash gawk zstd"
pkgs=

while [ $# -gt 0 ]; do
  case $1 in
    --dir) dir=$2; shift 2 ;;
    --orvik) orvik=$2; shift 2 ;;
    --ways) ways=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --timeout) tmo=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "dist_programs.sh: unknown option $1" >&2; exit 2 ;;
    *) pkgs="$pkgs $1"; shift ;;
  esac
done
pkgs=${pkgs:-$default_pkgs}

if [ ! -x "$orvik" ]; then
  echo "dist_programs.sh: no orvik-run at $orvik (build the tree, or --orvik)" >&2
  exit 2
fi

# --- the packages --------------------------------------------------------
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386 && apt-get update -qq || exit 2
fi
mkdir -p "$dir/debs" "$dir/root" "$dir/runs"
cd "$dir/debs" || exit 2

want=
for p in $pkgs; do want="$want $p:i386"; done
# The libraries the programs load; other dependencies (dpkg, perl-base,
# debconf...) bring programs of their own, not libraries, and are left out.
libs=$(apt-cache depends --recurse --no-recommends --no-suggests \
         --no-conflicts --no-breaks --no-replaces --no-enhances $want 2>/dev/null |
       grep -v '^ ' | grep -E '^(lib|zlib)[^<]*:i386$' | sort -u)
for p in $want $libs; do
  name=${p%:i386}
  ls "${name}"_*_i386.deb >/dev/null 2>&1 && continue
  if apt-get -o APT::Sandbox::User=root download -qq "$p" >/dev/null 2>"$name.err"; then
    rm -f "$name.err"
  else
    echo "dist_programs.sh: cannot download $p: $(head -1 "$name.err")" >&2
  fi
done
for d in *_i386.deb; do
  stamp="$dir/root/.x.$d"
  [ -e "$stamp" ] && continue
  dpkg -x "$d" "$dir/root" && touch "$stamp"
done

root=$dir/root
ldpath=
for l in lib/i386-linux-gnu usr/lib/i386-linux-gnu lib usr/lib; do
  [ -d "$root/$l" ] && ldpath=${ldpath:+$ldpath:}$root/$l
done
export LD_LIBRARY_PATH=$ldpath

# A 32-bit x86 ELF executable (ET_EXEC or ET_DYN), not a script or a
# library: the magic, class 1, e_type 2 or 3, e_machine 3, and an
# interpreter or an entry point.
is_elf32() {
  local h
  h=$(od -An -tx1 -N20 "$1" 2>/dev/null | tr -d ' \n')
  case $h in
    7f454c4601*) ;;
    *) return 1 ;;
  esac
  case ${h:32:4} in
    0200|0300) ;;
    *) return 1 ;;
  esac
  [ "${h:36:4}" = 0300 ]
}

progs=()
for b in bin sbin usr/bin usr/sbin; do
  [ -d "$root/$b" ] || continue
  for f in "$root/$b"/*; do
    [ -f "$f" ] && [ ! -L "$f" ] && [ -x "$f" ] || continue
    if [ -n "$only" ] && ! [[ $(basename "$f") =~ $only ]]; then continue; fi
    is_elf32 "$f" && progs+=("$f")
  done
done

# --- one executable ------------------------------------------------------
# Writes its lines to runs/NAME.result.
one() {
  local f=$1 name args a st r way out
  name=$(basename "$f")
  out=$dir/runs/$name
  args=none
  for a in --version --help ''; do
    timeout -k 1 5 "$f" $a </dev/null >"$out.untraced.out" 2>"$out.untraced.err"
    st=$?
    if [ $st -ne 124 ] && [ $st -ne 137 ]; then args=${a:-'(none)'}; break; fi
  done
  if [ "$args" = none ]; then
    echo "$name - not run: does not exit within 5 s untraced (--version, --help, no argument)" >"$out.result"
    return
  fi
  echo "$st" >"$out.untraced.status"
  if [ $st -eq 127 ] && grep -q 'error while loading shared libraries' "$out.untraced.err"; then
    echo "$name - not run: $(grep -m1 'error while loading' "$out.untraced.err" | sed 's/.*: error/error/')" >"$out.result"
    return
  fi
  echo "$args" >"$out.args"
  [ "$args" = '(none)' ] && a= || a=$args
  : >"$out.result"
  for way in ${ways//,/ }; do
    rm -f "$out.$way.trace"
    timeout -k 5 "$tmo" "$orvik" -v --probes="$way" -o "$out.$way.trace" -- "$f" $a \
      </dev/null >"$out.$way.out" 2>"$out.$way.err"
    r=$?
    echo "$r" >"$out.$way.status"
    local what=
    if [ $r -eq 124 ] || [ $r -eq 137 ]; then
      what="differs: timeout after ${tmo}s"
    elif [ $r -ne 0 ] && [ ! -s "$out.$way.trace" ] &&
         grep -v -e '^orvik-run: warning:' -e '^orvik-run: building' "$out.$way.err" |
           grep -q '^orvik-run:'; then
      what="refused: $(grep -v -e '^orvik-run: warning:' -e '^orvik-run: building' \
                         "$out.$way.err" | grep -m1 '^orvik-run:')"
    else
      local d=
      cmp -s "$out.$way.out" "$out.untraced.out" || d="$d stdout,"
      [ "$r" = "$st" ] || d="$d status $st -> $r,"
      grep -qE 'function\("main[@"].*\.call( |$)' "$out.$way.trace" 2>/dev/null ||
        d="$d no main entry,"
      local e
      e=$(grep -m1 -E '^orvik-run:.*(error|lost|skipp|fail)' "$out.$way.err")
      [ -n "$e" ] && d="$d stderr: $e,"
      # -v says how main's probe was placed: inline may fall back to a
      # breakpoint where a jump cannot be patched in safely.
      local how
      how=$(grep -m1 -oE '^orvik-run: probes placed: [0-9]+ inline' "$out.$way.err" |
            awk '{print $4 == 0 ? "breakpoint" : "inline"}')
      if [ -n "$d" ]; then
        what="differs:${d%,}"
      elif grep -qE ' main return=' "$out.$way.trace"; then
        what="traced ok"
      else
        what="traced ok, no return"
      fi
      [ "$way" = inline ] && [ -n "$how" ] && what="$what (probe: $how)"
    fi
    echo "$name $way $what" >>"$out.result"
  done
}

export -f one
export dir ways tmo orvik
printf '%s\n' "${progs[@]}" | xargs -P "$jobs" -I{} bash -c 'one "$@"' _ {}

# --- the report ----------------------------------------------------------
report=$dir/report.txt
: >"$report"
for f in "${progs[@]}"; do
  cat "$dir/runs/$(basename "$f").result" >>"$report"
done
cat "$report"
found=${#progs[@]}
notrun=$(grep -c ' - not run:' "$report")
ran=$((found - notrun))
nways=0; for w in ${ways//,/ }; do nways=$((nways + 1)); done
okall=0
returned=0
for f in "${progs[@]}"; do
  n=$(grep -cE ' traced ok( \(probe: [a-z]+\))?$' "$dir/runs/$(basename "$f").result")
  [ "$n" -eq "$nways" ] && returned=$((returned + 1))
  n=$(grep -c ' traced ok' "$dir/runs/$(basename "$f").result")
  [ "$n" -eq "$nways" ] && okall=$((okall + 1))
done
summary="$found executables, $ran ran ($notrun not run untraced); traced with main in every way: $okall ($((ran ? 100 * okall / ran : 0))%), $returned of them with main's return"
for w in ${ways//,/ }; do
  n=$(grep -c "^[^ ]* $w traced ok" "$report")
  summary="$summary; $w: $n ($((ran ? 100 * n / ran : 0))%)"
done
ninl=$(grep -c '(probe: inline)' "$report")
summary="$summary; main's probe inline in the inline way: $ninl"
echo "$summary" | tee -a "$report"
[ "$okall" -eq "$ran" ] && [ "$notrun" -eq 0 ]
