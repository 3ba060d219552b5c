// What orvik-run does with its output: a reader that goes away, an output
// that cannot be written, and the summary of a trace, live and from a
// saved one, checked against the lines themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "host_support.h"
#include "run_support.h"

namespace {

using namespace host_test;

// The reader of the trace reads one line and goes away (as `head -1`
// does) while the command is still to call main: orvik-run says so once,
// stops tracing, and the command goes on untouched to its own end; its
// status is orvik-run's.
TEST(OrvikRunOutput, AReaderThatGoesAwayStopsTheTracingNotTheCommand) {
    HOST_SKIP_UNLESS_READY("ret42", module);
    TempDir dir;
    std::string fifo = dir.path + "/go", said = dir.path + "/said";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string p = example("ret42");
    OrvikProcess o({"-m", module, "-c",
                    p + "; read x < " + fifo + "; " + p + "; r1=$?; " + p +
                        "; r2=$?; echo $r1 $r2 > " + said + "; exit 3"});
    ASSERT_TRUE(o.read_until("\n")) << o.so_far().err;
    o.close_out();
    ASSERT_TRUE(poke_fifo(fifo, 120, "go\n"));
    Result r = o.finish();
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "orvik-run: the reader of the trace went away (standard output: Broken "
                     "pipe): tracing stopped, the command runs on untraced\n");
    EXPECT_EQ(read_file(said), "42 42\n");
}

// An output that cannot be written loses the trace: orvik-run says so
// once, stops tracing, lets the command finish with its own output, and
// then exits 1.
TEST(OrvikRunOutput, AnOutputThatCannotBeWritten) {
    HOST_SKIP_UNLESS_READY("nestprint", module);
    TempDir dir;
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    struct Case {
        const char *what;
        int out_fd;                 // orvik-run's standard output
        std::vector<std::string> o; // and its -o
        const char *err;
    } cases[] = {
        {"standard output full",
         full,
         {},
         "orvik-run: cannot write the trace to standard output: No space left on device; "
         "tracing stopped, the command runs on untraced\n"},
        {"standard output closed",
         -2,
         {},
         "orvik-run: cannot write the trace to standard output: Bad file descriptor; tracing "
         "stopped, the command runs on untraced\n"},
        {"-o full",
         -1,
         {"-o", "/dev/full"},
         "orvik-run: cannot write the trace to /dev/full: No space left on device; tracing "
         "stopped, the command runs on untraced\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string said = dir.path + "/said";
        ::unlink(said.c_str());
        RunSetup s;
        s.out_fd = c.out_fd;
        std::vector<std::string> args = c.o;
        args.insert(args.end(),
                    {"-m", module, "-c", "exec " + example("nestprint") + " 5 > " + said});
        Result r = orvik_run(args, s);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        // Its output is whole when orvik-run is done: it had ended.
        EXPECT_EQ(read_file(said), "bottom\n");
    }
    ::close(full);
}

// The duration of every call whose return is in the trace, per function,
// computed here from the lines: each return closes the innermost call of
// its thread, whose indentation it has.
struct Calls {
    size_t entries = 0, returns = 0;
    std::vector<long long> durations;
    long long self = 0; // the durations less those of the calls made from them
};
std::map<std::string, Calls> calls_in(const std::vector<Line> &lines) {
    std::map<std::string, Calls> fns;
    // Each open call, with the time of the calls that returned in it.
    std::map<pid_t, std::vector<std::pair<const Line *, long long>>> open;
    for (const Line &l : lines) {
        std::string fn = l.entry ? l.rest.substr(l.rest.find(".function(\"") + 11)
                                 : l.rest.substr(0, l.rest.find(' '));
        fn = fn.substr(0, fn.find_first_of("@\""));
        auto &stack = open[l.tid];
        if (l.entry) {
            fns[fn].entries++;
            stack.push_back({&l, 0});
            continue;
        }
        fns[fn].returns++;
        if (!stack.empty() && stack.back().first->indent == l.indent) {
            long long d = l.time - stack.back().first->time;
            fns[fn].durations.push_back(d);
            fns[fn].self += d - stack.back().second;
            stack.pop_back();
            if (!stack.empty())
                stack.back().second += d;
        }
    }
    return fns;
}

// The rows of a drawn histogram: [lo, hi) and the count.
struct Row {
    long long lo, hi;
    unsigned long long count;
};
long long label_value(std::string s) {
    long long unit = 1;
    for (auto [c, u] : {std::pair{'K', 1LL << 10}, {'M', 1LL << 20}, {'G', 1LL << 30}})
        if (!s.empty() && s.back() == c)
            unit = u, s.pop_back();
    return std::stoll(s) * unit;
}
std::vector<Row> rows_of(const std::string &text) {
    std::vector<Row> rows;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        if (l.empty() || l[0] != '[')
            continue;
        Row r;
        size_t close = l.find_first_of(")]");
        std::string label = l.substr(1, close - 1);
        size_t comma = label.find(", ");
        r.lo = label_value(label.substr(0, comma));
        r.hi = comma == std::string::npos ? r.lo + 1 : label_value(label.substr(comma + 2));
        r.count = std::stoull(l.substr(close + 1));
        EXPECT_EQ(l.size(), 16 + 8 + 2 + 52 + 1u) << l;
        rows.push_back(r);
    }
    return rows;
}

