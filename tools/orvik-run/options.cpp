/*
 * Turns the command line into one options record or one error message, and holds two helpers for
 * output files. Parsing goes in two passes: a loop walks the arguments and notes what each one
 * asks for, then a row of checks refuses combinations that make no sense together, so the order in
 * which options were typed mostly does not matter to them. The first error met ends the parse and
 * becomes the whole result. The file helpers keep no state: one tests whether a path could be
 * written without leaving a new file behind or touching an old one, the other writes a finished
 * text in one go and reports failures, late ones included.
 */
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "generated/limits.h"

namespace orvik::run {

// One string joined from adjacent literals. Names and ranges are typed out here by hand, such as 1
// to 4095 for -b, while parse_options has its own copy, so a change to an option has to be made in
// both places.
const char *const HELP =
    "usage: orvik-run [options] -- PROG [ARGS...]\n"
    "       orvik-run [options] -t PROG -c 'COMMAND'\n"
    "       orvik-run [options] [-t PROG] -p PID\n"
    "       orvik-run [options] -t PROG -a [-- PROG [ARGS...] | -c 'COMMAND']\n"
    "       orvik-run --serve DIR [options] (-- PROG [ARGS...] | -c 'COMMAND' | -p PID)\n"
    "       orvik-run --summary-of TRACEFILE\n"
    "       orvik-run --clean-cache\n"
    "\n"
    "Traces main of PROG (or the functions -f names): runs PROG (or COMMAND through\n"
    "/bin/sh -c, or takes the running process PID and its future children) and\n"
    "writes one line per call and return of each in every process that runs PROG,\n"
    "as it comes. With -a it traces every process of the machine that runs PROG,\n"
    "until SIGINT or SIGTERM (or while the command runs).\n"
    "\n"
    "options:\n"
    "  -t PROG       the program to trace (default: PROG of -- PROG; with -p, the\n"
    "                program that PID runs); looked up in PATH as a shell would\n"
    "  -c COMMAND    run COMMAND through /bin/sh -c (name the program with -t)\n"
    "  -p PID, -x PID\n"
    "                take the running process PID and its future children\n"
    "  -f FUNCTION   a function of PROG to trace instead of main; again for more.\n"
    "                A shell pattern ('parse_*', quoted) traces every function it\n"
    "                matches; NAME@LIB ('str*@libc.so.6') the functions of the\n"
    "                shared library LIB (a soname PROG's loader finds, or a path)\n"
    "                in each process of PROG that loads it, at start or by\n"
    "                dlopen; each costs the module 2 slots per traced process\n"
    "  -m MODULE.so  load this module instead of one built for the program\n"
    "  -a            the whole machine: every process that runs the program, whoever\n"
    "                started it (needs CAP_SYS_ADMIN, and CAP_SYS_PTRACE for other\n"
    "                users' processes: run it as root)\n"
    "  --max-procs N, --max-threads N, --max-skipped N\n"
    "                the module's limits, built into it (default: its own): the\n"
    "                processes it traces at a time (286), the threads that make a\n"
    "                traced call in the session (2048), the skipped probes after\n"
    "                which it ends the session (100); not with -m\n"
    "  -o FILE       write the trace to FILE instead of standard output\n"
    "  -b MB         size of the trace buffer in megabytes (1 to 4095; default:\n"
    "                the module's, 2 MB)\n"
    "  --summary[=FILE]\n"
    "                at the end, per function and per thread: calls, returns,\n"
    "                calls left open, total and self time (without the calls it\n"
    "                makes), durations and their histogram (to standard error, or\n"
    "                FILE), the functions of the highest total first\n"
    "  --summary=all\n"
    "                the summary of every function (by default the 20 of the\n"
    "                highest total time); with --summary=FILE too, into FILE; a\n"
    "                file named all is --summary=./all\n"
    "  --timeline=FILE\n"
    "                write the calls to FILE as Chrome trace events (JSON) on one\n"
    "                timeline of every thread and process, for Perfetto\n"
    "                (ui.perfetto.dev) or chrome://tracing\n"
    "  --folded=FILE\n"
    "                write the calls' stacks to FILE as folded stacks weighted by\n"
    "                self time in microseconds, one root frame per thread\n"
    "                (comm-TID), for flamegraph.pl, inferno or speedscope; also\n"
    "                with --summary-of\n"
    "  --summary-of TRACEFILE\n"
    "                the summary of a saved trace (\"-\": standard input), to\n"
    "                standard output; nothing is traced\n"
    "  --pin         keep the tracer and the command (and its children) on one\n"
    "                CPU: a stop costs least there, but the command sees a single\n"
    "                CPU while traced (not with -p)\n"
    "  --no-pin      the default; accepted for older scripts\n"
    "  --probes=inline|trap\n"
    "                inline (the default): a probe is a jump into code that records\n"
    "                the hit in memory shared with orvik-run, no stop per hit, where\n"
    "                that is safe (else a breakpoint); trap: every probe is a\n"
    "                breakpoint, a stop of the program per hit\n"
    "  -v            at the end, how many probes took which way\n"
    "  --mount DIR   while tracing, the module's files are also at DIR (mounted\n"
    "                through FUSE): DIR/vantrel/orvik/dropped reads the live\n"
    "                count; a reader of DIR/vantrel/orvik/trace0 takes its lines\n"
    "                from orvik-run's own output; .cmd is orvik-run's (busy)\n"
    "  --serve DIR   load the module and serve its files at DIR: whoever opens\n"
    "                DIR/vantrel/orvik/.cmd is the controller (docs/protocol.md).\n"
    "                A command waits before its exec until the controller's\n"
    "                START has started the session (its pid, for the START:\n"
    "                \"orvik-run: command pid N\" on standard error); orvik-run\n"
    "                ends once the controller has sent EXIT and closed .cmd\n"
    "  --clean-cache\n"
    "                remove every module of the module cache; nothing is traced\n"
    "  -h, --help    this text\n"
    "  --version     the version\n"
    "\n"
    "Without -m, the module for the program is built the first time (\"building\n"
    "the module for PROG\") and kept in $XDG_CACHE_HOME/orvik (else ~/.cache/orvik).\n"
    "The cache keeps the modules used last within ORVIK_CACHE_MAX (a size such as\n"
    "500M or 2G; default 1G; 0: no limit); older ones are removed.\n"
    "\n"
    "exit status: 2 usage error; 1 the session could not start, reported errors,\n"
    "or its trace could not be written; otherwise the command's own exit status\n"
    "(128+N if killed by signal N).\n"
    "\n"
    "SIGINT or SIGTERM stops the tracing, and so does a reader of the trace that\n"
    "goes away: the command runs on untraced and orvik-run exits with its status\n"
    "when it ends (a second signal: at once).\n";

namespace {

// A decimal number of digits only (no sign, no blanks) in [lo, hi].
bool parse_number(const std::string &s, int64_t lo, int64_t hi, int64_t *out) {
    // Eighteen digits is the longest input that cannot overflow: 999999999999999999 is below the
    // int64_t maximum of about 9.2e18, so the loop needs no check of its own. Leading zeros count
    // towards the length but are accepted, so "007" gives 7.
    if (s.empty() || s.size() > 18)
        return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        // For "42" v goes 0, 4, 42.
        v = v * 10 + (c - '0');
    }
    // The caller's variable is written only on success; on failure it stays as it was, and some
    // callers pass one that is not initialized.
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Starts from a fresh Parsed, so whatever options were gathered before the error are dropped and
// the caller gets the message alone.
Parsed fail(std::string error) {
    Parsed p;
    p.error = std::move(error);
    return p;
}

} // namespace

// The result carries either an error or options that passed the checks for their action. Option
// names are matched whole: "-b4" or "-m=x" is an unknown option, and only the long options listed
// in the loop may take their value after "=".
Parsed parse_options(const std::vector<std::string> &args) {
    Parsed p;
    Options &o = p.options;
    // Counts the ways given to name what runs: a command after the options, -c, and -p or -x. -a
    // is not counted, because it may stand alone or go with a command.
    int modes = 0;
    bool have_m = false, have_t = false, have_o = false, have_b = false;
    // How the user spelt the attach (-p as strace and perf spell it, or -x),
    // for the messages about it.
    std::string attach = "-p";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Tested before any option, so the first word that is not one starts the command and later
        // dashes belong to it: in "-v ls -l" the -l goes to ls. An empty argument or a lone "-"
        // starts a command too. Values of options never get here, since they are consumed below;
        // that is how "--summary-of -" can mean standard input.
        if (a == "--" || a.empty() || a[0] != '-' || a == "-") {
            // The command: everything from here ("--" itself is left out).
            size_t from = a == "--" ? i + 1 : i;
            // Only a trailing "--" can get here with nothing left, as any other word is itself the
            // start of the command.
            if (from == args.size())
                return fail("-- needs a program after it");
            o.command.assign(args.begin() + long(from), args.end());
            o.mode = Mode::Command;
            ++modes;
            break;
        }
        // Returns at once: later arguments are not looked at and the combination checks are
        // skipped, so "--help" works without anything to trace. An error in an earlier argument is
        // still reported first.
        if (a == "--help" || a == "-h") {
            o.action = Action::Help;
            return p;
        }
        if (a == "--version") {
            o.action = Action::Version;
            return p;
        }
        if (a == "--clean-cache") {
            o.action = Action::CleanCache;
            continue;
        }
        if (a == "--pin") {
            o.pin = true;
            continue;
        }
        // Both spellings set the same flag and the last one wins, so a --no-pin can cancel a --pin
        // that a script put before it.
        if (a == "--no-pin") {
            o.pin = false;
            continue;
        }
        // rfind with position 0 can match only at the start, which makes it a prefix test; 9 is
        // the length of "--probes=".
        if (a.rfind("--probes=", 0) == 0) {
            std::string way = a.substr(9);
            if (way != "inline" && way != "trap")
                return fail("--probes wants inline or trap, not '" + way + "'");
            o.inline_probes = way == "inline";
            continue;
        }
        if (a == "-v") {
            o.verbose = true;
            continue;
        }
        if (a == "-a") {
            o.whole_machine = true;
            continue;
        }
        // The bare form never takes the next argument: in "--summary out.txt" the word out.txt
        // would start the command. A file has to be attached with "=".
        if (a == "--summary") {
            o.summary = true;
            continue;
        }
        if (a.rfind("--summary=", 0) == 0) {
            o.summary = true;
            std::string file = a.substr(10);
            if (file.empty())
                return fail("--summary= needs a file name");
            // A file of that name is ./all; with --summary=FILE as well,
            // every function goes there.
            if (file == "all")
                o.summary_all = true;
            else
                o.summary_file = file;
            continue;
        }
        // Splits "--mount=/tmp/x" into opt "--mount" and value "/tmp/x". Anything else leaves opt
        // as the whole argument, and its value is then the next one.
        std::string opt = a, value;
        bool attached = false;
        // No break is needed: each prefix ends in "=", so at most one of them fits. A new long
        // option that takes a value belongs in this list and in takes_value below.
        for (const char *long_opt :
             {"--summary-of", "--mount", "--serve", "--max-procs", "--max-threads", "--max-skipped",
              "--timeline", "--folded"}) {
            std::string prefix = std::string(long_opt) + "=";
            if (a.rfind(prefix, 0) == 0) {
                opt = long_opt;
                value = a.substr(prefix.size());
                attached = true;
            }
        }
        // Each name accepted here needs its own branch in the chain below, because the final else
        // takes whatever is left as --summary-of.
        bool takes_value = opt == "-m" || opt == "-o" || opt == "-b" || opt == "-c" ||
                           opt == "-x" || opt == "-p" || opt == "-t" || opt == "-f" ||
                           opt == "--summary-of" || opt == "--mount" || opt == "--serve" ||
                           opt == "--max-procs" || opt == "--max-threads" || opt == "--max-skipped" ||
                           opt == "--timeline" || opt == "--folded";
        if (!takes_value)
            return fail("unknown option " + a);
        if (!attached) {
            if (i + 1 >= args.size())
                return fail("option " + opt + " needs a value");
            // The next argument is the value whatever it looks like, so "-o -v" names a file
            // called -v. Advancing i keeps the loop from reading it again as an option.
            value = args[++i];
        }
        // Covers both "--mount=" and an empty next argument. The code below relies on it: an empty
        // mount, timeline or folded string means that the option was not given.
        if (value.empty())
            return fail("option " + opt + " needs a value");
        // True the first time an option is seen, false on a repeat; it marks the flag either way.
        auto once = [&](bool *seen) {
            bool again = *seen;
            *seen = true;
            return !again;
        };
        if (opt == "-m") {
            if (!once(&have_m))
                return fail("-m given twice");
            o.module = value;
        } else if (opt == "-t") {
            if (!once(&have_t))
                return fail("-t given twice");
            o.trace = value;
        } else if (opt == "-f") {
            // The one option here that adds up: names are kept in the order given, and repeats are
            // not removed.
            o.functions.push_back(value);
        } else if (opt == "-o") {
            if (!once(&have_o))
                return fail("-o given twice");
            o.output = value;
        } else if (opt == "-b") {
            int64_t mb;
            if (!once(&have_b))
                return fail("-b given twice");
            if (!parse_number(value, 1, 4095, &mb))
                return fail("-b wants a size in MB from 1 to 4095, not '" + value + "'");
            o.bufsize_mb = int(mb);
        } else if (opt == "--max-procs" || opt == "--max-threads" || opt == "--max-skipped") {
            // The ranges orvik-gen takes (generated/limits.h).
            const bool procs = opt == "--max-procs", threads = opt == "--max-threads";
            // One branch serves three limits through this pointer. A negative value stands for
            // "not given", since 0 is a valid --max-skipped; the repeat test here and the check
            // against -m both depend on that.
            long *limit = procs ? &o.max_procs : threads ? &o.max_threads : &o.max_skipped;
            const int64_t lo = procs || threads ? 1 : 0;
            const int64_t hi = procs     ? VNT_LIMIT_MAX_PROCS
                               : threads ? VNT_LIMIT_MAX_THREADS
                                         : VNT_LIMIT_MAX_SKIPPED;
            int64_t n;
            if (*limit >= 0)
                return fail(opt + " given twice");
            if (!parse_number(value, lo, hi, &n))
                return fail(opt + " wants from " + std::to_string(lo) + " to " +
                            std::to_string(hi) +
                            (procs ? " processes" : threads ? " threads" : " probes") + ", not '" +
                            value + "'");
            *limit = long(n);
        } else if (opt == "--timeline" || opt == "--folded") {
            // Refers to the chosen field itself, so the assignment below fills in the option; the
            // field being non-empty is also the sign of a repeat.
            std::string &file = opt == "--timeline" ? o.timeline : o.folded;
            if (!file.empty())
                return fail(opt + " given twice");
            file = value;
        } else if (opt == "-c") {
            o.mode = Mode::Shell;
            // The command text stays a single argument, so words, quotes and pipes in it are split
            // by the shell and not here.
            o.command = {"/bin/sh", "-c", value};
            ++modes;
        } else if (opt == "-x" || opt == "-p") {
            int64_t pid;
            // Remembered before the number is checked, so that later messages name the option as
            // the user typed it.
            attach = opt;
            // The upper bound makes the cast to pid_t below lossless, and the lower one keeps out
            // 0, which is no process id.
            if (!parse_number(value, 1, INT_MAX, &pid))
                return fail(opt + " wants a process id from 1 to " + std::to_string(INT_MAX) +
                            ", not '" + value + "'");
            o.mode = Mode::Attach;
            o.pid = pid_t(pid);
            ++modes;
        } else if (opt == "--mount" || opt == "--serve") {
            // Both options share the mount field, and serve tells which of them filled it. At this
            // point serve still describes the earlier one: after "--mount A", a "--serve B" finds
            // it false, the kinds differ, and the message says to give only one. Hence serve is
            // assigned only after this test.
            if (!o.mount.empty())
                return fail(o.serve == (opt == "--serve") ? opt + " given twice"
                                                          : "give only one of --mount and --serve");
            o.mount = value;
            o.serve = opt == "--serve";
        } else {
            o.action = Action::SummaryOf;
            o.summary_of = value;
        }
    }
    // The actions that trace nothing are settled first and return, so the session checks below do
    // not ask them for a program.
    if (o.action == Action::CleanCache) {
        // Counts arguments, not meanings, so even a harmless "--clean-cache -v" is refused.
        if (args.size() > 1)
            return fail("--clean-cache empties the module cache: give it nothing else");
        return p;
    }
    if (o.action == Action::SummaryOf) {
        if (modes)
            return fail("--summary-of reads a saved trace: give it nothing to trace");
        if (!o.mount.empty())
            return fail("--summary-of reads a saved trace: it mounts nothing");
        if (!o.timeline.empty())
            return fail("--timeline takes the times the tracer saw of each hit: give it with "
                        "a session, not --summary-of (--folded comes from the lines alone)");
        return p;
    }
    // -a alone is enough here; whether it also names a program is checked further down.
    if (modes == 0 && !o.whole_machine)
        return fail("nothing to trace: give -- PROG, -c 'COMMAND', -p PID or -a");
    // Also catches the same way given twice, such as two -c. Past this point mode is the single
    // one given and not just the last of several, which the checks below rely on.
    if (modes > 1)
        return fail("give only one of -- PROG, -c 'COMMAND' and " + attach + " PID");
    if (o.whole_machine && o.mode == Mode::Attach)
        return fail("-a traces the whole machine: give no " + attach + " PID with it");
    // With mode None there is no command whose program could serve as the default, so it has to be
    // named by -t or come with the module.
    if (o.whole_machine && o.mode == Mode::None && !have_m && !have_t)
        return fail("-a needs -t PROG, the program to trace (or -m MODULE.so)");
    if (have_m && have_t)
        return fail("-m and -t both say what to trace: give one of them");
    if (have_m && (o.max_procs >= 0 || o.max_threads >= 0 || o.max_skipped >= 0)) {
        // Names just one limit even if several were given, the first in this order.
        std::string limit = o.max_procs >= 0     ? "--max-procs"
                            : o.max_threads >= 0 ? "--max-threads"
                                                 : "--max-skipped";
        return fail(limit + " and -m: a module's limits are built into it (orvik-build " + limit +
                    "); give one of them");
    }
    if (have_m && !o.functions.empty())
        return fail("-f and -m: the module decides which functions it traces; give one of "
                    "them");
    // The command starts with /bin/sh here, so its first word does not tell which program is
    // meant.
    if (o.mode == Mode::Shell && !have_m && !have_t)
        return fail("-c needs -t PROG, the program to trace (or -m MODULE.so)");
    if (o.mode == Mode::Attach && o.pin)
        return fail("--pin applies to a command that orvik-run starts, not to " + attach);
    if (o.mode == Mode::None && o.pin)
        return fail("--pin applies to a command that orvik-run starts, not to -a alone");
    if (o.serve && have_o)
        return fail("with --serve the controller reads the trace: -o has nothing to write");
    // Every form of --summary sets this flag, so --summary=all and --summary=FILE are refused as
    // well.
    if (o.serve && o.summary)
        return fail("with --serve the controller reads the trace: --summary has nothing to sum up");
    // The first piece is made a std::string because two character pointers cannot be added. If
    // both files were given, the message names --timeline.
    if (o.serve && (!o.timeline.empty() || !o.folded.empty()))
        return fail(std::string("with --serve the controller reads the trace: ") +
                    (o.timeline.empty() ? "--folded" : "--timeline") + " has nothing to draw");
    return p;
}

