// Summaries of traces: the lines as the module writes them, how calls are
// matched with their returns (nesting, threads, several functions, lost
// lines, the module's string limit), the numbers and the histogram.
#include <gtest/gtest.h>

#include <algorithm>
#include <malloc.h>
#include <string>

#include "summary.h"

namespace {

using orvik::run::Durations;
using orvik::run::histogram;
using orvik::run::parse_trace_line;
using orvik::run::Summary;
using orvik::run::TraceLine;

// The lines as the module formats them: "USER, %6lld comm(tid):<indent>
// pp " and "USER %6lld comm(tid):<indent> NAME return=0x...".
std::string first_field(long long t, const std::string &comm, int tid, size_t depth) {
    // The widest long long prints as 20 characters with its sign, so with the space and the
    // terminator it stays well inside the 64 bytes.
    char b[64];
    std::snprintf(b, sizeof b, "%6lld ", t);
    std::string f = b + comm + "(" + std::to_string(tid) + "):" + std::string(depth, ' ');
    // The cut covers the time, the name, the tid and the indentation, but not the "USER" before
    // them. entry() and ret() append the rest after it, so a line too deep for the limit loses
    // indentation and still carries its function name.
    return f.substr(0, 255);
}
std::string entry(long long t, int tid, size_t depth, const std::string &fn = "main",
                  const std::string &comm = "prog") {
    // One space always separates the first field from "process", whatever the depth; the parser
    // must not count it as indentation. The line ends in a space before its newline, as the format
    // above has it.
    return "USER, " + first_field(t, comm, tid, depth) + " process(\"/bin/prog\").function(\"" +
           fn + "@/src/prog.c:3\").call \n";
}
std::string ret(long long t, int tid, size_t depth, const std::string &fn = "main",
                const std::string &comm = "prog") {
    return "USER " + first_field(t, comm, tid, depth) + " " + fn + " return=0x0\n";
}

TEST(TraceLines, ParsesEntriesAndReturns) {
    struct Case {
        std::string line;
        bool entry;
        long long time;
        std::string comm;
        int tid;
        size_t indent;
        std::string function;
    } cases[] = {
        {entry(0, 793, 0).substr(0, entry(0, 793, 0).size() - 1), true, 0, "prog", 793, 0, "main"},
        {"USER    125 hello(793): main return=0x0", false, 125, "hello", 793, 0, "main"},
        {"USER 1234567 hello(7):   main return=0xffffffffffffffff", false, 1234567, "hello", 7, 2,
         "main"},
        {"USER,     12 a (b)(12)(99):  process(\"/p\").function(\"parse_x@/s.c:9\").call ", true,
         12, "a (b)(12)", 99, 1, "parse_x"},
        {"USER,      0 x(5): process(\"/p\").function(\"helper\").call ", true, 0, "x", 5, 0,
         "helper"},
        // A C++ name, whose template arguments may hold blanks.
        {"USER     40 x(5):  ns::pair<int, unsigned long> return=0x1", false, 40, "x", 5, 1,
         "ns::pair<int, unsigned long>"},
        {"USER,     40 x(5):  process(\"/p\")"
         ".function(\"ns::pair<int, unsigned long>@/s.cpp:2\").call ",
         true, 40, "x", 5, 1, "ns::pair<int, unsigned long>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        TraceLine x;
        ASSERT_TRUE(parse_trace_line(c.line, &x));
        EXPECT_EQ(x.entry, c.entry);
        EXPECT_EQ(x.time_us, c.time);
        EXPECT_EQ(x.comm, c.comm);
        EXPECT_EQ(x.tid, c.tid);
        EXPECT_EQ(x.indent, c.indent);
        EXPECT_EQ(x.function, c.function);
        EXPECT_FALSE(x.indent_cut);
    }
    // Not trace lines: the end line, the program's own output, lines
    // whose shape is not the module's.
    for (const char *l : {
             "end of tracing",
             "Hello, world!",
             "USER",
             "USER,      0 hello(793):process(\"/p\").function(\"main@/s.c:3\").call ",
             "USER,      x hello(793): process(\"/p\").function(\"main@/s.c:3\").call ",
             "USER,      0 hello793: process(\"/p\").function(\"main@/s.c:3\").call ",
             "USER,      0 hello(793): process(\"/p\").call ",
             "USER    125 hello(793): main",
             "USER    125 hello(793):  return=0x0",
             "USER    125 hello(99999999999999999999999): main return=0x0",
             "USER 99999999999999999999999 hello(7): main return=0x0",
         }) {
        TraceLine x;
        EXPECT_FALSE(parse_trace_line(l, &x)) << l;
    }
    // At the module's string limit the first field ends in the middle of
    // the indentation.
    TraceLine deep;
    ASSERT_TRUE(parse_trace_line(entry(5, 1, 400), &deep));
    EXPECT_TRUE(deep.indent_cut);
    EXPECT_EQ(deep.indent, 255 - first_field(5, "prog", 1, 0).size());
}

// What one function's record must hold after a trace. `returns` counts every return line naming
// the function, matched or not, while `open` is the calls that found no return, so it cannot be
// had by subtracting `returns` from `calls`: a lost entry gives 1 call, 2 returns and 0 open.
struct Want {
    std::string function;
    uint64_t calls, returns, open;
    std::vector<int64_t> durations;
};

void expect_functions(const Summary &s, const std::vector<Want> &want) {
    ASSERT_EQ(s.functions().size(), want.size());
    for (const auto &w : want) {
        SCOPED_TRACE(w.function);
        auto it = s.functions().find(w.function);
        ASSERT_NE(it, s.functions().end());
        EXPECT_EQ(it->second.calls, w.calls);
        EXPECT_EQ(it->second.returns, w.returns);
        EXPECT_EQ(it->second.open(), w.open);
        std::vector<int64_t> sorted = w.durations;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(it->second.durations.values(), sorted);
    }
}

TEST(TraceSummary, MatchesEachReturnWithItsCall) {
    struct Case {
        const char *what;
        std::string trace;
        std::vector<Want> want;
    } cases[] = {
        {"one call", entry(0, 1, 0) + ret(52, 1, 0), {{"main", 1, 1, 0, {52}}}},
        {"nested, innermost first",
         entry(0, 1, 0) + entry(10, 1, 1) + entry(15, 1, 2) + ret(20, 1, 2) + ret(30, 1, 1) +
             ret(100, 1, 0),
         {{"main", 3, 3, 0, {5, 20, 100}}}},
        {"calls one after another in one outer call",
         entry(0, 1, 0) + entry(3, 1, 1) + ret(5, 1, 1) + entry(8, 1, 1) + ret(12, 1, 1) +
             ret(20, 1, 0),
         {{"main", 3, 3, 0, {2, 4, 20}}}},
        {"threads interleaved, each on its own time base",
         entry(0, 1, 0) + entry(0, 2, 0) + entry(7, 2, 1) + ret(9, 1, 0) + ret(10, 2, 1) +
             ret(11, 2, 0),
         {{"main", 3, 3, 0, {9, 3, 11}}}},
        {"several functions nested and indented together",
         entry(0, 1, 0) + entry(4, 1, 1, "helper") + ret(6, 1, 1, "helper") +
             entry(7, 1, 1, "parse_x") + entry(8, 1, 2, "helper") + ret(9, 1, 2, "helper") +
             ret(10, 1, 1, "parse_x") + ret(12, 1, 0),
         {{"helper", 2, 2, 0, {2, 1}}, {"main", 1, 1, 0, {12}}, {"parse_x", 1, 1, 0, {3}}}},
        {"a call that never returns (exit inside main)", entry(0, 1, 0), {{"main", 1, 0, 1, {}}}},
        {"calls left behind by a longjmp: the next call at their depth",
         entry(0, 1, 0) + entry(1, 1, 1) + entry(2, 1, 2) + entry(5, 1, 1) + ret(6, 1, 1) +
             ret(9, 1, 0),
         {{"main", 4, 2, 2, {1, 9}}}},
        // main set the jump; outer called thrower, which jumped back into
        // main; main then called them again. The module's indentation
        // still counts the two calls the jump left behind.
        {"a longjmp: the return of the call that set it ends it, the calls it left stay open",
         entry(0, 1, 0) + entry(1, 1, 1, "outer") + entry(2, 1, 2, "thrower") +
             entry(5, 1, 3, "outer") + entry(6, 1, 4, "thrower") + ret(7, 1, 4, "thrower") +
             ret(8, 1, 3, "outer") + ret(10, 1, 2),
         {{"main", 1, 1, 0, {10}}, {"outer", 2, 1, 1, {3}}, {"thrower", 2, 1, 1, {1}}}},
        // As a protected call does: pcall sets the jump, error jumps out of
        // two calls back into it, pcall returns; every line after it is
        // two levels too deep, and pairs all the same.
        {"a longjmp caught by a call that returns: the lines after it are skewed",
         entry(0, 1, 0) + entry(1, 1, 1, "pcall") + entry(2, 1, 2, "f") + entry(3, 1, 3, "error") +
             ret(5, 1, 3, "pcall") + entry(6, 1, 3, "g") + ret(7, 1, 3, "g") + ret(9, 1, 2),
         {{"error", 1, 0, 1, {}},
          {"f", 1, 0, 1, {}},
          {"g", 1, 1, 0, {1}},
          {"main", 1, 1, 0, {9}},
          {"pcall", 1, 1, 0, {4}}}},
        {"longjmps in a loop: the skew adds up",
         entry(0, 1, 0) + entry(1, 1, 1, "pcall") + entry(2, 1, 2, "f") + ret(3, 1, 2, "pcall") +
             entry(4, 1, 2, "pcall") + entry(5, 1, 3, "f") + entry(6, 1, 4, "g") +
             ret(8, 1, 4, "pcall") + entry(9, 1, 4, "pcall") + ret(10, 1, 4, "pcall") +
             ret(12, 1, 3),
         {{"f", 2, 0, 2, {}},
          {"g", 1, 0, 1, {}},
          {"main", 1, 1, 0, {12}},
          {"pcall", 3, 3, 0, {2, 4, 1}}}},
        {"a longjmp in one thread skews no other",
         entry(0, 1, 0) + entry(1, 1, 1, "f") + entry(0, 2, 0) + ret(3, 1, 1) + entry(4, 2, 1) +
             ret(5, 2, 1) + ret(6, 2, 0),
         {{"f", 1, 0, 1, {}}, {"main", 3, 3, 0, {3, 1, 6}}}},
        {"a count started again (a new thread under the number) ends the skew",
         entry(0, 1, 0) + entry(1, 1, 1, "f") + ret(2, 1, 1) + entry(0, 1, 0) +
             entry(1, 1, 1, "g") + ret(3, 1, 1, "g") + ret(5, 1, 0),
         {{"f", 1, 0, 1, {}}, {"g", 1, 1, 0, {2}}, {"main", 2, 2, 0, {2, 5}}}},
        {"a return below the open calls closes its own",
         entry(0, 1, 0) + entry(1, 1, 1) + entry(2, 1, 2) + ret(9, 1, 0),
         {{"main", 3, 1, 2, {9}}}},
        {"a lost entry line: its return matches nothing",
         entry(0, 1, 0) + ret(3, 1, 1) + ret(5, 1, 0),
         {{"main", 1, 2, 0, {5}}}},
        {"a lost return line: the next outermost call starts afresh",
         entry(0, 1, 0) + entry(2, 1, 1) + ret(4, 1, 1) + entry(0, 1, 0) + ret(7, 1, 0),
         {{"main", 3, 2, 1, {2, 7}}}},
        {"a return naming another function than the open call",
         entry(0, 1, 0) + entry(1, 1, 1) + ret(2, 1, 1, "other") + ret(5, 1, 0),
         {{"main", 2, 1, 1, {5}}, {"other", 0, 1, 0, {}}}},
        {"returns without entries (taken in the middle of a call)",
         ret(0, 1, 0) + ret(0, 1, 0),
         {{"main", 0, 2, 0, {}}}},
        {"other lines in between",
         "Hello, world!\n" + entry(0, 1, 0) + "USER is not a line\n" + ret(3, 1, 0) +
             "end of tracing\n",
         {{"main", 1, 1, 0, {3}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Summary s;
        s.feed(c.trace.data(), c.trace.size());
        s.finish();
        expect_functions(s, c.want);
    }
}

// A recursion deeper than the module's indentation can show: from the
// string limit on, the depth comes from the calls still open.
TEST(TraceSummary, RecursionPastTheIndentationLimit) {
    const size_t depth = 400;
    std::string trace;
    for (size_t d = 0; d <= depth; ++d)
        trace += entry(long(d), 9, d);
    for (size_t d = depth + 1; d-- > 0;)
        trace += ret(long(2 * depth - d), 9, d);
    Summary s;
    s.feed(trace.data(), trace.size());
    auto &main = s.functions().at("main");
    EXPECT_EQ(main.calls, depth + 1);
    EXPECT_EQ(main.matched, depth + 1);
    // The call entered at d returned at 2*depth - d: it took 2*(depth - d).
    std::vector<int64_t> took = main.durations.values();
    ASSERT_EQ(took.size(), depth + 1);
    for (size_t i = 0; i <= depth; ++i)
        EXPECT_EQ(took[i], int64_t(2 * i)) << i;
}

TEST(TraceSummary, PiecesCutAnywhereGiveTheSameSummary) {
    // A line of the program's own output comes first, so the pieces also cut through text that is
    // not trace.
    std::string trace = "Hello\n";
    // Each round has an outer call of 3i + 2 and an inner one of i + 1 microseconds, so the
    // durations differ from round to round and a mismatched pair would show in the rendered text.
    for (int i = 0; i < 50; ++i)
        trace += entry(0, 3, 0) + entry(i, 3, 1) + ret(2 * i + 1, 3, 1) + ret(3 * i + 2, 3, 0);
    trace += "end of tracing"; // no newline at the end
    Summary whole;
    whole.feed(trace.data(), trace.size());
    whole.finish();
    // A piece of 1 byte splits every line everywhere, while 4096 holds many whole lines and still
    // cuts the trace, of some 12000 bytes, into three. An unfinished line must therefore be kept
    // from one feed() to the next.
    for (size_t piece : {1, 2, 7, 100, 4096}) {
        SCOPED_TRACE(piece);
        Summary s;
        for (size_t at = 0; at < trace.size(); at += piece)
            s.feed(trace.data() + at, std::min(piece, trace.size() - at));
        s.finish();
        EXPECT_EQ(s.render(), whole.render());
        // 50 rounds of 4 trace lines; the first and the last line of the text are not counted.
        EXPECT_EQ(s.lines(), 200u);
    }
}

// Bars are 52 characters wide and scaled to the fullest row, rounding down. With a highest count
// of 3, a row of 1 gets 52 / 3 = 17 marks and a row of 2 gets 104 / 3 = 34.
TEST(TraceSummary, Histogram) {
    EXPECT_EQ(histogram({}), "");
    // 0 and 1 have rows of their own; from 2 on a row spans a power of two, its upper bound
    // excluded, so below 1023 falls in [512, 1K) and 1024 in [1K, 2K).
    EXPECT_EQ(histogram({0, 0, 1}),
              "[0]                    2 |@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@|\n"
              "[1]                    1 |@@@@@@@@@@@@@@@@@@@@@@@@@@                          |\n");
    // Empty rows between the lowest and the highest are drawn; powers of
    // 1024 get K, M, G.
    EXPECT_EQ(histogram({2, 3, 3, 7, 1023, 1024, 2047, 3 << 20}),
              "[2, 4)                 3 |@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@|\n"
              "[4, 8)                 1 |@@@@@@@@@@@@@@@@@                                   |\n"
              "[8, 16)                0 |                                                    |\n"
              "[16, 32)               0 |                                                    |\n"
              "[32, 64)               0 |                                                    |\n"
              "[64, 128)              0 |                                                    |\n"
              "[128, 256)             0 |                                                    |\n"
              "[256, 512)             0 |                                                    |\n"
              "[512, 1K)              1 |@@@@@@@@@@@@@@@@@                                   |\n"
              "[1K, 2K)               2 |@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@                  |\n"
              "[2K, 4K)               0 |                                                    |\n"
              "[4K, 8K)               0 |                                                    |\n"
              "[8K, 16K)              0 |                                                    |\n"
              "[16K, 32K)             0 |                                                    |\n"
              "[32K, 64K)             0 |                                                    |\n"
              "[64K, 128K)            0 |                                                    |\n"
              "[128K, 256K)           0 |                                                    |\n"
              "[256K, 512K)           0 |                                                    |\n"
              "[512K, 1M)             0 |                                                    |\n"
              "[1M, 2M)               0 |                                                    |\n"
              "[2M, 4M)               1 |@@@@@@@@@@@@@@@@@                                   |\n");
}

// Several functions of one thread, nested: a section for each, the
// highest total first, with its own calls, durations and self time; the
// thread's counts take them all, and its self time is its outermost
// call's.
TEST(TraceSummary, RenderSeveralFunctions) {
    std::string trace = entry(0, 7, 0) + entry(2, 7, 1, "parse_x") + entry(3, 7, 2, "helper") +
                        ret(5, 7, 2, "helper") + ret(9, 7, 1, "parse_x") +
                        entry(10, 7, 1, "helper") + ret(11, 7, 1, "helper") + ret(12, 7, 0);
    Summary s;
    s.feed(trace.data(), trace.size());
    std::string r = s.render();
    EXPECT_EQ(r.rfind("summary: 8 lines, 4 calls of 3 functions in 1 thread\n", 0), 0u) << r;
    std::vector<std::string> heads;
    for (size_t at = r.find("\n\n"); at != std::string::npos; at = r.find("\n\n", at + 2))
        heads.push_back(r.substr(at + 2, r.find('\n', at + 2) - at - 2));
    EXPECT_EQ(heads, (std::vector<std::string>{
                         "main: 1 call, 1 return, 0 left open",
                         "parse_x: 1 call, 1 return, 0 left open",
                         "helper: 2 calls, 2 returns, 0 left open",
                         "by thread:",
                     }));
    for (const char *want : {
             "main: 1 call, 1 return, 0 left open\n  total 12 us, self 4 us, min 12,",
             "parse_x: 1 call, 1 return, 0 left open\n  total 7 us, self 5 us, min 7,",
             "helper: 2 calls, 2 returns, 0 left open\n  total 3 us, self 3 us, min 1, median 1, "
             "max 2\n",
             "  prog(7): 4 calls, 4 returns, 0 left open; total 22 us, self 12 us, min 1, median "
             "2, max 12\n",
         })
        EXPECT_NE(r.find(want), std::string::npos) << want << "\n" << r;
}

// By default the functions of the highest total time, and how many are
// left out; render(0) (--summary=all) every one.
TEST(TraceSummary, RenderTheTopFunctions) {
    std::string trace;
    for (int i = 0; i < int(Summary::TOP) + 3; ++i) {
        std::string fn = "f" + std::to_string(100 + i);
        trace += entry(0, 7, 0, fn) + ret(i + 1, 7, 0, fn);
    }
    Summary s;
    s.feed(trace.data(), trace.size());
    for (size_t top : {Summary::TOP, size_t(0)}) {
        SCOPED_TRACE(top);
        std::string r = s.render(top);
        std::vector<std::string> heads;
        for (size_t at = r.find("\nf1"); at != std::string::npos; at = r.find("\nf1", at + 1))
            heads.push_back(r.substr(at + 1, 4));
        std::vector<std::string> want;
        for (int i = int(Summary::TOP) + 2; i >= (top ? 3 : 0); --i)
            want.push_back("f" + std::to_string(100 + i));
        EXPECT_EQ(heads, want) << r;
        EXPECT_EQ(r.find("\n3 more functions; use --summary=all\n\nby thread:\n") !=
                      std::string::npos,
                  top != 0)
            << r;
    }
}

TEST(TraceSummary, Render) {
    std::string trace = entry(0, 7, 0, "main", "hello") + entry(10, 7, 1, "main", "hello") +
                        ret(13, 7, 1, "main", "hello") + entry(20, 7, 1, "main", "hello") +
                        ret(25, 7, 1, "main", "hello") + ret(40, 7, 0, "main", "hello") +
                        entry(0, 8, 0, "main", "hello") + ret(3, 9, 0, "main", "hello");
    Summary s;
    s.feed(trace.data(), trace.size());
    EXPECT_EQ(s.render(),
              "summary: 8 lines, 4 calls of 1 function in 3 threads\n"
              "durations in microseconds, from each call's entry to its return; self: less the "
              "calls it makes\n"
              "\n"
              "main: 4 calls, 4 returns, 1 left open, 1 return without its entry\n"
              "  total 48 us, self 40 us, min 3, median 5, max 40\n"
              "[2, 4)                 1 |@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@|\n"
              "[4, 8)                 1 |@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@|\n"
              "[8, 16)                0 |                                                    |\n"
              "[16, 32)               0 |                                                    |\n"
              "[32, 64)               1 |@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@|\n"
              "\n"
              "by thread:\n"
              "  hello(7): 3 calls, 3 returns, 0 left open; total 48 us, self 40 us, min 3, median "
              "5, max 40\n"
              "  hello(8): 1 call, 0 returns, 1 left open; no call returned\n"
              "  hello(9): 0 calls, 1 return, 0 left open, 1 return without its entry; no call "
              "returned\n");
    Summary empty;
    EXPECT_EQ(empty.render(), "summary: 0 lines, 0 calls of 0 functions in 0 threads\n");
}

// What is not a trace costs no more memory than a trace: a line too long
// to be the module's is passed over to its newline (/dev/zero has none),
// and what follows it is read as before.
TEST(TraceSummary, WhatIsNotATraceIsReadInBoundedMemory) {
    Summary s;
    std::string zeros(65536, '\0');
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 1024; ++i) // 64 MiB without a newline
        s.feed(zeros.data(), zeros.size());
    EXPECT_LT(mallinfo2().uordblks, before + (1 << 20));
    EXPECT_EQ(s.bytes(), 64u << 20);
    // A trace line at the end of an overlong one is part of it, not a line.
    std::string tail = entry(0, 1, 0) + entry(1, 1, 0) + ret(5, 1, 0) + "end of tracing\n";
    s.feed(tail.data(), tail.size());
    s.finish();
    EXPECT_EQ(s.other_lines(), 1u);
    EXPECT_EQ(s.end_lines(), 1u);
    EXPECT_EQ(s.lines(), 2u);
    ASSERT_EQ(s.functions().count("main"), 1u);
    EXPECT_EQ(s.functions().at("main").durations.values(), std::vector<int64_t>{4});
    // A long line that is cut into many pieces counts once.
    Summary pieces;
    std::string line(Summary::LONGEST_LINE + 10, 'x');
    line += "\n";
    for (char c : line)
        pieces.feed(&c, 1);
    pieces.finish();
    EXPECT_EQ(pieces.other_lines(), 1u);
    EXPECT_EQ(pieces.lines(), 0u);
}

// A million calls that each took another time: the count, the total, the
// extremes stay exact; the median comes from durations kept to their 8
// highest bits once there are too many to keep each, and says so.
TEST(TraceSummary, ManyDifferentDurationsInBoundedMemory) {
    Durations d;
    const int64_t n = 1000000;
    for (int64_t v = n; v >= 1; --v)
        d.push_back(v);
    EXPECT_EQ(d.count(), uint64_t(n));
    EXPECT_EQ(d.total(), n * (n + 1) / 2);
    EXPECT_EQ(d.min(), 1);
    EXPECT_EQ(d.max(), n);
    EXPECT_FALSE(d.exact());
    // 256 below 256, then 128 for each power of two up to 2^20.
    EXPECT_LE(d.counts().size(), 256u + 128u * 12u);
    // The lower median is 500000 = 0b1111010000100100000, kept as 499712.
    EXPECT_EQ(d.median(), 499712);
    // Under KEEP different ones, every one is kept as it came.
    Durations few;
    for (int64_t v : {7, 1000003, 7, 5})
        few.push_back(v);
    EXPECT_TRUE(few.exact());
    EXPECT_EQ(few.values(), (std::vector<int64_t>{5, 7, 7, 1000003}));
    EXPECT_EQ(few.median(), 7);

    std::string trace;
    for (int i = 0; i <= int(Durations::KEEP); ++i)
        trace += entry(0, 4, 0) + ret(1000 + 3 * i, 4, 0);
    Summary s;
    s.feed(trace.data(), trace.size());
    std::string r = s.render();
    const std::string total = std::to_string(4097 * 1000 + 3 * 4096 * 4097 / 2);
    EXPECT_NE(r.find("  total " + total + " us, self " + total +
                     " us, min 1000, median about 7136, max 13288\n"),
              std::string::npos)
        << r;
}

} // namespace
