// orvik-run on real processes when things go wrong: the command killed in
// the middle of its trace, orvik-run stopped while a process is inside
// main, children forked inside main, bursts of processes, and a reader
// that falls behind a small relay buffer.
//
// The test makes itself a child subreaper, so that whatever orvik-run
// leaves behind comes back to it and can be looked at.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>

#include "host_support.h"
#include "run_support.h"

namespace {

using namespace host_test;

// orvik-run, whose end is its exit: traced processes that outlive it keep
// its streams open.
struct Orvik : OrvikProcess {
    explicit Orvik(const std::vector<std::string> &args) : OrvikProcess(args, ending_at_exit()) {}
};

// Empty when the lines of each thread nest as calls do (an entry one
// level deeper than the calls still open, a return closing the innermost,
// every entry naming main of `prog`); else what is wrong. *open_calls:
// the calls still open at the end, per thread.
std::string check_nesting(const std::vector<Line> &lines, const std::string &prog,
                          std::map<pid_t, size_t> *open_calls) {
    std::string pp = "process(\"" + prog + "\").function(\"main@";
    std::map<pid_t, size_t> depth;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line &l = lines[i];
        size_t &d = depth[l.tid];
        std::string where = "line " + std::to_string(i) + " of " + std::to_string(l.tid) + ": ";
        if (l.entry) {
            if (l.indent != d)
                return where + "entry at indent " + std::to_string(l.indent) + " with " +
                       std::to_string(d) + " calls open";
            if (l.rest.rfind(pp, 0) != 0 || l.rest.size() < 8 ||
                l.rest.compare(l.rest.size() - 8, 8, "\").call ") != 0)
                return where + "entry names " + l.rest;
            ++d;
        } else {
            if (d == 0 || l.indent != d - 1)
                return where + "return at indent " + std::to_string(l.indent) + " with " +
                       std::to_string(d) + " calls open";
            if (l.rest.rfind("main return=0x", 0) != 0)
                return where + "return says " + l.rest;
            --d;
        }
    }
    if (open_calls)
        *open_calls = depth;
    return "";
}

// Processes whose parent is this test (orphans come here, see Subreaper).
struct Proc {
    pid_t pid;
    std::string state, tracer;
};
std::vector<Proc> children() {
    std::vector<Proc> found;
    std::string me = std::to_string(::getpid());
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir("/proc"), ::closedir);
    while (dirent *e = d ? ::readdir(d.get()) : nullptr) {
        pid_t pid = pid_t(std::atol(e->d_name));
        if (pid > 0 && status_field(pid, "PPid") == me)
            found.push_back({pid, status_field(pid, "State"), status_field(pid, "TracerPid")});
    }
    return found;
}

// Waits (up to 120 s) for the processes that came to us to end, and
// reaps them; false if some did not.
bool outlive_orphans() {
    return poll_until([] {
        int st;
        while (::waitpid(-1, &st, WNOHANG | __WALL) > 0) {
        }
        return children().empty();
    });
}

