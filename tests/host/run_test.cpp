// orvik-run on real processes: the trace of each example, the shell cases,
// stopping by SIGINT inside main, and what users are told when something
// is wrong.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>

#include "host_support.h"
#include "run_support.h"

namespace {

using namespace host_test;

std::string call_pp(const char *name) {
    return "process(\"" + example(name) +
           "\").function(\"main@" ORVIK_HOST_SOURCE_DIR "/examples/" + name + ".c:3\").call ";
}

// Programs whose main runs once and returns: the entry line, the return
// line with the value, the end line; and the program's own status.
struct ReturnCase {
    const char *prog;
    const char *value;
    int status;
};

TEST(OrvikRun, TracesEntryAndReturnOfMain) {
    const ReturnCase cases[] = {
        {"hello", "0x0", 0}, {"ret42", "0x2a", 42}, {"retneg", "0xffffffffffffffff", 255}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prog);
        HOST_SKIP_UNLESS_READY(c.prog, module);
        Result r = orvik_run({"-m", module, "--", example(c.prog)});
        EXPECT_EQ(r.code, c.status) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> others;
        auto lines = trace_lines(r.out, &others);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_TRUE(lines[0].entry);
        EXPECT_EQ(lines[0].indent, 0u);
        EXPECT_EQ(lines[0].rest, call_pp(c.prog));
        EXPECT_FALSE(lines[1].entry);
        EXPECT_EQ(lines[1].indent, 0u);
        EXPECT_EQ(lines[1].rest, std::string("main return=") + c.value);
        EXPECT_EQ(lines[0].comm, c.prog);
        EXPECT_EQ(lines[0].tid, lines[1].tid);
        std::vector<std::string> want_others = {"end of tracing"};
        if (std::string(c.prog) == "hello")
            want_others.insert(want_others.begin(), "Hello, world!");
        EXPECT_EQ(others, want_others);
    }
}

TEST(OrvikRun, ShellRunsTheTargetInSequenceAndInParallel) {
    HOST_SKIP_UNLESS_READY("ret42", module);
    std::string p = example("ret42");
    Result r = orvik_run({"-m", module, "-c",
                          p + "; " + p + "; " + p + "; " + p + " & " + p + " & " + p + " & wait"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> others;
    auto lines = trace_lines(r.out, &others);
    std::map<pid_t, std::pair<int, int>> per_tid; // entries, returns
    for (auto &l : lines) {
        (l.entry ? per_tid[l.tid].first : per_tid[l.tid].second)++;
        if (!l.entry) {
            EXPECT_EQ(l.rest, "main return=0x2a");
        }
    }
    EXPECT_EQ(per_tid.size(), 6u) << r.out;
    for (auto &[tid, n] : per_tid)
        EXPECT_EQ(n, std::make_pair(1, 1)) << tid;
    EXPECT_EQ(others, std::vector<std::string>{"end of tracing"});
}

TEST(OrvikRun, ThreadsGiveLinesFromTheMainThreadOnly) {
    HOST_SKIP_UNLESS_READY("threads", module);
    Result r = orvik_run({"-m", module, "--", example("threads")});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, ""); // no skipped probes, no errors
    std::vector<std::string> others;
    auto lines = trace_lines(r.out, &others);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0].tid, lines[1].tid);
    EXPECT_EQ(lines[1].rest, "main return=0x0");
}

TEST(OrvikRun, RecursionIndentsAndReturnsInReverseOrder) {
    HOST_SKIP_UNLESS_READY("recurse", module);
    Result r = orvik_run({"-m", module, "--", example("recurse"), "5"});
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> others;
    auto lines = trace_lines(r.out, &others);
    ASSERT_EQ(lines.size(), 12u) << r.out;
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(lines[i].entry);
        EXPECT_EQ(lines[i].indent, i);
        EXPECT_FALSE(lines[11 - i].entry);
        EXPECT_EQ(lines[11 - i].indent, i);
        EXPECT_EQ(lines[11 - i].rest, "main return=0x0");
    }
}

