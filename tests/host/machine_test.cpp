// orvik-run -a: every process of the machine that runs the module's
// program, whoever started it, and no other process touched.
//
// Each test traces its own copy of examples/pulse (its own path, so its
// own module), so that no test sees the processes of another one, nor
// those of any other test running on the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <memory>
#include <tuple>
#include <fcntl.h>
#include <linux/capability.h>
#include <map>
#include <poll.h>
#include <set>
#include <fstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "host_support.h"
#include "run_support.h"

namespace {

using namespace host_test;

// orvik-run (the whole command line: orvik-run or what runs it) with its
// output and error streams on pipes; traced processes may outlive it: its
// end is its exit, not that of the pipes.
struct Orvik : Process {
    explicit Orvik(const std::vector<std::string> &argv) : Process(argv, ending_at_exit()) {}
    // Reads until the trace holds n entry lines of thread tid.
    bool read_entries(pid_t tid, size_t n) {
        return read_while([&](const Result &r) { return entries(r.out, tid) >= n; });
    }
    // SIGINT, and what it gave to its end.
    Result interrupt() {
        ::kill(pid(), SIGINT);
        return finish();
    }
    static size_t entries(const std::string &out, pid_t tid) {
        std::vector<std::string> others;
        size_t n = 0;
        for (const Line &l : trace_lines(out, &others))
            n += l.entry && l.tid == tid;
        return n;
    }
};

// The calls of one thread in a trace: entries and returns, and whether
// every line has the indentation and text of the calls as they nest.
struct Calls {
    size_t entries = 0, returns = 0;
    size_t first_indent = ~size_t(0);
};
std::map<pid_t, Calls> calls_by_tid(const std::string &out) {
    std::map<pid_t, Calls> by;
    std::vector<std::string> others;
    for (const Line &l : trace_lines(out, &others)) {
        Calls &c = by[l.tid];
        if (c.first_indent == ~size_t(0))
            c.first_indent = l.indent;
        (l.entry ? c.entries : c.returns)++;
    }
    return by;
}

// Waits (up to 120 s) for pid to exit; its status, or -1.
int wait_exit(pid_t pid) {
    int st = 0;
    bool done = poll_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; });
    return done && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Each test's own copy of pulse, at a path no other test uses, and the
// module that traces it. A session runs orvik-run -a on it, with a pulse
// started before it (the sentinel) whose first traced call says the
// session has started.
class Machine : public ::testing::Test {
  protected:
    void SetUp() override {
        HOST_SKIP_UNLESS_BUILT(example("pulse"));
        if (!has_cap(CAP_SYS_ADMIN))
            GTEST_SKIP() << "-a needs CAP_SYS_ADMIN";
        std::tie(target, module) = own_copy("pulse");
        ASSERT_FALSE(module.empty()) << "orvik-build failed for " << target;
        main_addr = elf32_symbol(target, "main");
        main_text = elf32_bytes(target, main_addr, 16);
    }
    void TearDown() override {
        for (pid_t pid : mine) {
            ::kill(pid, SIGKILL);
            int st;
            ::waitpid(pid, &st, __WALL);
        }
    }

    pid_t spawn(const std::vector<std::string> &argv, bool setsid = false, int go = -1) {
        // A byte on `go` lets it exec; it does not wait for the exec,
        // which a session may hold.
        SpawnSetup how;
        how.setsid = setsid;
        how.go = go;
        how.null_out = true;
        pid_t pid = host_test::spawn(argv, how);
        mine.push_back(pid);
        return pid;
    }
    void forget(pid_t pid) { std::erase(mine, pid); }

    // orvik-run -a [extra...] with the sentinel traced already.
    std::unique_ptr<Orvik> session(const std::vector<std::string> &extra = {}) {
        sentinel = spawn({target, "0", "20000"});
        std::vector<std::string> args = {ORVIK_RUN_PATH, "-a", "-m", module};
        args.insert(args.end(), extra.begin(), extra.end());
        auto o = std::make_unique<Orvik>(args);
        EXPECT_TRUE(o->read_entries(sentinel, 1)) << o->so_far().err;
        return o;
    }
    std::string text_at_main(pid_t pid) const { return read_mem(pid, main_addr, main_text.size()); }
    static bool has_agent(pid_t pid) {
        return proc_file(pid, "maps").find("orvik-ring") != std::string::npos;
    }