// Makes this test the reaper of orphaned descendants for its lifetime;
// kills and reaps what is left at the end.
struct Subreaper {
    Subreaper() { ok = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    ~Subreaper() {
        for (auto &p : children()) {
            ::kill(p.pid, SIGKILL);
            int st;
            ::waitpid(p.pid, &st, __WALL);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    bool ok = false;
};

// The executable's bytes at main, and what process pid has there now.
struct MainText {
    std::string file;
    uint32_t addr = 0;
    explicit MainText(const std::string &prog) {
        addr = elf32_symbol(prog, "main");
        file = elf32_bytes(prog, addr, 16);
    }
    std::string in(pid_t pid) const { return read_mem(pid, addr, file.size()); }
};

// SIGKILL to the traced process while its trace streams: orvik-run ends
// by itself with 128+9, the trace holds the calls that were made (none
// returned at the outermost level) and nothing else, and nothing is left
// traced or stopped.
TEST(OrvikRunFaults, CommandKilledMidTrace) {
    struct Case {
        const char *what;
        const char *prog;
        std::vector<std::string> args;
        size_t entries;            // seen before the kill
        int threads;               // running when it is killed
        size_t open_min, open_max; // calls open when it died
        bool shell;                // through sh -c, which reports the kill as its status
    } cases[] = {
        {"looping in main", "spin", {"0"}, 1, 1, 1, 1, false},
        {"looping 20 calls deep", "spin", {"20"}, 21, 1, 21, 21, false},
        {"looping in four threads", "spin", {"2", "3"}, 3, 4, 3, 3, false},
        {"calling main over and over", "churn", {"0"}, 50, 1, 1, 2, false},
        {"a child of the shell, 5 calls deep", "spin", {"5"}, 6, 1, 6, 6, true},
    };
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HOST_SKIP_UNLESS_READY(c.prog, module);
        std::string prog = example(c.prog);
        std::vector<std::string> args = {"-m", module};
        if (c.shell) {
            std::string cmd = prog;
            for (auto &a : c.args)
                cmd += " " + a;
            // The shell's own word about the kill is not orvik-run's.
            args.insert(args.end(), {"-c", "exec 2>/dev/null; " + cmd + "; exit $?"});
        } else {
            args.insert(args.end(), {"--", prog});
            args.insert(args.end(), c.args.begin(), c.args.end());
        }
        Orvik o(args);
        ASSERT_TRUE(o.read_until_count(".call \n", c.entries)) << o.so_far().err;
        std::vector<std::string> others;
        pid_t tid = trace_lines(o.so_far().out, &others).at(0).tid;
        ASSERT_TRUE(
            poll_until([&] { return status_field(tid, "Threads") == std::to_string(c.threads); }));
        ASSERT_EQ(::kill(tid, SIGKILL), 0);
        Result r = o.finish();
        EXPECT_EQ(r.code, 128 + SIGKILL) << r.err;
        EXPECT_EQ(r.err, "");
        others.clear();
        auto lines = trace_lines(r.out, &others);
        std::map<pid_t, size_t> open_calls;
        EXPECT_EQ(check_nesting(lines, prog, &open_calls), "");
        EXPECT_EQ(open_calls.size(), 1u);
        EXPECT_GE(open_calls[tid], c.open_min) << r.out;
        EXPECT_LE(open_calls[tid], c.open_max) << r.out;
        EXPECT_EQ(others, std::vector<std::string>{"end of tracing"});
        EXPECT_TRUE(poll_until([&] { return !alive(tid); }));
        for (auto &p : children())
            ADD_FAILURE() << "left behind: " << p.pid << " (" << p.state << ", tracer " << p.tracer
                          << ")";
    }
}

// SIGKILL to a process that makes threads all along: killed inside a
// clone, its new thread may stop on its way out before the clone is ever
// reported. orvik-run ends all the same, every time, and leaves nothing.
TEST(OrvikRunFaults, CommandKilledWhileItMakesThreads) {
    HOST_SKIP_UNLESS_READY("threadloop", module);
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Orvik o({"-m", module, "--", example("threadloop"), "forever"});
        ASSERT_TRUE(o.read_until_count(".call \n", 1)) << o.so_far().err;
        std::vector<std::string> others;
        pid_t tid = trace_lines(o.so_far().out, &others).at(0).tid;
        // Some clones first, so that the kill finds it in one.
        ASSERT_TRUE(poll_until([&] { return status_field(tid, "voluntary_ctxt_switches") != "0"; }));
        ASSERT_EQ(::kill(tid, SIGKILL), 0);
        Result r = o.finish(30);
        ASSERT_EQ(r.code, 128 + SIGKILL) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(poll_until([&] { return !alive(tid); }));
        for (auto &p : children())
            ADD_FAILURE() << "left behind: " << p.pid << " (" << p.state << ", tracer " << p.tracer
                          << ")";
    }
}

// SIGTERM (or SIGINT) to orvik-run while a process is inside main, nested
// or not, blocked in a write or hitting probes all along: the session
// ends; the process, untraced, has main's original code and the real
// return addresses back and finishes with its own status.
TEST(OrvikRunFaults, StoppedInsideMainLeavesTheProgramIntact) {
    struct Case {
        const char *what;
        int sig;
        const char *prog;
        std::vector<std::string> args;
        size_t entries;     // open when the signal comes
        bool blocked;       // in a write of its line to the terminal, until we read it
        const char *output; // what it writes to the terminal
        int status;
    } cases[] = {
        {"SIGTERM, hello printing", SIGTERM, "hello", {}, 1, true, "Hello, world!", 0},
        {"SIGTERM, 4 calls deep", SIGTERM, "nestprint", {"3"}, 4, true, "bottom", 7},
        {"SIGINT, 4 calls deep", SIGINT, "nestprint", {"3"}, 4, true, "bottom", 7},
        {"SIGTERM among hits", SIGTERM, "churn", {"3000000"}, 20, false, "", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HOST_SKIP_UNLESS_READY(c.prog, module);
        std::string prog = example(c.prog);
        FullTerminal term;
        ASSERT_TRUE(term.ok());
        ASSERT_GE(::dup2(term.slave, 7), 0);
        std::string cmd = "exec " + prog;
        for (auto &a : c.args)
            cmd += " " + a;
        Orvik o({"-m", module, "-c", cmd + " >&7"});
        ::close(7);
        ASSERT_TRUE(o.read_until_count(".call \n", c.entries)) << o.so_far().err;
        std::vector<std::string> others;
        pid_t tid = trace_lines(o.so_far().out, &others).at(0).tid;
        if (c.blocked) {
            ASSERT_TRUE(wait_blocked_in_write(tid));
        }
        ::kill(o.pid(), c.sig);
        ASSERT_TRUE(o.read_until_count("end of tracing\n", 1)) << o.so_far().err;
        EXPECT_TRUE(poll_until([&] { return !alive(tid) || untraced(tid); }));
        if (c.blocked) {
            MainText text(prog);
            EXPECT_EQ(text.in(tid), text.file);
            std::string got = term.drain_until(c.output);
            EXPECT_NE(got.find(c.output), std::string::npos) << got;
        }
        Result r = o.finish();
        EXPECT_EQ(r.code, c.status) << r.err;
        EXPECT_EQ(r.err, "");
        others.clear();
        auto lines = trace_lines(r.out, &others);
        std::map<pid_t, size_t> open_calls;
        EXPECT_EQ(check_nesting(lines, prog, &open_calls), "");
        EXPECT_GE(lines.size(), c.entries);
        if (c.blocked) {
            EXPECT_EQ(lines.size(), c.entries); // nothing returned while traced
        }
        EXPECT_GE(open_calls[tid], 1u); // the outermost call returned untraced
        EXPECT_EQ(others, std::vector<std::string>{"end of tracing"});
    }
}

// A child forked inside main, held until we let it call main once more:
// followed, its call is traced; once the session has ended (orvik-run
// stopped, or the parent killed), it runs untraced with main's original
// code, and its call and its return from the main it was forked in run
// as they would untraced.
TEST(OrvikRunFaults, ChildForkedInsideMain) {
    enum Then { NOTHING, STOP_ORVIK, KILL_PARENT };
    struct Case {
        const char *what;
        Then then;
        int code;             // orvik-run's
        bool child_traced;    // the child's call of main is in the trace
        bool parent_returned; // the parent's main return=0x3 is in the trace
    } cases[] = {
        {"followed", NOTHING, 3, true, true},
        {"orvik-run stopped", STOP_ORVIK, 3, false, false},
        {"the parent killed", KILL_PARENT, 128 + SIGKILL, false, false},
    };
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HOST_SKIP_UNLESS_READY("forkhold", module);
        std::string prog = example("forkhold");
        MainText text(prog);
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        std::string fifo = dir.path + "/go";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Orvik o({"-m", module, "--", prog, fifo});
        ASSERT_TRUE(o.read_until_count(".call \n", 1)) << o.so_far().err;
        std::vector<std::string> others;
        pid_t parent = trace_lines(o.so_far().out, &others).at(0).tid;
        pid_t child = 0;
        ASSERT_TRUE(poll_until([&] { return (child = child_of(parent)) > 0; }));
        // Sleeping in the open of the FIFO: it has run since the fork.
        ASSERT_TRUE(poll_until([&] { return status_field(child, "State")[0] == 'S'; }));
        if (c.then == NOTHING) {
            EXPECT_EQ(status_field(child, "TracerPid"), status_field(parent, "TracerPid"));
        } else {
            ::kill(c.then == STOP_ORVIK ? o.pid() : parent,
                   c.then == STOP_ORVIK ? SIGTERM : SIGKILL);
            ASSERT_TRUE(o.read_until_count("end of tracing\n", 1)) << o.so_far().err;
            EXPECT_TRUE(poll_until([&] { return untraced(child); }));
            EXPECT_EQ(text.in(child), text.file); // no int3 of ours
            if (c.then == STOP_ORVIK) {
                EXPECT_EQ(text.in(parent), text.file);
            }
            std::string state = status_field(child, "State");
            EXPECT_TRUE(state[0] == 'S' || state[0] == 'R') << state;
        }
        ASSERT_TRUE(poke_fifo(fifo));
        Result r = o.finish();
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.err, "");
        if (c.then == KILL_PARENT) {
            // The child came to us when orvik-run ended.
            int st = 0;
            EXPECT_EQ(::waitpid(child, &st, 0), child);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
        }
        others.clear();
        auto lines = trace_lines(r.out, &others);
        EXPECT_EQ(check_nesting(lines, prog, nullptr), "");
        std::vector<std::pair<pid_t, std::string>> want = {{parent, lines.at(0).rest}};
        if (c.child_traced)
            want.insert(want.end(), {{child, lines.at(0).rest}, {child, "main return=0x0"}});
        if (c.parent_returned)
            want.push_back({parent, "main return=0x3"});
        std::vector<std::pair<pid_t, std::string>> got;
        for (auto &l : lines)
            got.push_back({l.tid, l.rest});
        EXPECT_EQ(got, want) << r.out;
        EXPECT_EQ(others, std::vector<std::string>{"end of tracing"});
        for (auto &p : children())
            ADD_FAILURE() << "left behind: " << p.pid << " (" << p.state << ", tracer " << p.tracer
                          << ")";
    }
}