TEST(OrvikRun, ExitInsideMainGivesNoReturnLine) {
    HOST_SKIP_UNLESS_READY("callexit", module);
    Result r = orvik_run({"-m", module, "--", example("callexit")});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> others;
    auto lines = trace_lines(r.out, &others);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_TRUE(lines[0].entry);
    EXPECT_EQ(others, std::vector<std::string>{"end of tracing"});
}

// SIGINT while hello sits in main (its line blocked on a full terminal):
// the session ends, main's code reads back as the file's bytes, and hello
// then finishes on its own with its own status, which orvik-run returns.
TEST(OrvikRun, SigintInsideMainLeavesTheProgramIntact) {
    HOST_SKIP_UNLESS_READY("hello", module);
    std::string prog = example("hello");
    FullTerminal term;
    ASSERT_TRUE(term.ok());
    ASSERT_GE(::dup2(term.slave, 7), 0);
    OrvikProcess o({"-m", module, "-c", "exec " + prog + " >&7"});
    ::close(7);
    ASSERT_TRUE(o.read_until(".call \n")) << o.so_far().err;
    std::vector<std::string> others;
    auto lines = trace_lines(o.so_far().out, &others);
    ASSERT_EQ(lines.size(), 1u);
    pid_t tid = lines[0].tid;
    ASSERT_TRUE(wait_blocked_in_write(tid));
    ::kill(o.pid(), SIGINT);
    ASSERT_TRUE(o.read_until("end of tracing\n")) << o.so_far().err;
    ASSERT_TRUE(poll_until([&] { return untraced(tid); }, 60));
    uint32_t main_addr = elf32_symbol(prog, "main");
    EXPECT_EQ(read_mem(tid, main_addr, 8), elf32_bytes(prog, main_addr, 8));
    EXPECT_NE(term.drain_until("Hello, world!").find("Hello, world!"), std::string::npos);
    Result r = o.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(trace_lines(r.out, &others).size(), 1u); // no return line
}

// -p (or -x, its older spelling) takes a running shell: the target it
// starts later is traced, and orvik-run ends with the shell, with its
// status.
TEST(OrvikRun, AttachesToARunningProcessAndFollowsItsChildren) {
    HOST_SKIP_UNLESS_READY("ret42", module);
    for (const char *attach : {"-p", "-x"}) {
        SCOPED_TRACE(attach);
        std::string fifo = std::string(ORVIK_HOST_MODULE_DIR) + "/go." + std::to_string(::getpid());
        ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
        ::unlink(fifo.c_str());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        pid_t sh = ::fork();
        if (sh == 0) {
            std::string cmd = "read go < " + fifo + "; " + example("ret42") + "; exit 7";
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            _exit(127);
        }
        OrvikProcess o({"-m", module, attach, std::to_string(sh)});
        ASSERT_TRUE(poll_until(
            [&] {
                std::string t = status_field(sh, "TracerPid");
                return !t.empty() && t != "0";
            },
            60)); // and held until the session has started
        int fd = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "go\n", 3), 3);
        ::close(fd);
        Result r = o.finish();
        int st = 0;
        ::waitpid(sh, &st, 0);
        ::unlink(fifo.c_str());
        EXPECT_EQ(r.code, 7) << r.err;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7);
        std::vector<std::string> others;
        auto lines = trace_lines(r.out, &others);
        ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
        EXPECT_EQ(lines[1].rest, "main return=0x2a");
        EXPECT_NE(lines[0].tid, sh);
    }
}