    std::string target, module, main_text;
    uint32_t main_addr = 0;
    pid_t sentinel = 0;
    std::vector<pid_t> mine;
};

// A process orvik-run did not start, that runs the target after the
// session started: traced from its first call (the outermost main and the
// three calls it makes).
TEST_F(Machine, ProcessStartedElsewhereIsTracedFromItsFirstCall) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // One started before orvik-run, waiting; one started after the session
    // started, in a session of its own.
    pid_t before = spawn({target, "3", "1000"}, false, go[0]);
    auto o = session();
    pid_t after = spawn({target, "3", "1000"}, true);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_EQ(wait_exit(before), 0);
    EXPECT_EQ(wait_exit(after), 0);
    forget(before);
    forget(after);
    Result r = o->interrupt();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, limits_line(true));
    auto by = calls_by_tid(r.out);
    for (pid_t pid : {before, after}) {
        SCOPED_TRACE(pid == before ? "started before orvik-run" : "started after, with setsid");
        EXPECT_EQ(by[pid].entries, 4u) << r.out;
        EXPECT_EQ(by[pid].returns, 4u);
        EXPECT_EQ(by[pid].first_indent, 0u);
    }
    std::vector<std::string> others;
    auto lines = trace_lines(r.out, &others);
    std::vector<Line> of_before;
    for (auto &l : lines)
        if (l.tid == before)
            of_before.push_back(l);
    ASSERT_EQ(of_before.size(), 8u);
    EXPECT_EQ(of_before[0].rest, "process(\"" + target + "\").function(\"main@" +
                                     ORVIK_HOST_SOURCE_DIR "/examples/pulse.c:5\").call ");
    EXPECT_EQ(of_before[1].indent, 1u); // nested in the outermost call
    EXPECT_EQ(of_before[7].indent, 0u);
    EXPECT_EQ(of_before[7].rest, "main return=0x0");
}

// The threads of a process that runs the target are seized and held
// together for its probes, and let go together: four threads looping.
TEST_F(Machine, ThreadsOfAProcessAreSeizedAndLetGoTogether) {
    auto [spin, spin_module] = own_copy("spin");
    ASSERT_FALSE(spin_module.empty());
    uint32_t at = elf32_symbol(spin, "main");
    std::string text = elf32_bytes(spin, at, 16);
    pid_t p = spawn({spin, "0", "3"});
    ASSERT_TRUE(poll_until([&] { return status_field(p, "Threads") == "4"; }));
    auto tids = [&] {
        std::vector<pid_t> out;
        std::string dir = "/proc/" + std::to_string(p) + "/task";
        std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
        while (dirent *e = d ? ::readdir(d.get()) : nullptr)
            if (std::atol(e->d_name) > 0)
                out.push_back(pid_t(std::atol(e->d_name)));
        return out;
    };
    Orvik o({ORVIK_RUN_PATH, "-a", "-m", spin_module});
    EXPECT_TRUE(poll_until([&] { // every thread traced, and the probe in main
        auto all = tids();
        bool traced = all.size() == 4;
        for (pid_t t : all)
            traced = traced && !untraced(t) && !status_field(t, "TracerPid").empty();
        return traced && read_mem(p, at, text.size()) != text;
    })) << o.so_far().err;
    Result r = o.interrupt();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, limits_line(true));
    EXPECT_EQ(tids().size(), 4u);
    for (pid_t t : tids())
        EXPECT_TRUE(untraced(t)) << t;
    EXPECT_EQ(read_mem(p, at, text.size()), text);
    EXPECT_TRUE(alive(p));
}