// What the module reported about probes it could not place: the count of
// the "skipped probes" warning, and whether it gave up on the session.
struct Skips {
    int count = 0;
    bool gave_up = false;
};
Skips skips_in(const std::string &err) {
    Skips s;
    size_t at = err.find("skipped probes: ");
    if (at != std::string::npos)
        s.count = std::atoi(err.c_str() + at + 16);
    s.gave_up = err.find("ERROR: Skipped too many probes") != std::string::npos;
    return s;
}

// A burst of short-lived hello processes started in parallel by one
// shell. Every hello writes its line into a file at its exit (its stdout
// is a file, so fully buffered), after main has returned: the file counts
// the processes that ran to the end unharmed. The module has probe slots
// for 286 processes at a time (572, two a process): up to that many,
// every one is traced; beyond, the processes it could not probe are
// counted as skipped probes, and past 100 of them it ends the session
// with an error (orvik-run exits 1), the processes running on untraced.
TEST(OrvikRunFaults, BurstOfShortLivedProcesses) {
    const int counts[] = {280, 1000};
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok);
    for (int n : counts) {
        SCOPED_TRACE(std::to_string(n) + " processes");
        HOST_SKIP_UNLESS_READY("hello", module);
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        std::string said = dir.path + "/said";
        auto t0 = std::chrono::steady_clock::now();
        Result r = Orvik({"-m", module, "-c",
                          "for i in $(seq " + std::to_string(n) + "); do " + example("hello") +
                              " >> " + said + " & done; wait"})
                       .finish();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::vector<std::string> others;
        auto lines = trace_lines(r.out, &others);
        std::map<pid_t, std::pair<int, int>> per_tid; // entries, returns
        for (auto &l : lines)
            (l.entry ? per_tid[l.tid].first : per_tid[l.tid].second)++;
        int traced = 0;
        for (auto &[tid, k] : per_tid) {
            EXPECT_TRUE(k == std::make_pair(1, 1) || k == std::make_pair(1, 0) ||
                        k == std::make_pair(0, 1))
                << tid << ": " << k.first << " entries, " << k.second << " returns";
            traced += k == std::make_pair(1, 1);
        }
        Skips sk = skips_in(r.err);
        std::printf("[ figures  ] %d hello in parallel: %.2f s, %d traced (entry and return), "
                    "%zu lines, %d skipped probes%s\n",
                    n, secs, traced, lines.size(), sk.count,
                    sk.gave_up ? ", session ended by the module" : "");
        // orvik-run does not wait for the command once the module has
        // ended the session: the shell may still be starting hellos, and
        // it and they must run on untraced.
        for (auto &p : children())
            EXPECT_TRUE(sk.gave_up && p.tracer == "0" && p.state[0] != 't' && p.state[0] != 'T')
                << "left behind: " << p.pid << " (" << p.state << ", tracer " << p.tracer << ")";
        ASSERT_TRUE(outlive_orphans());
        EXPECT_EQ(count_of(read_file(said), "Hello, world!\n"), size_t(n));
        if (sk.count == 0) {
            EXPECT_EQ(check_nesting(lines, example("hello"), nullptr), "");
        }
        if (n <= 286) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(traced, n);
        } else if (!sk.gave_up) {
            // Every probe either gave its line or was counted.
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(int(lines.size()) + sk.count, 2 * n) << r.err;
            EXPECT_EQ(r.err.empty(), sk.count == 0) << r.err;
        } else {
            EXPECT_EQ(r.code, 1);
            EXPECT_GT(sk.count, 100) << r.err;
        }
        // The module prints its last line only when the session ends well.
        EXPECT_EQ(others, sk.gave_up ? std::vector<std::string>{}
                                     : std::vector<std::string>{"end of tracing"});
    }
}

