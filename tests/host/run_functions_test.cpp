// orvik-run -f on real processes (examples/calls): a function by name, two
// that nest, a recursive one, one whose return is a tail call, a pattern;
// '*' on a program with labels inside its functions (examples/labels);
// names made to forge trace lines; the module cache keyed by the
// functions; names that are refused. Run with inline probes and with
// breakpoints (the .trap variants).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "host_support.h"
#include "run_support.h"

namespace {

using namespace host_test;

const std::string kSource = ORVIK_HOST_SOURCE_DIR "/examples/calls.c";

// The probe way under test (ORVIK_TEST_PROBES, as orvik_run passes it).
bool inline_probes() {
    const char *p = std::getenv("ORVIK_TEST_PROBES");
    return !(p && std::string(p) == "trap");
}

// The line of calls.c on which `name` is defined ("int NAME(int n)").
int line_of(const std::string &name) {
    std::ifstream in(kSource);
    std::string l;
    for (int n = 1; std::getline(in, l); ++n)
        if (l.rfind("int " + name + "(", 0) == 0 || l.rfind("static int " + name + "(", 0) == 0)
            return n;
    ADD_FAILURE() << name << " is not defined in " << kSource;
    return 0;
}

std::string call_pp(const std::string &name) {
    return "process(\"" + example("calls") + "\").function(\"" + name + "@" + kSource + ":" +
           std::to_string(line_of(name)) + "\").call ";
}

// A trace line reduced to what these tests compare: entry or return, its
// indentation, and the function with the value it returned.
std::string shape(const Line &l) {
    std::string s = std::string(l.indent, ' ');
    if (l.entry) {
        // process("P").function("NAME@SRC:LINE").call: the name, checked
        // against the whole probe point.
        size_t at = l.rest.find(".function(\"") + 11;
        std::string name = l.rest.substr(at, l.rest.find('@', at) - at);
        EXPECT_EQ(l.rest, call_pp(name));
        return s + "> " + name;
    }
    return s + "< " + l.rest;
}

// Runs calls with these options (a module cache of the tests' own, shared
// by every run of these tests) and checks what every run should show.
struct Traced {
    Result r;
    std::vector<Line> lines;
    std::vector<std::string> shapes;
};
Traced trace_calls(const std::vector<std::string> &options, const std::string &arg = "") {
    RunSetup setup = own_cache(ORVIK_HOST_MODULE_DIR "/functions-cache");
    ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
    std::vector<std::string> args = options;
    args.push_back("--");
    args.push_back(example("calls"));
    if (!arg.empty())
        args.push_back(arg);
    Traced t;
    t.r = orvik_run(args, setup);
    EXPECT_EQ(t.r.code, 0) << t.r.err;
    std::vector<std::string> others;
    t.lines = trace_lines(t.r.out, &others);
    EXPECT_EQ(others, std::vector<std::string>{"end of tracing"}) << t.r.out;
    for (const Line &l : t.lines) {
        t.shapes.push_back(shape(l));
        EXPECT_EQ(l.tid, t.lines[0].tid);
    }
    if (t.r.err.find("warning") != std::string::npos || t.r.err.find("ERROR") != std::string::npos)
        ADD_FAILURE() << t.r.err;
    return t;
}

TEST(OrvikRunFunctions, TracesAFunctionByItsName) {
    HOST_SKIP_UNLESS_BUILT(example("calls"));
    Traced t = trace_calls({"-f", "helper"});
    EXPECT_EQ(t.shapes, (std::vector<std::string>{"> helper", "< helper return=0x5"}));
    ASSERT_EQ(t.lines.size(), 2u);
    EXPECT_EQ(t.lines[0].time, 0);
    EXPECT_EQ(t.lines[0].comm, "calls");
}

// main calls helper, which calls leaf: nested, one indentation for the
// thread, every time relative to its outermost call (main's).
TEST(OrvikRunFunctions, NestedFunctionsIndentTogether) {
    HOST_SKIP_UNLESS_BUILT(example("calls"));
    Traced t = trace_calls({"-f", "main", "-f", "helper", "-f", "leaf"});
    const std::vector<std::string> want = {
        "> main",
        " > helper",
        "  > leaf",
        "  < leaf return=0x4",
        " < helper return=0x5",
        " > leaf",
        " < leaf return=0x6",
        "< main return=0x0",
    };
    EXPECT_EQ(t.shapes, want);
    ASSERT_EQ(t.lines.size(), want.size());
    EXPECT_EQ(t.lines[0].time, 0);
    for (size_t i = 1; i < t.lines.size(); ++i)
        EXPECT_GE(t.lines[i].time, t.lines[i - 1].time) << i;
    // helper's own duration is inside main's: the same time base.
    EXPECT_LE(t.lines[4].time - t.lines[1].time, t.lines[7].time);
}

TEST(OrvikRunFunctions, RecursionIndentsAndReturnsInReverseOrder) {
    HOST_SKIP_UNLESS_BUILT(example("calls"));
    Traced t = trace_calls({"-f", "countdown"}, "4");
    std::vector<std::string> want;
    for (int d = 0; d <= 4; ++d)
        want.push_back(std::string(size_t(d), ' ') + "> countdown");
    for (int d = 4; d >= 0; --d)
        want.push_back(std::string(size_t(d), ' ') + "< countdown return=0x0");
    EXPECT_EQ(t.shapes, want);
}

// tailcall's last act is a jump to leaf, which returns to tailcall's
// caller: both calls return there, leaf's first, and main's return is back
// at main's depth.
TEST(OrvikRunFunctions, ATailCallReturnsWithTheFunctionItJumpedTo) {
    HOST_SKIP_UNLESS_BUILT(example("calls"));
    Traced t = trace_calls({"-f", "main", "-f", "tailcall", "-f", "leaf"});
    const std::vector<std::string> want = {
        "> main",
        " > leaf",
        " < leaf return=0x4",
        " > tailcall",
        "  > leaf",
        "  < leaf return=0x6",
        " < tailcall return=0x6",
        "< main return=0x0",
    };
    EXPECT_EQ(t.shapes, want);
    // Alone, tailcall returns as any function does.
    EXPECT_EQ(trace_calls({"-f", "tailcall"}).shapes,
              (std::vector<std::string>{"> tailcall", "< tailcall return=0x6"}));
}

// A pattern traces every function it matches, in the order they are
// called; the static one as well.
TEST(OrvikRunFunctions, APatternTracesEveryMatch) {
    HOST_SKIP_UNLESS_BUILT(example("calls"));
    Traced t = trace_calls({"-f", "parse_*"});
    const std::vector<std::string> want = {
        "> parse_args", "< parse_args return=0xc", "> parse_file", "< parse_file return=0x16",
        "> parse_x",    "< parse_x return=0x20",   "> parse_local", "< parse_local return=0x2a",
    };
    EXPECT_EQ(t.shapes, want);
    // Brackets alone make a pattern.
    EXPECT_EQ(trace_calls({"-f", "parse_[xf]"}).shapes,
              (std::vector<std::string>{"> parse_x", "< parse_x return=0x20"}));
}

// A trace line as "> NAME" or "< NAME return=V", indented as it came.
std::string any_shape(const Line &l) {
    std::string s = std::string(l.indent, ' ');
    if (!l.entry)
        return s + "< " + l.rest;
    size_t at = l.rest.find(".function(\"") + 11;
    return s + "> " + l.rest.substr(at, l.rest.find('@', at) - at);
}

// examples/labels has labels inside its functions that nm shows as
// symbols of their own: a loop head, the cases of a jump table, the
// targets of a switch's table. '*' traces every function and no label:
// each call has its return, at its depth, and the summary finds every
// return's entry (before, each pass through a label was a call, and the
// indentation drifted).
TEST(OrvikRunFunctions, EveryFunctionAndNoLabel) {
    HOST_SKIP_UNLESS_BUILT(example("labels"));
    TempDir dir;
    const std::string summary = dir.path + "/summary.txt";
    Result r = orvik_run({"-f", "*", "--summary=" + summary, "--", example("labels")},
                         own_cache(ORVIK_HOST_MODULE_DIR "/functions-cache"));
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> others;
    std::vector<std::string> shapes;
    size_t depth = 0; // main's
    for (const Line &l : trace_lines(r.out, &others)) {
        std::string s = any_shape(l);
        if (s.find("> main") != std::string::npos)
            depth = l.indent;
        // The C library's start-up functions vary with its version.
        for (const char *own : {"main", "sum_to", "pick", "classify"})
            if (s.find(std::string("> ") + own) != std::string::npos ||
                s.find(std::string("< ") + own + " ") != std::string::npos)
                shapes.push_back(s.substr(depth));
    }
    EXPECT_EQ(others, std::vector<std::string>{"end of tracing"}) << r.out;
    const std::vector<std::string> want = {
        "> main",
        " > sum_to",
        " < sum_to return=0x6",
        " > pick",
        " < pick return=0xc",
        " > classify",
        " < classify return=0x68",
        " > pick",
        " < pick return=0xb",
        "< main return=0x0",
    };
    EXPECT_EQ(shapes, want) << r.out;
    std::ifstream in(summary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("without its entry"), std::string::npos) << text;
    for (const char *head : {"\nmain: 1 call, 1 return, 0 left open\n",
                             "\npick: 2 calls, 2 returns, 0 left open\n",
                             "\nclassify: 1 call, 1 return, 0 left open\n"})
        EXPECT_NE(text.find(head), std::string::npos) << head << text;
}

// examples/tailptr (-O2): lookup, called through a pointer, jumps through
// one into small or large, which return to lookup's caller; twice, called
// through a pointer, jumps to small. Each returns with the call it jumped
// out of, as after a direct call (before, small's entry closed lookup's
// and twice's calls without their returns, and the calls after drifted).
TEST(OrvikRunFunctions, ATailJumpThroughAPointerReturnsWithItsCall) {
    HOST_SKIP_UNLESS_BUILT(example("tailptr"));
    Result r = orvik_run({"-f", "main", "-f", "lookup", "-f", "small", "-f", "large", "-f",
                          "twice", "--", example("tailptr")},
                         own_cache(ORVIK_HOST_MODULE_DIR "/functions-cache"));
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> others, shapes;
    for (const Line &l : trace_lines(r.out, &others))
        shapes.push_back(any_shape(l));
    EXPECT_EQ(others, (std::vector<std::string>{"519", "end of tracing"})) << r.out;
    std::vector<std::string> want = {"> main"};
    for (const char *call :
         {"lookup small return=0x1", "twice small return=0x1", "lookup small return=0x2",
          "twice small return=0x3", "lookup large return=0xc8", "twice small return=0x5",
          "lookup large return=0x12c", "twice small return=0x7"}) {
        std::string s = call, outer = s.substr(0, s.find(' ')), method = s.substr(s.find(' ') + 1, 5),
                    value = s.substr(s.rfind(' ') + 1);
        for (const std::string &l : {" > " + outer, "  > " + method, "  < " + method + " " + value,
                                     " < " + outer + " " + value})
            want.push_back(l);
    }
    want.push_back("< main return=0x0");
    EXPECT_EQ(shapes, want) << r.out;
}

// examples/manyfuncs: 700 functions, each an entry and an exit to probe
// inline, that call leaf, under '*': more site numbers and stub room than a
// small program needs. Every call has its return, no return comes
// without its entry, and no probe or exit of theirs is left a breakpoint
// for want of site numbers or stub room (before, past 1024 sites in a
// process, exits went to return sites and entries stayed breakpoints).
TEST(OrvikRunFunctions, EveryOneOfHundredsOfFunctions) {
    HOST_SKIP_UNLESS_BUILT(example("manyfuncs"));
    TempDir dir;
    const std::string summary = dir.path + "/summary.txt";
    Result r = orvik_run({"-v", "-f", "*", "--summary=all", "--summary=" + summary, "--",
                          example("manyfuncs")},
                         own_cache(ORVIK_HOST_MODULE_DIR "/functions-cache"));
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> others;
    size_t lines = trace_lines(r.out, &others).size();
    EXPECT_EQ(others, (std::vector<std::string>{"734650", "end of tracing"}));
    EXPECT_GE(lines, 2u * (700 + 700 + 1));
    std::ifstream in(summary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("without its entry"), std::string::npos) << text;
    EXPECT_NE(text.find("\nmain: 1 call, 1 return, 0 left open\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nleaf: 700 calls, 700 returns, 0 left open\n"), std::string::npos)
        << text;
    for (int n : {0, 1, 511, 512, 698, 699}) {
        char head[64];
        std::snprintf(head, sizeof head, "\nf%03d: 1 call, 1 return, 0 left open\n", n);
        EXPECT_NE(text.find(head), std::string::npos) << head;
    }
    size_t f_calls = 0;
    for (size_t at = 0; (at = text.find("\nf", at)) != std::string::npos; ++at)
        f_calls += text.compare(at + 5, 31, ": 1 call, 1 return, 0 left open") == 0;
    EXPECT_EQ(f_calls, 700u);
    // How each probe was placed (-v): none for want of numbers or room.
    if (inline_probes()) {
        for (const char *why : {"too many sites", "no room"}) {
            size_t at = r.err.find(why);
            EXPECT_EQ(at, std::string::npos)
                << r.err.substr(r.err.rfind('\n', at) + 1, r.err.find('\n', at) - r.err.rfind('\n', at));
        }
    }
}

// A program can name a function, and the file it says it comes from,
// with a newline and the start of a trace line after it: the trace shows
// them written out, one line per hit and nothing else.
TEST(OrvikRunFunctions, NamesCannotForgeTraceLines) {
    HOST_SKIP_UNLESS_BUILT(example("calls"));
    TempDir dir;
    std::ofstream(dir.path + "/forge.c") << "#line 1 \"" + dir.path + "/a\\nb.c\"\n"
                                            "int forged(int n) { return n + 1; }\n"
                                            "int main(void) { return forged(-1); }\n";
    const std::string prog = dir.path + "/forge", object = dir.path + "/forge.o";
    const std::string name = "fo\nUSER,      0 forge(1): \"@x";
    Result built = run({"gcc", "-m32", "-no-pie", "-g", "-c", dir.path + "/forge.c", "-o", object});
    if (built.code == 0)
        built = run({"objcopy", "--redefine-sym", "forged=" + name, object});
    if (built.code == 0)
        built = run({"gcc", "-m32", "-no-pie", object, "-o", prog});
    if (built.code != 0)
        GTEST_SKIP() << "cannot build the case here (gcc -m32, objcopy): " << built.err;
    Result r = orvik_run({"-f", "fo*", "-f", "main", "--", prog},
                         own_cache(ORVIK_HOST_MODULE_DIR "/functions-cache"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "orvik-run: building the module for " + prog + "\n");
    std::vector<std::string> others;
    std::vector<Line> lines = trace_lines(r.out, &others);
    EXPECT_EQ(others, std::vector<std::string>{"end of tracing"}) << r.out;
    const std::string src = dir.path + R"(/a\nb.c)";
    const std::string shown = R"(fo\nUSER,      0 forge(1): \x22\x40x)";
    std::vector<std::string> got;
    for (const Line &l : lines)
        got.push_back(std::string(l.indent, ' ') + l.rest);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "process(\"" + prog + "\").function(\"main@" + src + ":2\").call ",
                       " process(\"" + prog + "\").function(\"" + shown + "@" + src + ":1\").call ",
                       " " + shown + " return=0x0",
                       "main return=0x0",
                   }))
        << r.out;
}