// A process that ran the target before the session started is attached
// by the start scan: its later calls are traced; the call of main it was
// in never gives a line. After SIGINT it runs on as it was.
TEST_F(Machine, ProcessRunningBeforeTheStartIsAttached) {
    auto o = session();
    ASSERT_TRUE(o->read_entries(sentinel, 5)) << o->so_far().err;
    Result r = o->interrupt();
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> others;
    auto lines = trace_lines(r.out, &others);
    size_t entries = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].tid != sentinel)
            continue;
        EXPECT_EQ(lines[i].indent, 0u) << i; // calls made inside the one it was in
        if (lines[i].entry)
            ++entries;
        else
            EXPECT_EQ(lines[i].rest, "main return=0x0");
    }
    EXPECT_GE(entries, 5u);
    EXPECT_EQ(others, std::vector<std::string>{"end of tracing"});
    EXPECT_TRUE(alive(sentinel));
    EXPECT_TRUE(untraced(sentinel));
    EXPECT_EQ(text_at_main(sentinel), main_text);
}

// 200 runs of the target by a shell that orvik-run did not start, one
// after another: each one traced, once.
TEST_F(Machine, TargetsRunByAnUnrelatedShellLoopAreEachTracedOnce) {
    auto o = session();
    pid_t sh = spawn({"/bin/sh", "-c",
                      "i=0; while [ $i -lt 200 ]; do " + target + " || exit 1; i=$((i+1)); done"},
                     true);
    EXPECT_EQ(wait_exit(sh), 0);
    forget(sh);
    Result r = o->interrupt();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, limits_line(true));
    auto by = calls_by_tid(r.out);
    by.erase(sentinel);
    EXPECT_EQ(by.size(), 200u);
    size_t odd = 0;
    for (auto &[tid, c] : by)
        odd += c.entries != 1 || c.returns != 1 || c.first_indent != 0;
    EXPECT_EQ(odd, 0u);
}

// A process whose parent ended before it ran the target (adopted by
// process 1, which no engine follows): a shell starts a subshell in the
// background and ends; once the shell is gone the subshell execs the
// target. It is traced from its first call, as one whose parent lives.
TEST_F(Machine, ProcessOrphanedBeforeItsExecIsTraced) {
    int reaper = 0;
    if (::prctl(PR_GET_CHILD_SUBREAPER, &reaper) == 0 && reaper)
        GTEST_SKIP() << "this test is a subreaper: the orphan would be its child";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    auto o = session();
    // $$ in the subshell is the shell's number: it waits until the shell
    // has been reaped (kill -0 fails), so it is an orphan at its exec.
    pid_t sh =
        spawn({"/bin/sh", "-c",
               "(while kill -0 $$ 2>/dev/null; do sleep 0.05; done; exec " + shell_quote(target) +
                   " 3 1000) & echo $! > " + shell_quote(dir / "orphan")},
              true);
    EXPECT_EQ(wait_exit(sh), 0);
    forget(sh);
    pid_t orphan = 0;
    ASSERT_TRUE(poll_until([&] {
        std::ifstream in(dir / "orphan");
        return bool(in >> orphan);
    }));
    // Its trace is complete once it has ended (process 1 reaps it).
    EXPECT_TRUE(poll_until([&] { return !alive(orphan); }));
    Result r = o->interrupt();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, limits_line(true));
    auto by = calls_by_tid(r.out);
    EXPECT_EQ(by[orphan].entries, 4u) << r.out;
    EXPECT_EQ(by[orphan].returns, 4u);
    EXPECT_EQ(by[orphan].first_indent, 0u);
}

