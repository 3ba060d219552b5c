// Ordinary programs run untraced and under orvik-run, as a user would find
// out whether tracing changes them: programs that unwind through main
// (pthread_exit, backtrace(), cancellation, exceptions), read their own
// return address, switch stacks, exec themselves (also from a thread),
// rename themselves, look at their CPUs, hit main from eight threads at
// once with unusual first instructions, fork and vfork inside main, run
// under seccomp, take a storm of signals whose handler calls main, share
// one thread pointer among threads and processes, call main with a %gs of
// their own, and recurse or loop a great many times. Traced, each must
// write exactly what it writes untraced, on standard output and on
// standard error, and exit
// with the same status; and the trace must be what a tracer that leaves
// the program alone gives: one entry line per call of main and a return
// line per call that returned, each on the line of the thread that made
// it, indented as the module counts the thread's calls.
//
// Then orvik-run run in ways that must not harm the command either: its
// trace output closed or full, -x on a running process, SIGINT while the
// command is stopped, orvik-run held back, and orvik-run killed.
//
// ORVIK_SKIP_SLOW=1 skips the rows marked slow (a million calls);
// ORVIK_SKIP_SLOW=trap skips them only with breakpoints (a stop per hit).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>

#include "host_support.h"
#include "run_support.h"

namespace {

using namespace host_test;

// The ways orvik-run is run: every traced run of this file is made once
// in each, with the way's options first on orvik-run's command line. This
// table is the one place that says how orvik-run is run here.
struct Mode {
    const char *name;
    std::vector<std::string> options;
    // Probes are breakpoints, which an orvik-run killed with SIGKILL
    // cannot take out of the program (inline probes only stop recording).
    bool traps;
};
const Mode MODES[] = {
    {"inline", {}, false},
    {"trap", {"--probes=trap"}, true},
};

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string base_name(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

bool slow_rows_skipped(bool trap) {
    const char *v = std::getenv("ORVIK_SKIP_SLOW");
    if (!v || !*v || std::string(v) == "0")
        return false;
    return std::string(v) != "trap" || trap;
}

// ---------------------------------------------------------------------
// The trace, read from orvik-run's -o file and checked line by line as it
// is read (a million calls make two million lines).

struct Calls {
    size_t entries = 0, returns = 0;
    bool operator==(const Calls &) const = default;
};

struct Trace {
    static constexpr size_t KEEP = 100000;
    std::vector<Line> lines; // the first KEEP
    size_t entries = 0, returns = 0;
    std::map<pid_t, Calls> per_tid;
    std::vector<pid_t> tids;         // in the order of their first line
    std::vector<std::string> others; // lines that are not trace lines
    std::vector<std::string> wrong;  // what is wrong with trace lines (the first 20)

    size_t index(pid_t tid) const {
        return size_t(std::find(tids.begin(), tids.end(), tid) - tids.begin());
    }
    // The counts per thread, in the order of their first line.
    std::vector<Calls> calls() const {
        std::vector<Calls> v;
        for (pid_t t : tids)
            v.push_back(per_tid.at(t));
        return v;
    }
};

// Reads the trace of `prog`'s main. Each entry must name prog's main and
// each return give a value; the indentation must be the module's: the
// thread's entries less its returns before the line (one less on a
// return), never below 0, cut where the text before the probe point
// reaches 255 characters. With `names`, every line must carry the
// program's own name.
Trace read_trace(const std::string &path, const std::string &prog, bool names) {
    Trace t;
    std::ifstream in(path);
    const std::string pp = "process(\"" + prog + "\").function(\"main@", call = "\").call ";
    const std::string comm = base_name(prog).substr(0, 15);
    std::map<pid_t, long> depth;
    std::string l;
    Line x;
    for (size_t n = 1; std::getline(in, l); ++n) {
        if (!parse_line(l, &x)) {
            t.others.push_back(l);
            continue;
        }
        auto wrong = [&](const std::string &why) {
            if (t.wrong.size() < 20)
                t.wrong.push_back("line " + std::to_string(n) + ", " + why + ": " +
                                  l.substr(0, 160));
        };
        if (!t.others.empty())
            wrong("after \"" + t.others.back() + "\"");
        auto [calls, first] = t.per_tid.try_emplace(x.tid);
        if (first)
            t.tids.push_back(x.tid);
        long &d = depth[x.tid];
        size_t want = size_t(std::max(x.entry ? d : d - 1, 0L));
        if (x.indent != want && !(x.indent < want && x.text == 255))
            wrong("indented " + std::to_string(x.indent) + " where the thread's count gives " +
                  std::to_string(want));
        if (x.entry) {
            ++d, ++t.entries, ++calls->second.entries;
            if (x.rest.rfind(pp, 0) != 0 || x.rest.size() < call.size() ||
                x.rest.compare(x.rest.size() - call.size(), call.size(), call) != 0)
                wrong("not the probe point of main");
        } else {
            --d, ++t.returns, ++calls->second.returns;
            if (x.rest.rfind("main return=0x", 0) != 0)
                wrong("not a return of main");
        }
        if (names && x.comm != comm)
            wrong("named " + x.comm);
        if (t.lines.size() < Trace::KEEP)
            t.lines.push_back(x);
    }
    return t;
}

// What a failed check shows of a trace.
std::string describe(const Trace &t) {
    std::ostringstream o;
    o << t.entries << " entries, " << t.returns << " returns;";
    for (size_t i = 0; i < t.tids.size() && i < 12; ++i)
        o << " thread " << i << " (" << t.tids[i] << "): " << t.per_tid.at(t.tids[i]).entries << "/"
          << t.per_tid.at(t.tids[i]).returns << ";";
    o << "\n";
    for (size_t i = 0; i < t.lines.size() && i < 24; ++i) {
        const Line &l = t.lines[i];
        o << "  " << t.index(l.tid) << (l.entry ? " E " : " R ") << l.comm << " indent " << l.indent
          << (l.entry ? "" : " " + l.rest) << "\n";
    }
    for (auto &w : t.wrong)
        o << "  wrong: " << w << "\n";
    for (auto &x : t.others)
        o << "  other: " << x << "\n";
    return o.str();
}

// The trace as a sequence of words, one per line: the thread (0 for the
// first to appear, 1 for the next...), E or R, then, where `spec` gives
// them, "=VALUE" on every return (its value) and "@NAME" on every line
// (the thread's name). For example "0E 1E 1R=0x5 0R=0x0".
void expect_sequence(const Trace &t, const std::string &spec) {
    bool values = spec.find('=') != std::string::npos, names = spec.find('@') != std::string::npos;
    std::string got;
    for (const Line &l : t.lines) {
        got += (got.empty() ? "" : " ") + std::to_string(t.index(l.tid)) + (l.entry ? "E" : "R");
        if (values && !l.entry)
            got += "=" + l.rest.substr(std::string("main return=").size());
        if (names)
            got += "@" + l.comm;
    }
    EXPECT_EQ(got, spec);
}

std::function<void(const Trace &)> sequence(std::string spec) {
    return [spec](const Trace &t) { expect_sequence(t, spec); };
}

// The main thread's calls, then `threads` threads' with `each` calls.
std::function<void(const Trace &)> threads_calls(Calls main_thread, size_t threads, Calls each) {
    return [=](const Trace &t) {
        std::vector<Calls> want{main_thread};
        want.insert(want.end(), threads, each);
        EXPECT_TRUE(t.calls() == want) << describe(t);
    };
}

// ---------------------------------------------------------------------
// The programs.

struct Row {
    const char *name; // of the test
    const char *prog; // in examples/
    std::vector<std::string> args = {};
    size_t entries = 0, returns = 0;               // lines of the trace
    std::function<void(const Trace &)> check = {}; // what else it must show
    bool renames = false; // the program renames threads: `check` looks at the names
    int repeat = 1;       // traced runs, each compared
    int seconds = 60;     // each run's deadline
    bool slow = false;    // skipped with ORVIK_SKIP_SLOW
};

const std::vector<Row> &rows() {
    static const std::vector<Row> r = {
        // Unwinding through main and reading its return address.
        {.name = "PthreadExitFromMainWhileAThreadRuns",
         .prog = "pthexit",
         .entries = 2,
         .returns = 1,
         .check = sequence("0E 1E 1R=0x4")},
        {.name = "BacktraceInsideMain",
         .prog = "backtrace",
         .entries = 2,
         .returns = 2,
         .check = sequence("0E 0E 0R=0x3 0R=0x0")},
        {.name = "CancelAThreadInsideNestedMain",
         .prog = "threadend",
         .args = {"cancel"},
         .entries = 3,
         .returns = 1,
         .check = sequence("0E 1E 1E 0R=0x0")},
        {.name = "PthreadExitInsideNestedMain",
         .prog = "threadend",
         .args = {"exit"},
         .entries = 3,
         .returns = 1,
         .check = sequence("0E 1E 1E 0R=0x0")},
        {.name = "ExceptionAcrossNestedMains",
         .prog = "throw",
         .entries = 5,
         .returns = 2,
         .check = sequence("0E 0E 0E 0E 0E 0R=0x3 0R=0x0")},
        {.name = "ReturnAddressOfMain",
         .prog = "retaddr",
         .entries = 3,
         .returns = 3,
         .check = sequence("0E 0E 0R=0xa 1E 1R=0xa 0R=0x0")},
        // Stacks switched: the calls return in another order than made.
        {.name = "CoroutinesReturnOutOfOrderFirstStackLow",
         .prog = "coroutine",
         .args = {"low"},
         .entries = 3,
         .returns = 3,
         .check = sequence("0E 0E 0E 0R=0xa 0R=0x14 0R=0x0")},
        {.name = "CoroutinesReturnOutOfOrderFirstStackHigh",
         .prog = "coroutine",
         .args = {"high"},
         .entries = 3,
         .returns = 3,
         .check = sequence("0E 0E 0E 0R=0xa 0R=0x14 0R=0x0")},
        // New images, new names.
        {.name = "ReexecAfterMainReturned",
         .prog = "reexec",
         .args = {"after", "3"},
         .entries = 4,
         .returns = 4,
         .check = sequence("0E 0R=0x0 0E 0R=0x1 0E 0R=0x2 0E 0R=0x3")},
        {.name = "ReexecInsideMain",
         .prog = "reexec",
         .args = {"inside", "3"},
         .entries = 4,
         .returns = 1,
         .check = sequence("0E 0E 0E 0E 0R=0x3")},
        {.name = "ExecFromAThread",
         .prog = "threadexec",
         .entries = 3,
         .returns = 2,
         .check = sequence("0E 1E 1R=0x2 0E 0R=0x6")},
        {.name = "RenamedThreads",
         .prog = "rename",
         .entries = 5,
         .returns = 4,
         .check = sequence("0E@rename 0E@renamed 0R=0x0@renamed 0E@renamed 0R=0x0@renamed "
                           "1E@worker 1R=0x0@worker 0E@rename 0R=0x4@rename"),
         .renames = true},
        {.name = "CpuAffinity", .prog = "affinity", .entries = 1, .returns = 1},
        // Eight threads calling main at once, 200 times each.
        {.name = "EightThreads",
         .prog = "hammer",
         .entries = 1601,
         .returns = 1601,
         .check = threads_calls({1, 1}, 8, {200, 200}),
         .repeat = 20},
        {.name = "EightThreadsFirstInstructionPushImmediate",
         .prog = "firstpush",
         .entries = 1601,
         .returns = 1601,
         .check = threads_calls({1, 1}, 8, {200, 200}),
         .repeat = 20},
        {.name = "EightThreadsFirstInstructionsPushfPopf",
         .prog = "firstpushf",
         .entries = 1601,
         .returns = 1601,
         .check = threads_calls({1, 1}, 8, {200, 200}),
         .repeat = 20},
        {.name = "EightThreadsFirstBytesABranchTarget",
         .prog = "firstloop",
         .entries = 1601,
         .returns = 1601,
         .check = threads_calls({1, 1}, 8, {200, 200}),
         .repeat = 20},
        // Processes made inside main. The child's return from the main it
        // was forked in was a call of its parent's: it gives no line.
        {.name = "ForkInsideMain",
         .prog = "forkmain",
         .entries = 3,
         .returns = 3,
         .check = sequence("0E 1E 1R=0x5 0E 0R=0x5 0R=0x0")},
        {.name = "VforkChildCallsMainThenExits",
         .prog = "vforkmain",
         .args = {"exit"},
         .entries = 2,
         .returns = 2,
         .check = sequence("0E 1E 1R=0x5 0R=0x0")},
        {.name = "VforkChildCallsMainThenExecs",
         .prog = "vforkmain",
         .args = {"exec"},
         .entries = 3,
         .returns = 3,
         .check = sequence("0E 1E 1R=0x5 1E 1R=0x4 0R=0x0")},
        // Seccomp: the probes make no system call of their own (strict mode
        // kills for one, the filter traps all but a few), and read the
        // time-stamp counter where the program may not.
        {.name = "SeccompStrictMode",
         .prog = "seccomp",
         .args = {"strict"},
         .entries = 4,
         .returns = 3,
         .check = sequence("0E 0E 0R=0x7 0E 0R=0x7 0E 0R=0x7")},
        {.name = "SeccompFilterTrappingOtherSystemCalls",
         .prog = "seccomp",
         .args = {"filter"},
         .entries = 4,
         .returns = 3,
         .check = sequence("0E 1E 1R=0x7 1E 1R=0x7 1E 1R=0x7")},
        // Signals whose handler calls main, into four threads that call it
        // too (two on an alternate signal stack), faster than the tracer
        // runs the handlers: 20000 calls and 5000 handled signals each.
        {.name = "SignalStormIntoThreadsCallingMain",
         .prog = "storm",
         .args = {"20000", "20000"},
         .entries = 100001,
         .returns = 100001,
         .check = threads_calls({1, 1}, 4, {25000, 25000}),
         .repeat = 3,
         .slow = true}, // 200 000 stops a run with breakpoints
        // Threads whose thread pointer tells them apart from no other:
        // each call on the line of the thread that made it.
        {.name = "RawCloneThreadsSharingTheirTls",
         .prog = "sharedtls",
         .args = {"threads"},
         .entries = 3001,
         .returns = 3001,
         .check = threads_calls({1001, 1001}, 2, {1000, 1000})},
        {.name = "CloneVmProcessSharingItsParentsTls",
         .prog = "sharedtls",
         .args = {"vm"},
         .entries = 2001,
         .returns = 2001,
         .check = threads_calls({1001, 1001}, 1, {1000, 1000})},
        {.name = "RawCloneThreadsAndACloneVmProcess",
         .prog = "sharedtls",
         .args = {"both"},
         .entries = 4001,
         .returns = 4001,
         .check = threads_calls({1001, 1001}, 3, {1000, 1000})},
        {.name = "CallsWithANullGs",
         .prog = "gsnull",
         .args = {"null"},
         .entries = 4,
         .returns = 4,
         .check = sequence("0E 0E 0R=0x4 0E 0R=0x1 0E 0R=0x1 0R=0x0")},
        {.name = "ASelectorOfTheProgramsOwnNamingAnotherThread",
         .prog = "gsnull",
         .args = {"ldt"},
         .entries = 101,
         .returns = 101,
         .check = threads_calls({1, 1}, 1, {100, 100})},
        {.name = "ASelectorTooShortToReadTheThreadPointer",
         .prog = "gsnull",
         .args = {"limit"},
         .entries = 101,
         .returns = 101,
         .check = threads_calls({1, 1}, 1, {100, 100})},
        // Volume: nothing may be lost.
        {.name = "RecursionTenThousandDeep",
         .prog = "recurse",
         .args = {"10000"},
         .entries = 10001,
         .returns = 10001,
         .check = threads_calls({10001, 10001}, 0, {}),
         .seconds = 300},
        {.name = "AMillionCallsOneLevelDeep",
         .prog = "churn",
         .args = {"1000000"},
         .entries = 1000001,
         .returns = 1000001,
         .check = threads_calls({1000001, 1000001}, 0, {}),
         .seconds = 900,
         .slow = true},
    };
    return r;
}

std::vector<std::string> command(const Row &row) {
    return cat({example(row.prog)}, row.args);
}

Result run_untraced(const Row &row) {
    return Process(command(row), as_a_user(row.seconds)).finish();
}

// What the program did, for a failed comparison.
std::string shown(const Result &r) {
    return "exit " + std::to_string(r.code) + (r.timed_out ? " (killed at the deadline)" : "") +
           "\n--- stdout:\n" + r.out + "--- stderr:\n" + r.err;
}

// The harness first: two untraced runs of every row agree, so that any
// difference under orvik-run is orvik-run's.
class BehaviourUntraced : public testing::TestWithParam<size_t> {};

TEST_P(BehaviourUntraced, RunsAgree) {
    const Row &row = rows()[GetParam()];
    if (!BUILT)
        GTEST_SKIP() << "the examples are not built here";
    std::string why = cannot_run(example(row.prog));
    if (!why.empty())
        GTEST_SKIP() << why;
    Result a = run_untraced(row), b = run_untraced(row);
    ASSERT_FALSE(a.timed_out) << shown(a);
    EXPECT_NE(a.code, 127) << shown(a);
    EXPECT_EQ(shown(a), shown(b));
}

INSTANTIATE_TEST_SUITE_P(Rows, BehaviourUntraced, testing::Range(size_t(0), rows().size()),
                         [](const testing::TestParamInfo<size_t> &p) {
                             return std::string(rows()[p.param].name);
                         });

class BehaviourTraced : public testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(BehaviourTraced, BehavesAsUntraced) {
    const Row &row = rows()[std::get<0>(GetParam())];
    const Mode &mode = MODES[std::get<1>(GetParam())];
    if (row.slow && slow_rows_skipped(mode.traps))
        GTEST_SKIP() << "ORVIK_SKIP_SLOW is set";
    HOST_SKIP_UNLESS_READY(row.prog, module);
    Result untraced = run_untraced(row);
    ASSERT_FALSE(untraced.timed_out) << shown(untraced);
    for (int run = 0; run < row.repeat && !HasFailure(); ++run) {
        SCOPED_TRACE("traced run " + std::to_string(run + 1) + " of " + std::to_string(row.repeat));
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        std::string trace = dir.path + "/trace";
        Result traced =
            OrvikProcess(cat(cat(mode.options, {"-m", module, "-o", trace, "--"}), command(row)),
                         as_a_user(row.seconds))
                .finish();
        EXPECT_EQ(shown(traced), shown(untraced));
        Trace t = read_trace(trace, example(row.prog), !row.renames);
        EXPECT_EQ(t.entries, row.entries) << describe(t);
        EXPECT_EQ(t.returns, row.returns) << describe(t);
        EXPECT_TRUE(t.wrong.empty()) << describe(t);
        EXPECT_EQ(t.others, std::vector<std::string>{"end of tracing"}) << describe(t);
        if (row.check)
            row.check(t);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BehaviourTraced,
                         testing::Combine(testing::Range(size_t(0), rows().size()),
                                          testing::Range(size_t(0), std::size(MODES))),
                         [](const testing::TestParamInfo<std::tuple<size_t, size_t>> &p) {
                             return std::string(rows()[std::get<0>(p.param)].name) + "_" +
                                    MODES[std::get<1>(p.param)].name;
                         });

// ---------------------------------------------------------------------
// orvik-run itself run in ways that must leave the command alone. Each
// test runs in every mode.

class BehaviourRunning : public testing::TestWithParam<size_t> {
  protected:
    const Mode &mode() const { return MODES[GetParam()]; }
};

INSTANTIATE_TEST_SUITE_P(Modes, BehaviourRunning, testing::Range(size_t(0), std::size(MODES)),
                         [](const testing::TestParamInfo<size_t> &p) {
                             return std::string(MODES[p.param].name);
                         });

// The first trace line in the file at `path`, once there is one (up to
// `seconds`); tid 0 if none came.
Line first_line(const std::string &path, int seconds) {
    Line first;
    poll_until(
        [&] {
            std::vector<std::string> others;
            auto lines = trace_lines(read_file(path), &others);
            if (!lines.empty())
                first = lines[0];
            return !lines.empty();
        },
        seconds);
    return first;
}

size_t entries_in(const std::string &path) {
    std::vector<std::string> others;
    auto lines = trace_lines(read_file(path), &others);
    return size_t(std::count_if(lines.begin(), lines.end(), [](const Line &l) { return l.entry; }));
}

// The trace cannot be written: read by `head -1`, which then exits; to
// /dev/full, by -o or as standard output; to a closed standard output. The
// command (tick, through sh, which notes tick's status in the file tick
// writes to) finishes untouched: its file holds what it holds untraced.
// orvik-run ends and says on standard error what happened, once; where
// the output was full or closed it exits 1, after the command ended.
TEST_P(BehaviourRunning, CommandUntouchedWhenTheTraceCannotBeWritten) {
    struct Sink {
        const char *what;
        const char *options;  // orvik-run's
        const char *redirect; // of orvik-run's standard output
        bool head;            // piped into head -1
    } sinks[] = {
        {"piped into head -1", "", "", true},
        {"-o /dev/full", "-o /dev/full", "", false},
        {"standard output on /dev/full", "", ">/dev/full", false},
        {"standard output closed", "", ">&-", false},
    };
    HOST_SKIP_UNLESS_READY("tick", module);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // All the command and its shell write goes to `out`: orvik-run's
    // standard error is then orvik-run's own.
    auto tick = [&](const std::string &out) {
        return "exec >" + shell_quote(out) + " 2>&1; " + shell_quote(example("tick")) +
               " 8; echo \"exit $?\"";
    };
    std::string ref = dir.path + "/untraced";
    Result u = Process({"/bin/sh", "-c", tick(ref)}, as_a_user(60)).finish();
    ASSERT_FALSE(u.timed_out);
    std::string untraced = read_file(ref);
    ASSERT_EQ(untraced, "8 calls of main\nexit 3\n");
    int n = 0;
    for (const auto &s : sinks) {
        SCOPED_TRACE(s.what);
        std::string k = dir.path + "/" + std::to_string(n++), out = k + ".out", err = k + ".err",
                    status = k + ".status";
        std::string orvik = shell_quote(orvik_run_path());
        for (auto &o : mode().options)
            orvik += " " + shell_quote(o);
        orvik += " -m " + shell_quote(module) + " " + s.options + " -c " + shell_quote(tick(out));
        std::string line = s.head ? "(" + orvik + " 2>" + shell_quote(err) + "; echo $? >" +
                                        shell_quote(status) + ") | head -1"
                                  : orvik + " " + s.redirect + " 2>" + shell_quote(err) +
                                        "; echo $? >" + shell_quote(status);
        Result r = Process({"/bin/sh", "-c", line}, as_a_user(60)).finish();
        EXPECT_FALSE(r.timed_out) << "orvik-run did not end";
        bool ended_first = read_file(out).find("exit ") != std::string::npos;
        EXPECT_TRUE(
            poll_until([&] { return read_file(out).find("exit ") != std::string::npos; }, 60));
        EXPECT_EQ(read_file(out), untraced);
        std::string said = read_file(err);
        EXPECT_NE(said, "") << "orvik-run said nothing";
        std::istringstream in(said);
        std::map<std::string, int> seen;
        for (std::string l; std::getline(in, l);)
            EXPECT_EQ(++seen[l], 1) << "said more than once: " << l;
        if (s.head) {
            Line l;
            EXPECT_TRUE(parse_line(r.out.substr(0, r.out.find('\n')), &l) && l.entry &&
                        r.out.find('\n') == r.out.size() - 1)
                << r.out;
        } else {
            EXPECT_EQ(read_file(status), "1\n") << said;
            EXPECT_TRUE(ended_first) << "orvik-run exited before the command ended";
        }
    }
}

// -x on a process looping "main(); usleep(100000)", 0.3 s after it
// started: twenty times in a row, each attach traces the calls made from
// then on, and orvik-run ends with the process, with its status; the
// process writes and returns what it does untraced.
TEST_P(BehaviourRunning, AttachTwentyTimesToARunningProcess) {
    HOST_SKIP_UNLESS_READY("tick", module);
    std::vector<std::string> prog = {example("tick"), "15"};
    Result untraced = Process(prog, as_a_user(60)).finish();
    ASSERT_EQ(shown(untraced), shown({3, "15 calls of main\n", "", false}));
    for (int i = 0; i < 20 && !HasFailure(); ++i) {
        SCOPED_TRACE("attach " + std::to_string(i + 1));
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        Process p(prog, as_a_user(30));
        ::usleep(300000);
        Result r = OrvikProcess(cat(mode().options, {"-m", module, "-o", dir.path + "/trace", "-x",
                                                     std::to_string(p.pid())}),
                                as_a_user(30))
                       .finish();
        Result pr = p.finish();
        EXPECT_EQ(shown(pr), shown(untraced));
        EXPECT_FALSE(r.timed_out) << "orvik-run did not end with the process";
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_EQ(r.err, limits_line(true));
        Trace t = read_trace(dir.path + "/trace", example("tick"), true);
        EXPECT_GE(t.entries, 1u) << describe(t);
        EXPECT_EQ(t.returns, t.entries) << describe(t);
        EXPECT_EQ(t.tids, std::vector<pid_t>{p.pid()}) << describe(t);
        EXPECT_TRUE(t.wrong.empty()) << describe(t);
        EXPECT_EQ(t.others, std::vector<std::string>{"end of tracing"}) << describe(t);
    }
}

// SIGINT to orvik-run -x -f eval on an interpreter's loop (evalloop:
// eval nested two deep, the innermost returning thousands of times a
// millisecond where the open calls above it will): thirty sessions in a
// row on the one process, each ended by SIGINT once the trace has begun.
// Each time every probe comes out and the process runs on untraced, as it
// would have (a thread let go while the SIGTRAP of a probe it just hit is
// still on its way dies of it); at the end it dies of the SIGTERM the test
// sends, not before.
TEST_P(BehaviourRunning, SigintAfterAttachLeavesABusyProcessRunning) {
    HOST_SKIP_UNLESS_BUILT(example("evalloop"));
    RunSetup cache = own_cache(ORVIK_HOST_MODULE_DIR "/behaviour-cache");
    ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
    Process p({example("evalloop"), "2"}, as_a_user(900));
    for (int i = 0; i < 30 && !HasFailure(); ++i) {
        SCOPED_TRACE("session " + std::to_string(i + 1));
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        std::string trace = dir.path + "/trace";
        RunSetup setup = cache;
        setup.null_in = true;
        setup.own_group = true;
        setup.seconds = 120; // the first builds the module
        OrvikProcess o(cat(mode().options,
                           {"-f", "eval", "-o", trace, "-x", std::to_string(p.pid())}),
                       setup);
        ASSERT_TRUE(poll_until([&] { return entries_in(trace) > 0; }, 60)) << o.so_far().err;
        // Now and then a little later, where other hits are on their way.
        ::usleep(useconds_t(i % 4) * 5000);
        ASSERT_EQ(::kill(o.pid(), SIGINT), 0);
        Result r = o.finish();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
        std::string t = read_file(trace);
        EXPECT_TRUE(t.size() >= 15 && t.compare(t.size() - 15, 15, "end of tracing\n") == 0)
            << t.substr(t.size() > 300 ? t.size() - 300 : 0);
        EXPECT_TRUE(poll_until([&] { return untraced(p.pid()); }, 10));
        ::usleep(20000);
        ASSERT_TRUE(alive(p.pid())) << "the process died once let go: " << state_of(p.pid());
    }
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    Result pr = p.finish();
    EXPECT_EQ(pr.code, 128 + SIGTERM) << shown(pr);
}

// SIGINT to orvik-run while the command sits in a group stop (SIGSTOP):
// the tracing ends, the command is left stopped and untraced, and once
// continued it finishes as untraced; orvik-run ends with its status.
TEST_P(BehaviourRunning, SigintWhileTheCommandIsStopped) {
    HOST_SKIP_UNLESS_READY("tick", module);
    std::vector<std::string> prog = {example("tick"), "50"};
    Result untraced = Process(prog, as_a_user(60)).finish();
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string trace = dir.path + "/trace";
    OrvikProcess o(cat(cat(mode().options, {"-m", module, "-o", trace, "--"}), prog),
                   as_a_user(60));
    pid_t pid = first_line(trace, 30).tid;
    ASSERT_GT(pid, 0) << o.so_far().err;
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(poll_until(
        [&] {
            std::string s = state_of(pid);
            return !s.empty() && (s[0] == 'T' || s[0] == 't');
        },
        30));
    ::usleep(200000);
    ASSERT_EQ(::kill(o.pid(), SIGINT), 0);
    EXPECT_TRUE(poll_until(
        [&] { return read_file(trace).find("end of tracing\n") != std::string::npos; }, 30))
        << "the tracing did not end";
    EXPECT_TRUE(poll_until([&] { return status_field(pid, "TracerPid") == "0"; }, 30))
        << "still traced by " << status_field(pid, "TracerPid");
    // Let go from its group stop, a thread is woken to enter the stop again
    // on its own: it may be seen running for a moment, then stays stopped.
    EXPECT_TRUE(poll_until([&] { return state_of(pid).substr(0, 1) == "T"; }, 10))
        << "no longer stopped: " << state_of(pid);
    ::usleep(300000);
    EXPECT_EQ(state_of(pid).substr(0, 1), "T") << "no longer stopped";
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    Result r = o.finish();
    EXPECT_EQ(shown(r), shown(untraced));
}

// orvik-run stopped (SIGSTOP) for half a second while eight threads hit
// main, then continued: no hit is lost and the program is its own.
TEST_P(BehaviourRunning, TracerHeldBackWhileThreadsHitMain) {
    HOST_SKIP_UNLESS_READY("hammer", module);
    std::vector<std::string> prog = {example("hammer"), "2000"};
    Result untraced = Process(prog, as_a_user(60)).finish();
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string trace = dir.path + "/trace";
    OrvikProcess o(cat(cat(mode().options, {"-m", module, "-o", trace, "--"}), prog),
                   as_a_user(300));
    ASSERT_GT(first_line(trace, 30).tid, 0) << o.so_far().err;
    ASSERT_EQ(::kill(o.pid(), SIGSTOP), 0);
    ::usleep(500000);
    ASSERT_EQ(::kill(o.pid(), SIGCONT), 0);
    Result r = o.finish();
    EXPECT_EQ(shown(r), shown(untraced));
    Trace t = read_trace(trace, example("hammer"), true);
    EXPECT_TRUE(t.calls() == std::vector<Calls>({{1, 1},
                                                 {2000, 2000},
                                                 {2000, 2000},
                                                 {2000, 2000},
                                                 {2000, 2000},
                                                 {2000, 2000},
                                                 {2000, 2000},
                                                 {2000, 2000},
                                                 {2000, 2000}}))
        << describe(t);
    EXPECT_TRUE(t.wrong.empty()) << describe(t);
    EXPECT_EQ(t.others, std::vector<std::string>{"end of tracing"}) << describe(t);
}

// Queued signals sent one by one to a thread that calls main over and
// over, main's first instruction one a breakpoint steps (pushfl): some
// reach the thread while it is stepped, or on its way into the step. Each
// one is handled by the program once, as untraced; every call returns.
TEST_P(BehaviourRunning, SignalsWhileTheProbedInstructionIsStepped) {
    HOST_SKIP_UNLESS_READY("stepsig", module);
    std::vector<std::string> prog = {example("stepsig"), "300"};
    Result untraced = Process(prog, as_a_user(60)).finish();
    ASSERT_EQ(shown(untraced),
              shown({0, "300 signals: 300 handled once, 0 more than once, 0 never\n", "", false}));
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string trace = dir.path + "/trace";
    Result r = OrvikProcess(cat(cat(mode().options, {"-m", module, "-o", trace, "--"}), prog),
                            as_a_user(120))
                   .finish();
    EXPECT_EQ(shown(r), shown(untraced));
    Trace t = read_trace(trace, example("stepsig"), true);
    EXPECT_GT(t.entries, 1u) << describe(t);
    EXPECT_EQ(t.returns, t.entries) << describe(t);
    EXPECT_TRUE(t.wrong.empty()) << describe(t);
    EXPECT_EQ(t.others, std::vector<std::string>{"end of tracing"}) << describe(t);
}

// SIGINT to orvik-run while queued signals flow into a thread of the
// command (stepsig, above): a signal the tracer took at a stop of the
// thread just as the tracing stops goes to the thread when it is let go.
// Every one is handled once, in each of a few sessions ended at another
// moment.
TEST_P(BehaviourRunning, SigintWhileSignalsFlowLosesNone) {
    HOST_SKIP_UNLESS_READY("stepsig", module);
    std::vector<std::string> prog = {example("stepsig"), "1000"};
    const std::string all = "1000 signals: 1000 handled once, 0 more than once, 0 never\n";
    ASSERT_EQ(Process(prog, as_a_user(60)).finish().out, all);
    for (int i = 0; i < 6 && !HasFailure(); ++i) {
        SCOPED_TRACE("session " + std::to_string(i + 1));
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        std::string trace = dir.path + "/trace";
        OrvikProcess o(cat(cat(mode().options, {"-m", module, "-o", trace, "--"}), prog),
                       as_a_user(120));
        ASSERT_GT(first_line(trace, 30).tid, 0) << o.so_far().err;
        ::usleep(useconds_t(i) * 3000);
        ASSERT_EQ(::kill(o.pid(), SIGINT), 0);
        Result r = o.finish(); // the command holds the pipes until it ends
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, all);
    }
}

// orvik-run killed with SIGKILL while the command is three calls deep in
// main: the command, which comes to this test, finishes with its own
// output and status. Breakpoints cannot outlive their tracer: only for
// modes whose probes are not traps.
TEST_P(BehaviourRunning, TracerKilledWhileTheCommandIsInsideNestedCalls) {
    if (mode().traps)
        GTEST_SKIP() << "the probes of this mode are breakpoints, which a killed tracer leaves";
    HOST_SKIP_UNLESS_READY("nestwait", module);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string fifo = dir.path + "/go", trace = dir.path + "/trace";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> prog = {example("nestwait"), fifo};
    Process u(prog, as_a_user(60));
    ASSERT_TRUE(poke_fifo(fifo, 30));
    Result untraced = u.finish();
    ASSERT_EQ(untraced.code, 7) << shown(untraced);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    OrvikProcess o(cat(cat(mode().options, {"-m", module, "-o", trace, "--"}), prog),
                   as_a_user(60));
    ASSERT_TRUE(poll_until([&] { return entries_in(trace) == 3; }, 30)) << o.so_far().err;
    pid_t pid = first_line(trace, 1).tid;
    ASSERT_EQ(::kill(o.pid(), SIGKILL), 0);
    EXPECT_TRUE(poll_until([&] { return status_field(pid, "TracerPid") == "0"; }, 30));
    EXPECT_TRUE(poke_fifo(fifo, 30));
    Result r = o.finish(); // the command holds the pipes until it ends
    EXPECT_EQ(r.code, 128 + SIGKILL);
    EXPECT_EQ(r.out, untraced.out);
    EXPECT_EQ(r.err, untraced.err);
    int st = 0;
    EXPECT_TRUE(poll_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 30));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << "wait status " << st;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, WNOHANG);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// orvik-run killed with SIGKILL while the command waits inside main, then
// a thread the command makes only now calls main. Inline probes stop
// recording and the program runs on to its own end; breakpoints stay in
// the text with nobody to answer them, and the program dies of SIGTRAP,
// as the README says.
TEST_P(BehaviourRunning, TracerKilledThenANewThreadCallsMain) {
    HOST_SKIP_UNLESS_READY("latethread", module);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string fifo = dir.path + "/go", trace = dir.path + "/trace";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> prog = {example("latethread"), fifo};
    Process u(prog, as_a_user(60));
    ASSERT_TRUE(poke_fifo(fifo, 30));
    Result untraced = u.finish();
    ASSERT_EQ(shown(untraced), shown({5, "the new thread's main returned 3\n", "", false}));
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    OrvikProcess o(cat(cat(mode().options, {"-m", module, "-o", trace, "--"}), prog),
                   as_a_user(60));
    ASSERT_TRUE(poll_until([&] { return entries_in(trace) == 1; }, 30)) << o.so_far().err;
    pid_t pid = first_line(trace, 1).tid;
    ASSERT_EQ(::kill(o.pid(), SIGKILL), 0);
    EXPECT_TRUE(poll_until([&] { return status_field(pid, "TracerPid") == "0"; }, 30));
    EXPECT_TRUE(poke_fifo(fifo, 30));
    Result r = o.finish(); // the command holds the pipes until it ends
    EXPECT_EQ(r.code, 128 + SIGKILL);
    int st = 0;
    EXPECT_TRUE(poll_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 30));
    if (mode().traps) {
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTRAP) << "wait status " << st;
        EXPECT_EQ(r.out, "");
    } else {
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 5) << "wait status " << st;
        EXPECT_EQ(r.out, untraced.out);
        EXPECT_EQ(r.err, untraced.err);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, WNOHANG);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