// The summary takes each function on its own: leaf is called twice (from
// helper, and by tailcall's jump).
TEST(OrvikRunFunctions, TheSummaryCountsEachFunction) {
    HOST_SKIP_UNLESS_BUILT(example("calls"));
    TempDir dir;
    const std::string file = dir.path + "/summary.txt";
    Traced t = trace_calls({"-f", "main", "-f", "helper", "-f", "leaf", "--summary=" + file});
    ASSERT_EQ(t.lines.size(), 8u);
    std::ifstream in(file);
    std::string summary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(summary.rfind("summary: 8 lines, 4 calls of 3 functions in 1 thread\n", 0), 0u)
        << summary;
    for (const char *head : {"\nhelper: 1 call, 1 return, 0 left open\n",
                             "\nleaf: 2 calls, 2 returns, 0 left open\n",
                             "\nmain: 1 call, 1 return, 0 left open\n"})
        EXPECT_NE(summary.find(head), std::string::npos) << head << summary;
    // main's one duration is its return's time.
    EXPECT_NE(summary.find("\nmain: 1 call, 1 return, 0 left open\n  total " +
                           std::to_string(t.lines.back().time) + " us"),
              std::string::npos)
        << summary;
}

// A C++ program (examples/cxxnames): -f takes qualified names and
// patterns of them, an overloaded name traces each overload, and the
// lines and the summary name each function qualified, a template's
// arguments (with their blanks) included.
TEST(OrvikRunFunctions, CxxFunctionsByTheirQualifiedNames) {
    const std::string prog = example("cxxnames");
    HOST_SKIP_UNLESS_BUILT(prog);
    const std::string src = ORVIK_HOST_SOURCE_DIR "/examples/cxxnames.cpp";
    TempDir dir;
    const std::string file = dir.path + "/summary.txt";
    RunSetup setup = own_cache(ORVIK_HOST_MODULE_DIR "/functions-cache");
    ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
    Result r = orvik_run({"-f", "main", "-f", "shop::*", "--summary=" + file, "--", prog}, setup);
    EXPECT_EQ(r.code, 12) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    std::vector<std::string> others;
    std::vector<std::string> shapes;
    for (const Line &l : trace_lines(r.out, &others)) {
        std::string s(l.indent, ' ');
        if (!l.entry) {
            shapes.push_back(s + "< " + l.rest);
            continue;
        }
        const std::string head = "process(\"" + prog + "\").function(\"";
        size_t at = l.rest.find('@');
        ASSERT_EQ(l.rest.rfind(head, 0), 0u) << l.rest;
        ASSERT_NE(at, std::string::npos) << l.rest;
        EXPECT_EQ(l.rest.substr(at, src.size() + 2), "@" + src + ":") << l.rest;
        shapes.push_back(s + "> " + l.rest.substr(head.size(), at - head.size()));
    }
    EXPECT_EQ(others, std::vector<std::string>{"end of tracing"}) << r.out;
    const std::vector<std::string> want = {
        "> main",
        " > shop::Till::add",
        " < shop::Till::add return=0x1",
        " > shop::Till::add",
        " < shop::Till::add return=0x6",
        " > shop::Till::total",
        " < shop::Till::total return=0x6",
        " > shop::twice<int>",
        " < shop::twice<int> return=0xc",
        " > shop::twice<unsigned long>",
        " < shop::twice<unsigned long> return=0xc",
        " > shop::Till::total",
        " < shop::Till::total return=0x6",
        "< main return=0xc",
    };
    EXPECT_EQ(shapes, want);
    std::ifstream in(file);
    std::string summary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(summary.rfind("summary: 14 lines, 7 calls of 5 functions in 1 thread\n", 0), 0u)
        << summary;
    for (const char *head : {"\nshop::Till::add: 2 calls, 2 returns, 0 left open\n",
                             "\nshop::Till::total: 2 calls, 2 returns, 0 left open\n",
                             "\nshop::twice<int>: 1 call, 1 return, 0 left open\n",
                             "\nshop::twice<unsigned long>: 1 call, 1 return, 0 left open\n",
                             "\nmain: 1 call, 1 return, 0 left open\n"})
        EXPECT_NE(summary.find(head), std::string::npos) << head << summary;
}