// A process that runs other programs is never traced nor stopped: a shell
// that orvik-run sees (it ran before) runs /bin/true over and over.
TEST_F(Machine, OtherProgramsAreNeverTracedOrStopped) {
    pid_t sh = spawn({"/bin/sh", "-c", "while :; do /bin/true; done"});
    auto o = session();
    std::set<std::string> states, tracers;
    for (int i = 0; i < 200; ++i) {
        std::string kids = proc_file(sh, "task/" + std::to_string(sh) + "/children");
        for (pid_t p : {sh, pid_t(std::atol(kids.c_str()))}) {
            std::string st = status_field(p, "State"), tr = status_field(p, "TracerPid");
            if (!st.empty())
                states.insert(st.substr(0, 1));
            if (!tr.empty())
                tracers.insert(tr);
        }
        ::usleep(2000);
    }
    EXPECT_EQ(tracers, std::set<std::string>{"0"});
    EXPECT_EQ(states.count("t"), 0u);
    EXPECT_EQ(states.count("T"), 0u);
    Result r = o->interrupt();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(calls_by_tid(r.out).size(), 1u); // the sentinel's
}

// orvik-run stopped: nothing of ours is left in the traced process (by
// SIGINT: no tracer, the program's own text; by SIGKILL: no tracer; the
// ring stays mapped, recording nothing) and the target runs, traced by
// nobody.
TEST_F(Machine, AfterOrvikRunEndsEveryExecProceeds) {
    for (int sig : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGKILL");
        auto o = session();
        ASSERT_TRUE(o->read_entries(sentinel, 2));
        ::kill(o->pid(), sig);
        Result r = o->finish();
        EXPECT_EQ(r.code, sig == SIGINT ? 0 : 128 + SIGKILL) << r.err;
        EXPECT_TRUE(poll_until([&] { return untraced(sentinel); }));
        EXPECT_TRUE(alive(sentinel));
        if (sig == SIGINT) {
            EXPECT_EQ(text_at_main(sentinel), main_text);
        }
        pid_t p = spawn({target, "2", "1000"});
        EXPECT_EQ(wait_exit(p), 0);
        forget(p);
        ::kill(sentinel, SIGKILL);
        ::waitpid(sentinel, nullptr, 0);
        forget(sentinel);
    }
}

// A stopped orvik-run holds an exec of the target at its check; killed,
// it lets it go (the kernel answers for it).
TEST_F(Machine, ExecHeldByAStoppedOrvikRunGoesOnWhenItIsKilled) {
    auto o = session();
    ::kill(o->pid(), SIGSTOP);
    ASSERT_TRUE(poll_until([&] { return status_field(o->pid(), "State").rfind("T", 0) == 0; }));
    pid_t p = spawn({target, "1", "1000"});
    ::usleep(300000);
    int st;
    EXPECT_EQ(::waitpid(p, &st, WNOHANG), 0); // held at its exec
    ::kill(o->pid(), SIGKILL);
    Result r = o->finish();
    EXPECT_EQ(r.code, 128 + SIGKILL);
    EXPECT_EQ(wait_exit(p), 0);
    forget(p);
    EXPECT_TRUE(poll_until([&] { return untraced(sentinel); }));
}

