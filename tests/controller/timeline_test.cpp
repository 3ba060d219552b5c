// The timeline's Chrome trace events and the folded stacks, from tables of
// hits and lines: nesting, calls left open (at the end, by a longjmp),
// several threads and processes, names that JSON must escape.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "summary.h"
#include "timeline.h"

namespace {

using orvik::run::json_escape;
using orvik::run::Summary;
using orvik::run::Timeline;

// Lines as the module writes them (time in microseconds).
std::string head(long long t, const std::string &comm, int tid, size_t depth) {
    char b[32];
    std::snprintf(b, sizeof b, "%6lld ", t);
    return b + comm + "(" + std::to_string(tid) + "):" + std::string(depth, ' ');
}
std::string entry(long long t, int tid, size_t depth, const std::string &fn,
                  const std::string &comm = "prog", const std::string &src = "/src/p.c:3") {
    return "USER, " + head(t, comm, tid, depth) + " process(\"/bin/prog\").function(\"" + fn +
           "@" + src + "\").call \n";
}
std::string ret(long long t, int tid, size_t depth, const std::string &fn,
                const std::string &comm = "prog", const std::string &value = "0x0") {
    return "USER " + head(t, comm, tid, depth) + " " + fn + " return=" + value + "\n";
}

TEST(Timeline, JsonEscape) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain name", "plain name"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {std::string("\n\t\x01\x7f", 4), "\\u000a\\u0009\\u0001\\u007f"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"}, // UTF-8 kept
        {"\xe9t\xe9", "\xc3\xa9t\xc3\xa9"},                           // Latin-1 bytes
        {"end\xc3", "end\xc3\x83"},                                   // a cut sequence
        {"\xc0\xaf", "\xc3\x80\xc2\xaf"},                             // overlong
        {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},                 // a surrogate
        {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},     // past U+10FFFF
    };
    for (const Case &c : cases)
        EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

struct Hit {
    int pid, tid;
    long long ns;
    std::string text;
};

std::string X(const std::string &name, const char *ts, const char *dur, int pid, int tid,
              const std::string &args) {
    return "{\"name\":\"" + name + "\",\"ph\":\"X\",\"ts\":" + ts + ",\"dur\":" + dur +
           ",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(tid) +
           ",\"args\":{" + args + "}}";
}
std::string M(const char *what, int pid, int tid, const std::string &name) {
    return std::string("{\"name\":\"") + what + "\",\"ph\":\"M\",\"pid\":" + std::to_string(pid) +
           ",\"tid\":" + std::to_string(tid) + ",\"args\":{\"name\":\"" + name + "\"}}";
}
const std::string AT = "\"at\":\"/src/p.c:3\"";