// The functions are part of the module's identity: each set gets a module
// of its own, built once.
TEST(OrvikRunFunctions, EachSetOfFunctionsHasItsOwnModule) {
    HOST_SKIP_UNLESS_BUILT(example("calls"));
    TempDir cache;
    RunSetup s = own_cache(cache.path);
    const std::string building = "orvik-run: building the module for " + example("calls") + "\n";
    struct Run {
        std::vector<std::string> args;
        bool builds;
        size_t lines;
    } runs[] = {
        {{"-f", "leaf"}, true, 4},
        {{"-f", "leaf"}, false, 4},
        {{"-f", "helper"}, true, 2},
        {{"-f", "helper", "-f", "leaf"}, true, 6},
        {{"-f", "leaf"}, false, 4},
        {{"-f", "main"}, true, 2},
        {{}, false, 2}, // main, the default: the same module
    };
    for (const Run &run : runs) {
        std::vector<std::string> args = run.args;
        args.push_back("--");
        args.push_back(example("calls"));
        SCOPED_TRACE(::testing::PrintToString(args));
        Result r = orvik_run(args, s);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, run.builds ? building : "");
        std::vector<std::string> others;
        EXPECT_EQ(trace_lines(r.out, &others).size(), run.lines) << r.out;
    }
}

// Functions whose returns pop more than their return address (`ret $N`),
// built at -O0 and -O2 (examples/retpop.c): make_pair returns a struct
// through a pointer its caller passes and pops (`ret $4`), the others are
// stdcall (`ret $12`, `ret $4`), and wrap ends in a call of sum3 that -O2
// makes a jump. Every call gives its return line, nested as the calls
// were, with the value the program printed (make_pair's is the address of
// the struct it filled, which main prints; the one it fills for pair_sum
// is not printed); the program writes what it writes untraced. Traced
// alone, wrap's return at -O2 is sum3's ret $12, caught where it lands
// (inline probes too: wrap's exits are not all its own).
TEST(OrvikRunFunctions, ReturnsThatPopMoreThanTheReturnAddress) {
    struct Node {
        const char *name;
        std::string value; // the word main prints after the name, or "*": any
        std::vector<Node> calls = {};
    };
    // One turn of main's loop, with the words it printed.
    auto turn = [](const std::map<std::string, std::string> &said) {
        auto v = [&](const char *name) { return said.count(name) ? said.at(name) : std::string("?"); };
        return std::vector<Node>{
            {"make_pair", v("make_pair")},
            {"sum3", v("sum3")},
            {"wrap", v("wrap"), {{"sum3", v("wrap")}}},
            {"pair_sum", v("pair_sum"), {{"make_pair", "*"}}},
        };
    };
    // A printed word as the trace gives it: a sign-extended 64-bit number.
    auto as_return = [](const std::string &word) {
        if (word == "*")
            return word;
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%llx",
                      (unsigned long long)(long long)int32_t(std::stoul(word, nullptr, 16)));
        return std::string(buf);
    };
    const std::vector<std::string> all = {"make_pair", "sum3", "wrap", "pair_sum"};
    const struct {
        const char *prog;
        std::vector<std::string> functions;
    } cases[] = {
        {"retpop", all},
        {"retpop-O2", all},
        {"retpop", {"wrap"}},
        {"retpop-O2", {"wrap"}},
        {"retpop-O2", {"make_pair", "pair_sum"}},
    };
    const std::string source = ORVIK_HOST_SOURCE_DIR "/examples/retpop.c";
    RunSetup setup = own_cache(ORVIK_HOST_MODULE_DIR "/functions-cache");
    ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.prog) + " -f " + ::testing::PrintToString(c.functions));
        HOST_SKIP_UNLESS_BUILT(example(c.prog));
        const std::vector<std::string> prog = {example(c.prog), "3"};
        // The addresses differ from run to run; the rest may not.
        auto masked = [](const std::string &out) {
            std::istringstream in(out);
            std::string o;
            for (std::string l; std::getline(in, l);)
                o += (l.rfind("make_pair ", 0) == 0 ? "make_pair ADDRESS" : l) + "\n";
            return o;
        };
        Result untraced = run(prog);
        ASSERT_EQ(untraced.code, 0);
        TempDir dir;
        std::vector<std::string> args;
        for (auto &f : c.functions)
            args.insert(args.end(), {"-f", f});
        args.insert(args.end(), {"-o", dir.path + "/trace", "--"});
        args.insert(args.end(), prog.begin(), prog.end());
        Result r = orvik_run(args, setup);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(masked(r.out), masked(untraced.out));
        if (r.err.find("warning") != std::string::npos || r.err.find("ERROR") != std::string::npos)
            ADD_FAILURE() << r.err;
        // What the trace must be, from what the program printed.
        std::vector<std::string> want;
        std::function<void(const Node &, size_t)> expect = [&](const Node &n, size_t depth) {
            bool traced = std::count(c.functions.begin(), c.functions.end(), n.name) > 0;
            if (traced)
                want.push_back(std::string(depth, ' ') + "> " + n.name);
            for (const Node &inner : n.calls)
                expect(inner, depth + traced);
            if (traced)
                want.push_back(std::string(depth, ' ') + "< " + n.name + " return=" +
                               as_return(n.value));
        };
        std::istringstream said(r.out);
        std::map<std::string, std::string> words;
        for (std::string l; std::getline(said, l);) {
            words[l.substr(0, l.find(' '))] = l.substr(l.find(' ') + 1);
            if (l.rfind("pair_sum ", 0) == 0) {
                for (const Node &n : turn(words))
                    expect(n, 0);
                words.clear();
            }
        }
        std::vector<std::string> others;
        std::vector<std::string> got;
        for (const Line &l : trace_lines(read_file(dir.path + "/trace"), &others)) {
            std::string s(l.indent, ' ');
            if (l.entry) {
                size_t at = l.rest.find(".function(\"") + 11;
                std::string name = l.rest.substr(at, l.rest.find('@', at) - at);
                EXPECT_EQ(l.rest.rfind("process(\"" + example(c.prog) + "\").function(\"" + name +
                                           "@" + source + ":",
                                       0),
                          0u)
                    << l.rest;
                got.push_back(s + "> " + name);
            } else {
                got.push_back(s + "< " + l.rest);
            }
        }
        EXPECT_EQ(others, std::vector<std::string>{"end of tracing"});
        // "*" stands for any value.
        ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) {
            const std::string &w = want[i];
            if (w.size() > 1 && w.compare(w.size() - 2, 2, "=*") == 0)
                EXPECT_EQ(got[i].substr(0, w.size() - 1), w.substr(0, w.size() - 1)) << i;
            else
                EXPECT_EQ(got[i], w) << i;
        }
    }
}