// An exec of the target that fails after its check (E2BIG, found once the
// file is open) leaves the process as it was: let go, it runs on, and its
// next exec of the target is traced.
TEST_F(Machine, ExecThatFailsAfterItsCheckLetsTheProcessGo) {
    auto o = session();
    int report[2], go[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::string prog = target;
    pid_t child = ::fork();
    if (child == 0) {
        std::string huge(8u << 20, 'x');
        char *argv[] = {prog.data(), huge.data(), nullptr};
        ::execv(prog.c_str(), argv);
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        char c;
        (void)!::read(go[0], &c, 1);
        char *again[] = {prog.data(), const_cast<char *>("2"), const_cast<char *>("1000"), nullptr};
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(prog.c_str(), again);
        _exit(127);
    }
    mine.push_back(child);
    int e = 0;
    ASSERT_EQ(::read(report[0], &e, sizeof e), ssize_t(sizeof e));
    EXPECT_EQ(e, E2BIG);
    EXPECT_TRUE(poll_until([&] { return untraced(child); }));
    // Waiting for its byte, not stopped.
    EXPECT_TRUE(poll_until([&] { return status_field(child, "State").rfind("S", 0) == 0; }))
        << status_field(child, "State");
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    EXPECT_EQ(wait_exit(child), 0);
    forget(child);
    for (int fd : {report[0], report[1], go[0], go[1]})
        ::close(fd);
    Result r = o->interrupt();
    EXPECT_EQ(r.code, 0) << r.err;
    auto by = calls_by_tid(r.out);
    EXPECT_EQ(by[child].entries, 3u) << r.out;
    EXPECT_EQ(by[child].returns, 3u);
}

// A traced process that execs another program is let go: it runs that
// program traced by nobody, with nothing of ours in it.
TEST_F(Machine, ProcessThatExecsAnotherProgramIsLetGo) {
    auto o = session();
    pid_t p = spawn({target, "2", "1000", "/bin/sleep", "60"}, true);
    ASSERT_TRUE(o->read_entries(p, 3)) << o->so_far().err;
    EXPECT_TRUE(poll_until([&] { return proc_file(p, "comm") == "sleep\n" && untraced(p); }));
    EXPECT_FALSE(has_agent(p));
    EXPECT_TRUE(alive(p));
    Result r = o->interrupt();
    EXPECT_EQ(r.code, 0) << r.err;
    auto by = calls_by_tid(r.out);
    EXPECT_EQ(by[p].entries, 3u);
    EXPECT_EQ(by[p].returns, 2u); // the outermost call exec'd away
}

// A process another tracer holds runs the target untraced by us; the end
// of the session says so.
TEST_F(Machine, ProcessThatCannotBeTracedIsNamedAtTheEnd) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t held = spawn({target, "1", "1000"}, false, go[0]);
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, held, nullptr, nullptr), 0);
    auto o = session();
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[0]);
    ::close(go[1]);
    int st = 0;
    ASSERT_TRUE(poll_until([&] { return ::waitpid(held, &st, WNOHANG | __WALL) == held; }));
    forget(held);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    Result r = o->interrupt();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(calls_by_tid(r.out).count(held), 0u);
    std::string head = "orvik-run: warning: 1 process that ran " + target +
                       " could not be traced (process " + std::to_string(held) +
                       " is already traced by process " + std::to_string(::getpid()) + " (";
    EXPECT_EQ(r.err.rfind(limits_line(true) + head, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
}

// With a command, the session ends with it and orvik-run exits with its
// status; the command's runs of the target are traced as any other's.
TEST_F(Machine, WithACommandItsStatusIsOrvikRuns) {
    struct Case {
        std::vector<std::string> args;
        int code;
        size_t lines;
    } cases[] = {
        {{"--", target, "2", "1000"}, 0, 6},
        {{"-c", target + " 1 1000 > /dev/null; exit 7"}, 7, 4},
        {{"-c", "exit 3"}, 3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {ORVIK_RUN_PATH, "-a", "-m", module};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Orvik o(args);
        Result r = o.finish();
        EXPECT_EQ(r.code, c.code) << r.err;
        std::vector<std::string> others;
        size_t n = 0;
        for (const Line &l : trace_lines(r.out, &others))
            n += l.tid != sentinel;
        EXPECT_EQ(n, c.lines) << r.out;
    }
}

// Without the capabilities -a needs: one line that says which, exit 1,
// before anything is loaded.
TEST_F(Machine, WithoutPrivilegesItSaysWhatIsMissing) {
    if (!exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "no setpriv here";
    struct Case {
        const char *drop;
        std::string err;
    } cases[] = {
        {"-all", "orvik-run: -a needs the capabilities CAP_SYS_ADMIN (to hold every exec of the "
                 "traced program for a check) and CAP_SYS_PTRACE (to trace processes of other "
                 "users): run it as root\n"},
        {"-sys_admin", "orvik-run: -a needs the capability CAP_SYS_ADMIN (to hold every exec of "
                       "the traced program for a check): run it as root\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.drop);
        Orvik o({"/usr/bin/setpriv", std::string("--inh-caps=") + c.drop,
                 std::string("--bounding-set=") + c.drop, "--", ORVIK_RUN_PATH, "-a", "-m",
                 module});
        Result r = o.finish();
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