// --summary on a recursion and on a loop: its figures are those of the
// lines, and a saved trace gives the same summary.
TEST(OrvikRunOutput, SummaryAgreesWithTheLines) {
    struct Case {
        const char *prog;
        const char *arg;
        size_t calls;
    } cases[] = {{"recurse", "10", 11}, {"churn", "1000", 1001}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prog);
        HOST_SKIP_UNLESS_READY(c.prog, module);
        TempDir dir;
        std::string file = dir.path + "/summary";
        Result r = orvik_run({"-m", module, "--summary=" + file, "--", example(c.prog), c.arg});
        EXPECT_EQ(r.err, "");
        std::vector<std::string> others;
        auto lines = trace_lines(r.out, &others);
        ASSERT_EQ(lines.size(), 2 * c.calls) << r.out;
        auto fns = calls_in(lines);
        ASSERT_EQ(fns.size(), 1u);
        Calls &m = fns["main"];
        ASSERT_EQ(m.durations.size(), c.calls);
        long long total = 0;
        for (long long d : m.durations)
            total += d;
        std::vector<long long> sorted = m.durations;
        std::sort(sorted.begin(), sorted.end());
        std::string n = std::to_string(c.calls);
        std::string want_head =
            "summary: " + std::to_string(2 * c.calls) + " lines, " + n +
            " calls of 1 function in 1 thread\n"
            "durations in microseconds, from each call's entry to its return; self: less the "
            "calls it makes\n\n"
            "main: " +
            n + " calls, " + n +
            " returns, 0 left open\n"
            "  total " +
            std::to_string(total) + " us, self " + std::to_string(m.self) + " us, min " + std::to_string(sorted.front()) + ", median " +
            std::to_string(sorted[(sorted.size() - 1) / 2]) + ", max " +
            std::to_string(sorted.back()) + "\n";
        std::string text = read_file(file);
        EXPECT_EQ(text.substr(0, want_head.size()), want_head);
        // Every duration in its row, every row from the lowest to the highest.
        auto rows = rows_of(text);
        ASSERT_FALSE(rows.empty()) << text;
        unsigned long long in_rows = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            auto count = std::count_if(sorted.begin(), sorted.end(), [&](long long d) {
                return d >= rows[i].lo && d < rows[i].hi;
            });
            EXPECT_EQ(rows[i].count, (unsigned long long)count) << rows[i].lo;
            in_rows += rows[i].count;
            if (i) {
                EXPECT_EQ(rows[i].lo, rows[i - 1].hi);
            }
        }
        EXPECT_EQ(in_rows, c.calls);
        EXPECT_NE(rows.front().count, 0u);
        EXPECT_NE(rows.back().count, 0u);
        std::string by_thread = "\nby thread:\n  " + std::string(c.prog) + "(" +
                                std::to_string(lines[0].tid) + "): " + n + " calls, " + n +
                                " returns, 0 left open; total ";
        EXPECT_NE(text.find(by_thread), std::string::npos) << text;

        // The saved trace gives the same summary, as does the live one on
        // standard error.
        std::string saved = dir.path + "/trace";
        { std::ofstream(saved) << r.out; }
        Result of = orvik_run({"--summary-of", saved});
        EXPECT_EQ(of.code, 0);
        EXPECT_EQ(of.out, text);
        RunSetup from_stdin;
        from_stdin.in_fd = ::open(saved.c_str(), O_RDONLY);
        Result piped = orvik_run({"--summary-of", "-"}, from_stdin);
        ::close(from_stdin.in_fd);
        EXPECT_EQ(piped.out, text);
    }
}