// A usage error is one line that says what is wrong and where to look.
TEST(OrvikRun, UsageErrorsAndHelp) {
    if (!*orvik_run_path())
        GTEST_SKIP() << "orvik-run is not built here";
    struct Case {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{}, "nothing to trace: give -- PROG, -c 'COMMAND', -p PID or -a"},
        {{"-a", "-x", "1"}, "-a traces the whole machine: give no -x PID with it"},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"-b", "lots", "--", "/bin/true"}, "-b wants a size in MB from 1 to 4095, not 'lots'"},
        {{"-x", "0"}, "-x wants a process id from 1 to 2147483647, not '0'"},
        {{"-c", "true", "-x", "1"}, "give only one of -- PROG, -c 'COMMAND' and -x PID"},
        {{"-m"}, "option -m needs a value"},
        {{"-c", "true"}, "-c needs -t PROG, the program to trace (or -m MODULE.so)"},
    };
    for (const auto &c : cases) {
        Result r = orvik_run(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, std::string("orvik-run: ") + c.err + " (try 'orvik-run --help')\n");
        EXPECT_EQ(r.out, "");
    }
    Result help = orvik_run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("usage: orvik-run", 0), 0u);
    Result version = orvik_run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("orvik-run ", 0), 0u);
}

// A second SIGINT ends orvik-run at once, even while the first one's stop
// of the tracing is still waiting: here for a process that no stop reaches
// (a parent waiting in vfork for a child that sits in pause()).
TEST(OrvikRun, ASecondSigintEndsItWhileTheTracingStops) {
    HOST_SKIP_UNLESS_READY("vforkhold", module);
    RunSetup setup = as_a_user(60);
    setup.ends_at_exit = true; // the program it leaves holds its streams
    OrvikProcess o({"-m", module, "--", example("vforkhold"), "hold"}, setup);
    ASSERT_TRUE(o.read_until(".call \n")) << o.so_far().err;
    ::kill(o.pid(), SIGINT);
    ::usleep(300 * 1000);
    ASSERT_EQ(o.so_far().out.find("end of tracing"), std::string::npos)
        << "the stop of the tracing was to be still waiting for the parent in vfork";
    ::kill(o.pid(), SIGINT);
    Result r = o.finish(20);
    // What it left (the program, untraced now) goes with its group.
    ::kill(-o.pid(), SIGKILL);
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.code, 128 + SIGINT) << r.err;
    EXPECT_NE(r.err.find("orvik-run: SIGINT again: exiting at once, before the tracing has "
                         "stopped"),
              std::string::npos)
        << r.err;
}

// A command found in PATH is the first executable file of its name: a file
// of that name that may not be run comes earlier and is passed over.
TEST(OrvikRun, PathLookupPassesOverAFileThatMayNotBeRun) {
    HOST_SKIP_UNLESS_READY("hello", module);
    TempDir dir;
    { std::ofstream(dir.path + "/hello") << "#!/bin/sh\necho the wrong hello\n"; }
    ASSERT_EQ(::chmod((dir.path + "/hello").c_str(), 0644), 0);
    RunSetup s;
    s.env["PATH"] = dir.path + ":" + examples_dir();
    Result r = orvik_run({"-m", module, "--", "hello"}, s);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Hello, world!\n"), std::string::npos) << r.out;
    std::vector<std::string> others;
    auto lines = trace_lines(r.out, &others);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0].rest, call_pp("hello"));
}

// A thread's name of 15 characters, the longest it can have, shows whole.
TEST(OrvikRun, TheLongestThreadNameShowsWhole) {
    HOST_SKIP_UNLESS_READY("longname", module);
    Result r = orvik_run({"-m", module, "--", example("longname")});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> others;
    auto lines = trace_lines(r.out, &others);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0].comm, "longname");
    EXPECT_EQ(lines[1].comm, "fifteen-letters");
    EXPECT_EQ(lines[2].comm, "fifteen-letters");
    EXPECT_EQ(lines[3].comm, "fifteen-letters");
}