// Returns an empty string if the path looks writable, otherwise the reason, ready to print. The
// answer describes the moment of the call, so whoever opens the file later still has to check that
// open.
std::string unwritable_output(const std::string &path) {
    // A new file is created to see that it can be, and removed again.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    // O_EXCL guarantees that success means this call created the file, so removing it cannot
    // delete anything of the user's.
    if (fd >= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return "";
    }
    // Any other error is final, such as a missing directory or one without write permission.
    // EEXIST only says that the name is taken, which the tests below look into.
    if (errno != EEXIST)
        return path + ": " + std::strerror(errno);
    // One that is there is not opened: a FIFO would wait for its reader.
    struct stat st;
    if (::stat(path.c_str(), &st) < 0)
        return errno == ENOENT ? "" : path + ": " + std::strerror(errno); // ENOENT: a dangling link
    // Needs its own test, because a directory can pass the write permission check below and still
    // cannot be opened for writing.
    if (S_ISDIR(st.st_mode))
        return path + ": " + std::strerror(EISDIR);
    // AT_EACCESS checks with the effective user and group, as a real open does; without it the
    // real ids would be used, and the two can differ.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) < 0)
        return path + ": " + std::strerror(errno);
    return "";
}

// Replaces what the file held. An empty text counts as success and leaves an empty file; after a
// failure a part of the text may remain. *why is set only when the result is false.
bool write_file(const std::string &path, const std::string &text, std::string *why) {
    FILE *f = std::fopen(path.c_str(), "we"); // close-on-exec: a traced command runs on
    if (!f) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved now because fclose below may change errno.
    int e = errno;
    // The text may still sit in the stream's buffer, so a full disk can show up only when fclose
    // flushes it. Its error is taken only if the write had succeeded, which keeps the first cause
    // in the message.
    if (std::fclose(f) != 0 && ok)
        ok = false, e = errno;
    if (!ok)
        *why = path + ": " + std::strerror(e);
    return ok;
}

} // namespace orvik::run