// examples/longjmp: a jump out of outer and thrower back into protect.
// The lines keep the module's indentation (two levels too deep after the
// jump), and the summary pairs every return with its call all the same:
// outer and thrower are left open once, nothing returns without its entry;
// a saved trace gives the same summary.
TEST(OrvikRunOutput, SummaryPairsTheCallsAroundALongjmp) {
    HOST_SKIP_UNLESS_BUILT(example("longjmp"));
    ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
    TempDir dir;
    std::string file = dir / "summary";
    Result r = orvik_run({"-f", "main", "-f", "protect", "-f", "outer", "-f", "thrower",
                          "--summary=" + file, "--", example("longjmp")},
                         own_cache(ORVIK_HOST_MODULE_DIR "/longjmp-cache"));
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> others;
    std::vector<std::string> returns;
    for (const Line &l : trace_lines(r.out, &others))
        if (!l.entry)
            returns.push_back(std::string(l.indent, ' ') + l.rest);
    EXPECT_EQ(returns,
              (std::vector<std::string>{"   protect return=0xffffffffffffffff", "    thrower return=0x7",
                                        "   outer return=0x8", "  main return=0x0"}))
        << r.out;
    std::string text = read_file(file);
    EXPECT_EQ(text.rfind("summary: 10 lines, 6 calls of 4 functions in 1 thread\n", 0), 0u) << text;
    for (const char *head :
         {"\nmain: 1 call, 1 return, 0 left open\n", "\nprotect: 1 call, 1 return, 0 left open\n",
          "\nouter: 2 calls, 1 return, 1 left open\n",
          "\nthrower: 2 calls, 1 return, 1 left open\n", ": 6 calls, 4 returns, 2 left open; "})
        EXPECT_NE(text.find(head), std::string::npos) << head << text;
    EXPECT_EQ(text.find("without its entry"), std::string::npos) << text;
    std::string saved = dir / "trace";
    { std::ofstream(saved) << r.out; }
    Result of = orvik_run({"--summary-of", saved});
    EXPECT_EQ(of.code, 0);
    EXPECT_EQ(of.out, text);
}

// What tl.json holds, checked by python3's json module: a line
// "bad WHAT" per fault (a field missing or of the wrong type, a call that
// does not nest in the one around it, a thread's call outside the call of
// another thread that made and joined it), then "pids N", "tids N", and per
// function "fn NAME" with the durations of its calls that returned.
const char *const TIMELINE_CHECK = R"(
import json, sys
ev = json.load(open(sys.argv[1]))["traceEvents"]
num = (int, float)
need = {"name": str, "ph": str, "pid": int, "tid": int}
calls, pids, tids, durs = {}, set(), set(), {}
for e in ev:
    for k, t in need.items():
        if not isinstance(e.get(k), t):
            print("bad field", k, e)
    if e.get("ph") == "X":
        if not isinstance(e.get("ts"), num) or not isinstance(e.get("dur"), num):
            print("bad time", e)
            continue
        calls.setdefault(e["tid"], []).append(e)
        pids.add(e["pid"]); tids.add(e["tid"])
        if not e.get("args", {}).get("open"):
            durs.setdefault(e["name"], []).append(e["dur"])
    elif e.get("ph") != "M":
        print("bad ph", e)