// --pin: a command whose tracing an interrupt stops has its own CPUs back
// (those orvik-run was started with), not the one it was pinned to.
TEST(OrvikRun, PinnedCommandGetsItsCpusBackAfterAnInterrupt) {
    HOST_SKIP_UNLESS_READY("tick", module);
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) < 2)
        GTEST_SKIP() << "one CPU here: a pinned command has all it had";
    std::string own = status_field(::getpid(), "Cpus_allowed_list");
    OrvikProcess o({"--pin", "-m", module, "--", example("tick"), "600"}, as_a_user(120));
    ASSERT_TRUE(o.read_until(".call \n")) << o.so_far().err;
    std::vector<std::string> others;
    auto lines = trace_lines(o.so_far().out, &others);
    ASSERT_FALSE(lines.empty());
    pid_t tid = lines[0].tid;
    std::string pinned = status_field(tid, "Cpus_allowed_list");
    EXPECT_NE(pinned, own);
    EXPECT_EQ(pinned.find_first_of(",-"), std::string::npos) << pinned; // one CPU
    ::kill(o.pid(), SIGINT);
    ASSERT_TRUE(o.read_until("end of tracing\n")) << o.so_far().err;
    ASSERT_TRUE(poll_until([&] { return untraced(tid); }, 60));
    EXPECT_EQ(status_field(tid, "Cpus_allowed_list"), own);
    o.kill();
}

TEST(OrvikRun, TellsPlainlyWhatWentWrong) {
    HOST_SKIP_UNLESS_READY("hello", module);
    // A process another tracer holds.
    pid_t held = spawn_paused();
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, held, nullptr, nullptr), 0);
    pid_t gone = ::fork();
    if (gone == 0)
        _exit(0);
    int st;
    ::waitpid(gone, &st, 0);
    struct Case {
        std::vector<std::string> args;
        std::string in_err;
    } cases[] = {
        {{"-m", module, "--", "no-such-program-here"}, "no-such-program-here: command not found"},
        {{"-m", module, "-x", std::to_string(gone)}, "no process " + std::to_string(gone)},
        {{"-m", module, "-x", std::to_string(held)},
         "is already traced by process " + std::to_string(::getpid())},
        {{"-m", "/nonexistent/orvik_x.so", "--", "/bin/true"}, "module /nonexistent/orvik_x.so"},
    };
    for (const auto &c : cases) {
        Result r = orvik_run(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    }
    ::kill(held, SIGKILL);
    ::waitpid(held, &st, __WALL);
    // Not the module's target: it runs untraced, with its own status.
    Result other = orvik_run({"-m", module, "--", example("ret42")});
    EXPECT_EQ(other.code, 42);
    EXPECT_NE(other.err.find("no probe was placed"), std::string::npos) << other.err;
}

} // namespace