// A program that forks 500 children, all running at once and calling the
// traced function over and over (forkmany, -f work): the module's slots
// for 286 processes run out, the processes it cannot probe count as
// skipped, and past 100 of them it ends the session while children are
// still being forked and hitting their probes. Every child ends as it
// would untraced, with exit 0: none may die of the SIGTRAP of a probe,
// one left in its copy of its parent's text or one on its way as it was
// let go. Six sessions, for the windows they have.
TEST(OrvikRunFaults, ForkerEndedByTheProcessLimit) {
    HOST_SKIP_UNLESS_BUILT(example("forkmany"));
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok);
    RunSetup setup = own_cache(ORVIK_HOST_MODULE_DIR "/faults-cache");
    setup.null_in = true;
    ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
    for (int run = 0; run < 6 && !HasFailure(); ++run) {
        SCOPED_TRACE("session " + std::to_string(run + 1));
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        // Its output is forkmany's (the trace goes to a file), read to its
        // end: orvik-run itself ends with the session.
        Result r = OrvikProcess({"-f", "work", "-o", dir.path + "/trace", "--",
                                 example("forkmany"), "500"},
                                setup)
                       .finish(120);
        Skips sk = skips_in(r.err);
        EXPECT_TRUE(sk.gave_up) << r.err;
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.out, "500 children: 500 exited 0, 0 killed by a signal, 0 otherwise\n");
        ASSERT_TRUE(outlive_orphans());
    }
}