for tid, es in calls.items():
    es.sort(key=lambda e: (e["ts"], -e["dur"]))
    stack = []
    for e in es:
        while stack and e["ts"] >= stack[-1]["ts"] + stack[-1]["dur"]:
            stack.pop()
        if stack and e["ts"] + e["dur"] > stack[-1]["ts"] + stack[-1]["dur"] + 0.001:
            print("bad nesting", e["name"], "in", stack[-1]["name"])
        stack.append(e)
# One clock for all: each process's run() makes its threads and joins
# them, so their thread() calls lie inside it.
runs = {e["pid"]: e for es in calls.values() for e in es if e["name"] == "run"}
for es in calls.values():
    for e in es:
        r = runs.get(e["pid"])
        if e["name"] == "thread" and (not r or e["ts"] < r["ts"] or
                                      e["ts"] + e["dur"] > r["ts"] + r["dur"]):
            print("bad clock", e, r)
print("pids", len(pids))
print("tids", len(tids))
for name, d in sorted(durs.items()):
    print("fn", name, *sorted(d))
)";

// --timeline and --folded on a program whose threads in two processes
// nest calls: the events are well formed, nest as the calls did, one per
// call that returned, each as long as its lines say (within the rounding
// of their microseconds); the folded stacks weigh what the summary's
// threads' self times add up to, and what the lines' own pairing gives.
TEST(OrvikRunOutput, TimelineAndFoldedStacksAgreeWithTheLines) {
    HOST_SKIP_UNLESS_BUILT(example("spread"));
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no python3 to read the timeline";
    ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
    TempDir dir;
    const std::string json = dir / "tl.json", folded = dir / "f.folded", sum = dir / "summary";
    Result r = orvik_run({"-f", "*", "--timeline=" + json, "--folded=" + folded,
                          "--summary=" + sum, "--", example("spread")},
                         own_cache(ORVIK_HOST_MODULE_DIR "/spread-cache"));
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> others;
    auto fns = calls_in(trace_lines(r.out, &others));
    ASSERT_EQ(fns["leaf"].durations.size(), 16u) << r.out;

    std::string check = dir / "check.py";
    { std::ofstream(check) << TIMELINE_CHECK; }
    std::string seen;
    if (FILE *p = ::popen(("/usr/bin/python3 " + check + " " + json + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            seen.append(buf, n);
        ::pclose(p);
    }
    EXPECT_EQ(seen.find("bad"), std::string::npos) << seen;
    EXPECT_NE(seen.find("pids 2\ntids 6\n"), std::string::npos) << seen;
    std::map<std::string, std::vector<double>> durs;
    std::istringstream in(seen);
    for (std::string l; std::getline(in, l);) {
        std::istringstream w(l);
        std::string what, name;
        w >> what >> name;
        for (double d; what == "fn" && w >> d;)
            durs[name].push_back(d);
    }
    for (auto &[name, c] : fns) {
        SCOPED_TRACE(name);
        std::vector<long long> lines = c.durations;
        std::sort(lines.begin(), lines.end());
        ASSERT_EQ(durs[name].size(), lines.size()) << seen;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_NEAR(durs[name][i], double(lines[i]), 2.0) << i;
    }

    long long weights = 0, self = 0, threads_self = 0;
    std::istringstream stacks(read_file(folded));
    for (std::string l; std::getline(stacks, l);) {
        EXPECT_EQ(l.rfind("spread-", 0), 0u) << l;
        weights += std::stoll(l.substr(l.rfind(' ') + 1));
    }
    for (auto &[name, c] : fns)
        self += c.self;
    std::string text = read_file(sum);
    for (size_t at = text.find("\nby thread:\n"); (at = text.find("; total ", at)) != std::string::npos;)
        threads_self += std::stoll(text.substr(text.find(", self ", at) + 7)), ++at;
    EXPECT_GT(weights, 0);
    EXPECT_EQ(weights, self);
    EXPECT_EQ(weights, threads_self) << text;
}

// The files orvik-run writes as the command runs are none of the
// command's: it finds the same files open with --timeline as without.
TEST(OrvikRunOutput, TheCommandDoesNotInheritTheTimeline) {
    HOST_SKIP_UNLESS_READY("hello", module);
    TempDir dir;
    std::vector<std::string> seen;
    for (bool timeline : {false, true}) {
        std::vector<std::string> args = {"-m", module, "-o", dir / "trace"};
        if (timeline)
            args.push_back("--timeline=" + dir / "tl.json");
        for (const char *a : {"-c", "ls /proc/self/fd"})
            args.push_back(a);
        Result r = orvik_run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        seen.push_back(r.out);
    }
    EXPECT_EQ(seen[1], seen[0]);
}

// --summary alone: at the end, on standard error, after everything else.
TEST(OrvikRunOutput, SummaryOnStandardError) {
    HOST_SKIP_UNLESS_READY("ret42", module);
    Result r = orvik_run({"-m", module, "--summary", "--", example("ret42")});
    EXPECT_EQ(r.code, 42);
    EXPECT_EQ(r.err.rfind("summary: 2 lines, 1 call of 1 function in 1 thread\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nmain: 1 call, 1 return, 0 left open\n"), std::string::npos) << r.err;
    Result none = orvik_run({"--summary-of", "/nonexistent/trace"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "orvik-run: /nonexistent/trace: No such file or directory\n");
}

// --summary-of says when what it reads is not a trace, and reads it in
// bounded memory (here at most 1 GB of address space, but under the
// sanitizers): /dev/zero ends once its first MiB has shown no line of a
// trace; a trace with other lines in it is summed up with a warning.
TEST(OrvikRunOutput, SummaryOfWhatIsNotATrace) {
    if (!BUILT)
        GTEST_SKIP() << "orvik-run is not built here";
    TempDir dir;
    RunSetup small = as_a_user(60);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (The sanitizers reserve far more address space for themselves.)
    small.argv0 = {"/bin/sh", "-c", "ulimit -v 1048576; exec \"$0\" \"$@\""};
#endif
    std::string text = dir.path + "/text", trace = dir.path + "/trace";
    { std::ofstream(text) << "Hello, world!\nnot a trace\n"; }
    {
        std::ofstream(trace)
            << "Hello, world!\n"
               "USER,      0 prog(5): process(\"/p\").function(\"main@/p.c:3\").call \n"
               "USER      7 prog(5): main return=0x0\n"
               "end of tracing\n";
    }
    struct Case {
        std::string file;
        int code;
        std::string err;
    } cases[] = {
        {"/dev/zero", 1,
         "orvik-run: /dev/zero is not a trace: its first MiB holds no line of one\n"},
        {"/bin/true", 1, ""},
        {text, 1, "orvik-run: " + text + " is not a trace: none of its 2 lines is one\n"},
        {trace, 0,
         "orvik-run: warning: 1 line of " + trace +
             " is not a trace line (the program's own output?); the summary leaves it out\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        Result r = orvik_run({"--summary-of", c.file}, small);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_EQ(r.err.rfind("orvik-run: " + c.file + " is not a trace: ", 0), 0u) << r.err;
        }
        if (c.code == 0) {
            EXPECT_EQ(r.out.rfind("summary: 2 lines, 1 call of 1 function in 1 thread\n", 0), 0u)
                << r.out;
        } else {
            EXPECT_EQ(r.out, "");
        }
    }
}

} // namespace