namespace {

// -p (or -x) of what cannot be traced says why before anything is
// loaded: a number that would wrap to another process, orvik-run itself,
// and init where the kernel keeps it from root.
TEST(OrvikRun, RefusesToAttachWhereItCannot) {
    HOST_SKIP_UNLESS_READY("hello", module);
    for (const std::string attach : {"-p", "-x"}) {
        SCOPED_TRACE(attach);
        pid_t sleeper = spawn_paused();
        // 2^32 + pid: a 32-bit pid_t would make it pid.
        Result wrap = orvik_run({"-m", module, attach, std::to_string((1LL << 32) + sleeper)});
        EXPECT_EQ(wrap.code, 2);
        EXPECT_EQ(wrap.err,
                  "orvik-run: " + attach + " wants a process id from 1 to 2147483647, not '" +
                      std::to_string((1LL << 32) + sleeper) + "' (try 'orvik-run --help')\n");
        EXPECT_EQ(status_field(sleeper, "TracerPid"), "0");
        ::kill(sleeper, SIGKILL);
        int st;
        ::waitpid(sleeper, &st, 0);

        // Its own pid: the shell that runs it becomes it.
        RunSetup self;
        self.argv0 = {"/bin/sh", "-c", "exec \"$0\" \"$@\" $$"};
        Result me = orvik_run({"-m", module, attach}, self);
        EXPECT_EQ(me.code, 1);
        EXPECT_EQ(me.err.rfind("orvik-run: cannot trace orvik-run itself (process ", 0), 0u)
            << me.err;

        // Init, where even root may not look at it.
        char link[256];
        if (::geteuid() == 0 && ::readlink("/proc/1/ns/user", link, sizeof link) < 0) {
            std::string comm = read_file("/proc/1/comm");
            comm = comm.substr(0, comm.find('\n'));
            Result init = orvik_run({"-m", module, attach, "1"});
            EXPECT_EQ(init.code, 1);
            EXPECT_EQ(init.err, "orvik-run: cannot trace process 1 (" + comm +
                                    "): it is this machine's init process, and the kernel does not "
                                    "let it be inspected or traced, not even by root\n");
        }
    }
}

// Every file the run would write is checked before anything runs: a
// summary that cannot be written would otherwise be found out only at the
// end, with the whole run done for nothing and its status 1 in place of
// the command's own. Nothing is built, nothing runs, nothing is left at
// the path.
TEST(OrvikRun, OutputsThatCannotBeWrittenAreRefusedFirst) {
    HOST_SKIP_UNLESS_BUILT(example("hello"));
    TempDir dir, cache;
    RunSetup s = own_cache(cache.path);
    const std::string none = dir / "none", file = dir / "there.txt";
    std::ofstream(file) << "kept\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--summary=" + none + "/s.txt"},
         "orvik-run: cannot write the summary: " + none + "/s.txt: No such file or directory\n"},
        {{"--summary=" + dir.path},
         "orvik-run: cannot write the summary: " + dir.path + ": Is a directory\n"},
        {{"--summary=" + file + "/s.txt"},
         "orvik-run: cannot write the summary: " + file + "/s.txt: Not a directory\n"},
        {{"-o", none + "/t.txt"}, "orvik-run: " + none + "/t.txt: No such file or directory\n"},
        {{"-o", dir.path}, "orvik-run: " + dir.path + ": Is a directory\n"},
        {{"--timeline=" + none + "/t.json"},
         "orvik-run: cannot write the timeline: " + none + "/t.json: No such file or directory\n"},
        {{"--folded=" + dir.path},
         "orvik-run: cannot write the folded stacks: " + dir.path + ": Is a directory\n"},
        // Both wrong: the summary's is said (and the trace's file not made).
        {{"-o", dir / "t.txt", "--summary=" + none + "/s.txt"},
         "orvik-run: cannot write the summary: " + none + "/s.txt: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        SCOPED_TRACE(::testing::PrintToString(args));
        for (const char *a : {"--", ORVIK_HOST_EXAMPLES "/hello"})
            args.push_back(a);
        Result r = orvik_run(args, s);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, ""); // hello never ran
        EXPECT_FALSE(std::filesystem::exists(cache.path + "/orvik")) << "a module was built";
        EXPECT_FALSE(std::filesystem::exists(dir / "t.txt"));
    }
    // A summary of a saved trace, the same.
    Result of = orvik_run({"--summary-of", file, "--summary=" + none + "/s.txt"}, s);
    EXPECT_EQ(of.code, 1);
    EXPECT_EQ(of.err, "orvik-run: cannot write the summary: " + none +
                          "/s.txt: No such file or directory\n");
    of = orvik_run({"--summary-of", file, "--folded=" + file + "/f"}, s);
    EXPECT_EQ(of.code, 1);
    EXPECT_EQ(of.err, "orvik-run: cannot write the folded stacks: " + file + "/f: Not a directory\n");
    // The check leaves nothing behind: a run refused for another reason
    // has no summary file, an existing one is untouched.
    Result refused =
        orvik_run({"--summary=" + dir / "s.txt", "-f", "nosuch", "--", example("hello")}, s);
    EXPECT_EQ(refused.code, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "s.txt"));
    refused = orvik_run({"--summary=" + file, "-f", "nosuch", "--", example("hello")}, s);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(read_file(file), "kept\n");
}

} // namespace