TEST(Timeline, EventsFromHits) {
    struct Case {
        const char *what;
        std::vector<Hit> hits;
        std::vector<std::string> events;
        unsigned returned, left;
    } cases[] = {
        {"nested calls, each inside its caller, on the hits' clock (not the lines')",
         {{1, 1, 1000, entry(0, 1, 0, "main")},
          {1, 1, 2500, entry(1, 1, 1, "f")},
          {1, 1, 5000, ret(4, 1, 1, "f", "prog", "0x2a")},
          {1, 1, 9001, ret(8, 1, 0, "main")}},
         {X("f", "2.500", "2.500", 1, 1, AT + ",\"return\":\"0x2a\""),
          X("main", "1.000", "8.001", 1, 1, AT + ",\"return\":\"0x0\""),
          M("process_name", 1, 1, "prog 1"), M("thread_name", 1, 1, "prog")},
         2, 0},
        {"a longjmp leaves h open up to the return that shows it; main is open at the end",
         {{1, 1, 1000, entry(0, 1, 0, "main")},
          {1, 1, 2000, entry(1, 1, 1, "g")},
          {1, 1, 3000, entry(2, 1, 2, "h")},
          {1, 1, 4000, ret(3, 1, 2, "g")},
          {1, 1, 6000, entry(5, 1, 2, "g")}},
         {X("h", "3.000", "1.000", 1, 1, AT + ",\"open\":true"),
          X("g", "2.000", "2.000", 1, 1, AT + ",\"return\":\"0x0\""),
          X("main", "1.000", "5.000", 1, 1, AT + ",\"open\":true"),
          X("g", "6.000", "0.000", 1, 1, AT + ",\"open\":true"),
          M("process_name", 1, 1, "prog 1"), M("thread_name", 1, 1, "prog")},
         1, 3},
        {"threads of two processes, one clock, each thread's own calls; a return and an "
         "entry in one hit",
         {{10, 10, 1000, entry(0, 10, 0, "main", "parent")},
          {20, 21, 1500, entry(0, 21, 0, "work", "worker")},
          {10, 10, 2000, ret(1, 10, 0, "main", "parent") + entry(1, 10, 0, "main", "parent")},
          {20, 21, 2500, ret(1, 21, 0, "work", "worker")},
          {10, 10, 3000, ret(2, 10, 0, "main", "parent")}},
         {X("main", "1.000", "1.000", 10, 10, AT + ",\"return\":\"0x0\""),
          X("work", "1.500", "1.000", 20, 21, AT + ",\"return\":\"0x0\""),
          X("main", "2.000", "1.000", 10, 10, AT + ",\"return\":\"0x0\""),
          M("process_name", 10, 10, "parent 10"), M("process_name", 20, 20, "worker 20"),
          M("thread_name", 10, 10, "parent"), M("thread_name", 20, 21, "worker")},
         3, 0},
        {"names and places that JSON escapes",
         {{3, 3, 1000, entry(0, 3, 0, "f", "we\"ird\\\x01\xff", "C:\\src\\a \"b\".c:7")},
          {3, 3, 2000, ret(1, 3, 0, "f", "we\"ird\\\x01\xff")}},
         {X("f", "1.000", "1.000", 3, 3,
            "\"at\":\"C:\\\\src\\\\a \\\"b\\\".c:7\",\"return\":\"0x0\""),
          M("process_name", 3, 3, "we\\\"ird\\\\\\u0001\xc3\xbf 3"),
          M("thread_name", 3, 3, "we\\\"ird\\\\\\u0001\xc3\xbf")},
         1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Timeline tl;
        tl.start(0);
        for (const Hit &h : c.hits)
            tl.hit(h.pid, h.tid, h.ns, h.text);
        tl.finish();
        std::string json = tl.take();
        std::string want = "{\"traceEvents\":[";
        for (size_t i = 0; i < c.events.size(); ++i)
            want += (i ? ",\n" : "\n") + c.events[i];
        want += "\n]}\n";
        EXPECT_EQ(json, want);
        EXPECT_EQ(tl.returned(), c.returned);
        EXPECT_EQ(tl.left_open(), c.left);
    }
}

// Folded stacks: one root frame per thread, each stack's weight its
// calls' self time; the weights add up to the threads' self times.
TEST(Timeline, FoldedStacks) {
    struct Case {
        const char *what;
        std::string trace;
        std::string folded;
    } cases[] = {
        {"nesting",
         entry(0, 7, 0, "main") + entry(2, 7, 1, "parse_x") + entry(3, 7, 2, "helper") +
             ret(5, 7, 2, "helper") + ret(9, 7, 1, "parse_x") + entry(10, 7, 1, "helper") +
             ret(11, 7, 1, "helper") + ret(12, 7, 0, "main"),
         "prog-7;main 4\nprog-7;main;helper 1\nprog-7;main;parse_x 5\n"
         "prog-7;main;parse_x;helper 2\n"},
        {"two threads, one function: apart",
         entry(0, 7, 0, "main") + entry(0, 8, 0, "main") + ret(3, 8, 0, "main") +
             ret(5, 7, 0, "main"),
         "prog-7;main 5\nprog-8;main 3\n"},
        {"a caller that never returns: its callee's time is its own stack's",
         entry(0, 7, 0, "main") + entry(2, 7, 1, "f") + ret(5, 7, 1, "f"), "prog-7;main;f 3\n"},
        {"a longjmp out of outer and thrower back into protect",
         entry(0, 7, 0, "main") + entry(1, 7, 1, "protect") + entry(2, 7, 2, "outer") +
             entry(3, 7, 3, "thrower") + ret(5, 7, 3, "protect") + ret(9, 7, 2, "main"),
         "prog-7;main 5\nprog-7;main;protect 4\n"},
        {"frames that would part or end a line",
         entry(0, 7, 0, "main", "a;b c") + ret(2, 7, 0, "main", "a;b c"), "a_b c-7;main 2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Summary s;
        s.keep_stacks();
        s.feed(c.trace.data(), c.trace.size());
        std::string folded = s.folded();
        EXPECT_EQ(folded, c.folded);
        long long weights = 0, self = 0;
        for (size_t at = 0; at < folded.size(); at = folded.find('\n', at) + 1)
            weights += std::stoll(folded.substr(folded.rfind(' ', folded.find('\n', at)) + 1));
        for (auto &[tid, th] : s.threads())
            self += th.stats.self_us;
        EXPECT_EQ(weights, self);
    }
}

// A recursion deeper than a stack is kept: the calls past FOLD_DEPTH are
// one frame, and the weights still add up.
TEST(Timeline, FoldedStacksOfADeepRecursion) {
    const size_t depth = Summary::FOLD_DEPTH + 5;
    std::string trace;
    for (size_t d = 0; d < depth; ++d)
        trace += "USER, " + head(long(d), "prog", 7, d).substr(0, 255) +
                 " process(\"/bin/prog\").function(\"f@/src/p.c:3\").call \n";
    for (size_t d = depth; d-- > 0;)
        trace += "USER " + head(long(2 * depth - d), "prog", 7, d).substr(0, 255) + " f return=0x0\n";
    Summary s;
    s.keep_stacks();
    s.feed(trace.data(), trace.size());
    ASSERT_EQ(s.functions().at("f").matched, depth);
    std::string folded = s.folded();
    size_t lines = 0, deepest = 0;
    std::string last_frame; // of the deepest stack
    long long weights = 0;
    for (size_t at = 0; at < folded.size(); at = folded.find('\n', at) + 1) {
        std::string l = folded.substr(at, folded.find('\n', at) - at);
        ++lines;
        weights += std::stoll(l.substr(l.rfind(' ') + 1));
        size_t frames = size_t(std::count(l.begin(), l.end(), ';'));
        if (frames > deepest) {
            deepest = frames;
            last_frame = l.substr(l.rfind(';') + 1);
        }
    }
    EXPECT_EQ(last_frame.substr(0, 9), "[deeper] ");
    EXPECT_EQ(lines, Summary::FOLD_DEPTH + 1);
    EXPECT_EQ(deepest, Summary::FOLD_DEPTH + 1);
    EXPECT_EQ(weights, s.threads().at(7).stats.self_us);
}

} // namespace