// A burst that writes far more than a 1 MB relay buffer holds while the
// reader is stuck (nobody reads orvik-run's output until the burst is
// over): the relay refuses what does not fit, orvik-run says how much on
// standard error with the hint to raise -b, and the lines that arrive,
// all whole, and the lost ones account for every call.
TEST(OrvikRunFaults, ReaderBehindASmallBuffer) {
    const int procs = 20, depth = 400;
    HOST_SKIP_UNLESS_READY("recurse", module);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string done = dir.path + "/done";
    std::string cmd = "pids=; for i in $(seq " + std::to_string(procs) + "); do " +
                      example("recurse") + " " + std::to_string(depth) +
                      " & pids=\"$pids $!\"; done; f=0; for p in $pids; do wait $p || "
                      "f=$((f+1)); done; echo $f > " +
                      done + "; exit $f";
    auto t0 = std::chrono::steady_clock::now();
    Orvik o({"-b", "1", "-m", module, "-c", cmd});
    o.hold_output(true);
    ASSERT_TRUE(o.read_while([&](const Result &) {
        return read_file(done).find('\n') != std::string::npos;
    })) << o.so_far().err;
    EXPECT_EQ(read_file(done), "0\n"); // every recurse returned 0
    Result r = o.finish();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.code, 0) << r.err;
    unsigned dropped = 0;
    int lost = 0;
    size_t at = r.err.find("orvik-run: ");
    for (; at != std::string::npos; at = r.err.find("orvik-run: ", at + 1))
        std::sscanf(r.err.c_str() + at,
                    "orvik-run: %d lines of trace output were lost: the relay buffer refused %u "
                    "writes",
                    &lost, &dropped);
    std::vector<std::string> others;
    auto lines = trace_lines(r.out, &others);
    std::printf("[ figures  ] %d recurse %d in parallel with -b 1, reader held: %.2f s, "
                "%zu lines of %d, %d lost, %u writes refused\n",
                procs, depth, secs, lines.size(), procs * (2 * depth + 2), lost, dropped);
    EXPECT_GT(dropped, 0u) << r.err;
    EXPECT_GT(lost, 0) << r.err;
    EXPECT_EQ(int(dropped), lost); // one refused write per lost line
    EXPECT_EQ(int(lines.size()) + lost, procs * (2 * depth + 2));
    EXPECT_NE(r.err.find("raise the buffer with -b MB (now 1 MB)"), std::string::npos) << r.err;
    // Whole lines only, and each process's in the order of its calls: its
    // entries, each at least as deep as the one before, then its returns,
    // each at most as deep (the indent stops growing at the module's
    // string length; a lost line leaves a gap, never a swap).
    EXPECT_EQ(others, std::vector<std::string>{"end of tracing"});
    std::map<pid_t, std::pair<int, int>> last; // indent of the last entry, of the last return
    std::string pp = "process(\"" + example("recurse") + "\").function(\"main@";
    size_t bad = 0;
    for (auto &l : lines) {
        auto it = last.try_emplace(l.tid, -1, depth + 1).first;
        int indent = int(l.indent);
        if (l.entry) {
            bad +=
                it->second.second <= depth || indent < it->second.first || l.rest.rfind(pp, 0) != 0;
            it->second.first = indent;
        } else {
            bad += indent > it->second.second || l.rest != "main return=0x0";
            it->second.second = indent;
        }
    }
    EXPECT_EQ(bad, 0u) << r.out;
    EXPECT_LE(last.size(), size_t(procs));
}

} // namespace