// What orvik-gen refuses, orvik-run refuses before anything runs, in its
// words (and without saying it builds a module: none is built); -f with
// -m is a usage error.
TEST(OrvikRunFunctions, RefusesWhatNamesNoFunctionOfTheProgram) {
    HOST_SKIP_UNLESS_BUILT(example("calls"));
    TempDir cache;
    RunSetup s = own_cache(cache.path);
    const std::string prog = example("calls");
    const std::string nm = " (nm " + prog + " lists its functions)\n";
    const std::string &real = prog;
    const std::pair<const char *, std::string> cases[] = {
        {"nosuch", "orvik-run: " + real + " has no function nosuch" + nm},
        {"nosuch*", "orvik-run: no function of " + real + " matches 'nosuch*'" + nm},
        {"atoi", "orvik-run: atoi is not a function of " + real +
                     ": it is imported from a shared library, and orvik probes the functions "
                     "the executable defines\n"},
        {"counter", "orvik-run: counter is not a function of " + real + ": it is a data symbol\n"},
    };
    for (const auto &[f, message] : cases) {
        SCOPED_TRACE(f);
        Result r = orvik_run({"-f", f, "-f", "main", "--", prog}, s);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
    }
    Result r = orvik_run({"-m", "x.so", "-f", "main", "--", prog}, s);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "orvik-run: -f and -m: the module decides which functions it traces; give "
                     "one of them (try 'orvik-run --help')\n");
}

} // namespace
