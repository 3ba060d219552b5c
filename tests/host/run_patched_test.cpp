// Functions whose first bytes leave an inline probe no room to spare
// (examples/tight, built -O2 -fPIC), traced with orvik-run -f: short
// functions with their ret right behind the bytes a jump would cover, in
// three calling conventions; functions another jumps into (rel8, rel32,
// through a jump table); a 13-byte first instruction with nine prefixes; a
// two-byte function; every function of the program with its get-pc
// thunks. Traced, each run must print what it prints untraced and exit as
// it does, and every entry must have its return. Run with inline probes
// and with every probe a breakpoint (the .trap variants); -v must say
// which way each probe took.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "host_support.h"
#include "run_support.h"

namespace {

using namespace host_test;

const char *const N = "3"; // calls of each function

bool trap_way() {
    const char *p = std::getenv("ORVIK_TEST_PROBES");
    return p && std::string(p) == "trap";
}

struct Traced {
    Result r;
    std::string trace;
    std::vector<Line> lines;
};

// tight run untraced, then under orvik-run with `options` (the trace in a
// file of its own): the same output, the same status.
Traced trace_tight(const std::vector<std::string> &options) {
    RunSetup setup = own_cache(ORVIK_HOST_MODULE_DIR "/patched-cache");
    ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
    TempDir dir;
    const std::string file = dir.path + "/trace";
    Result plain = run({example("tight"), N});
    EXPECT_EQ(plain.code, 0) << plain.err;
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-o", file, "--", example("tight"), N});
    Traced t;
    t.r = orvik_run(args, setup);
    EXPECT_EQ(t.r.code, 0) << t.r.err;
    EXPECT_EQ(t.r.out, plain.out);
    std::ifstream in(file);
    t.trace.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::vector<std::string> others;
    t.lines = trace_lines(t.trace, &others);
    EXPECT_EQ(others, std::vector<std::string>{"end of tracing"}) << t.trace;
    // The functions of the hand-written assembly and the C library's
    // start-up code have no debug information: only that is warned of.
    std::istringstream err(t.r.err);
    for (std::string l; std::getline(err, l);)
        if ((l.find("warning") != std::string::npos &&
             l.find("no debug information") == std::string::npos) ||
            l.find("ERROR") != std::string::npos)
            ADD_FAILURE() << l;
    return t;
}

// The name of the function of an entry line (its probe point's), or of a
// return line ("NAME return=...").
std::string function_of(const Line &l) {
    if (l.entry) {
        size_t at = l.rest.find(".function(\"") + 11;
        return l.rest.substr(at, l.rest.find('@', at) - at);
    }
    return l.rest.substr(0, l.rest.find(" return="));
}

// The C library's start-up code of the program: _start never returns
// (exit ends the process), and frame_dummy, called through a pointer,
// jumps to register_tm_clones, whose return is the only one seen.
bool may_stay_open(const std::string &f) { return f == "_start" || f == "frame_dummy"; }

// Each entry's return comes, innermost first, at the entry's indentation:
// the calls of each function, all returned.
std::map<std::string, size_t> calls_returned(const std::vector<Line> &lines) {
    std::map<std::string, size_t> calls;
    std::vector<std::string> open;
    for (const Line &l : lines) {
        SCOPED_TRACE(l.rest);
        while (l.indent < open.size() && may_stay_open(open.back()))
            open.pop_back();
        if (l.entry) {
            EXPECT_EQ(l.indent, open.size());
            open.push_back(function_of(l));
            continue;
        }
        if (open.empty()) {
            ADD_FAILURE() << "a return without its entry";
            continue;
        }
        EXPECT_EQ(function_of(l), open.back());
        EXPECT_EQ(l.indent, open.size() - 1);
        ++calls[open.back()];
        open.pop_back();
    }
    while (!open.empty() && may_stay_open(open.back()))
        open.pop_back();
    EXPECT_TRUE(open.empty()) << open.size() << " calls never returned, the last of "
                              << (open.empty() ? "" : open.back());
    return calls;
}

struct Case {
    const char *name;
    std::vector<std::string> functions;
    std::map<std::string, size_t> calls; // each function's, every one returned
};

std::ostream &operator<<(std::ostream &os, const Case &c) { return os << c.name; }

const Case CASES[] = {
    // a*b + c at -O2: several instructions in the first five bytes, the
    // ret right behind them (regparm: six bytes in all).
    {"ShortFunctions", {"mix", "mix_reg"}, {{"mix", 3}, {"mix_reg", 3}}},
    // Another function jumps to their second instruction: with a rel8
    // jump, a rel32 jump, through a table in .rodata. The tables' own
    // function is traced too.
    {"JumpedInto",
     {"into_rel8", "via_rel8", "into_rel32", "via_rel32", "into_table", "via_table"},
     {{"into_rel8", 3}, {"via_rel8", 3}, {"into_rel32", 3}, {"via_rel32", 3}, {"into_table", 3},
      {"via_table", 6}}},
    // A first instruction of 13 bytes, nine of them prefixes: an indirect
    // call of seven.
    {"NinePrefixes", {"prefixed", "seven"}, {{"prefixed", 3}, {"seven", 6}}},
    // xor %eax,%eax; ret.
    {"TwoBytes", {"zero"}, {{"zero", 3}}},
};

class OrvikRunPatched : public ::testing::TestWithParam<Case> {};

TEST_P(OrvikRunPatched, RunsAsUntracedWithEveryReturn) {
    HOST_SKIP_UNLESS_BUILT(example("tight"));
    const Case &c = GetParam();
    std::vector<std::string> options;
    for (const std::string &f : c.functions)
        options.insert(options.end(), {"-f", f});
    Traced t = trace_tight(options);
    EXPECT_EQ(calls_returned(t.lines), c.calls) << t.trace;
}

INSTANTIATE_TEST_SUITE_P(Cases, OrvikRunPatched, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// stdcall: the function pops its arguments (ret $12).
TEST(OrvikRunPatched, ACalleePopsFunctionReturns) {
    HOST_SKIP_UNLESS_BUILT(example("tight"));
    if (trap_way())
        GTEST_SKIP() << "a breakpoint's return is matched at its return site with the stack "
                        "pointer a plain ret leaves (the trap way's return matching)";
    Traced t = trace_tight({"-f", "mix_std"});
    EXPECT_EQ(calls_returned(t.lines), (std::map<std::string, size_t>{{"mix_std", 3}}))
        << t.trace;
}

// Every function of the program, the get-pc thunks that most of them
// call included (and the start-up code's own).
TEST(OrvikRunPatched, EveryFunctionWithItsThunks) {
    HOST_SKIP_UNLESS_BUILT(example("tight"));
    // With breakpoints, all but the stdcall function (see above).
    // A pattern passes over the thunks: they are named.
    std::vector<std::string> all = {"-f", "*", "-f", "__x86.get_pc_thunk.ax"};
    if (trap_way())
        all = {"-f", "[!m]*", "-f", "mix",         "-f", "mix_reg",
               "-f", "main",  "-f", "__x86.get_pc_thunk.ax"};
    Traced t = trace_tight(all);
    std::map<std::string, size_t> calls = calls_returned(t.lines);
    EXPECT_EQ(calls["main"], 1u);
    EXPECT_EQ(calls["mix"], 3u);
    EXPECT_EQ(calls["zero"], 3u);
    EXPECT_EQ(calls["via_table"], 6u);
    EXPECT_EQ(calls["add_total"], 3u);
    EXPECT_EQ(calls["get_total"], 3u);
    if (!trap_way()) {
        EXPECT_EQ(calls["mix_std"], 3u);
    }
    // add_total and get_total call the thunk of %eax.
    EXPECT_GE(calls["__x86.get_pc_thunk.ax"], 6u);
}

// -v: a line for each probe, with the function and its way.
TEST(OrvikRunPatched, VerboseNamesEachProbesWay) {
    HOST_SKIP_UNLESS_BUILT(example("tight"));
    Traced t = trace_tight({"-v", "-f", "zero", "-f", "mix", "-f", "into_rel8"});
    std::map<std::string, std::string> ways;
    std::istringstream err(t.r.err);
    for (std::string l; std::getline(err, l);) {
        size_t at = l.find(" 0x0804");
        if (l.rfind("orvik-run:   0x", 0) != 0 || at == std::string::npos)
            continue;
        size_t name = l.find(' ', at + 1) + 1, colon = l.find(": ", name);
        ways[l.substr(name, colon - name)] = l.substr(colon + 2);
    }
    if (trap_way() || t.r.err.find("inline probes are not built in here") != std::string::npos) {
        EXPECT_NE(t.r.err.find("0 inline (no stop per hit), 3 as breakpoints"), std::string::npos)
            << t.r.err;
        const std::string why = trap_way() ? "--probes=trap" : "inline probes are not built in here";
        ASSERT_EQ(ways.size(), 3u) << t.r.err;
        for (const char *f : {"zero", "mix", "into_rel8"})
            EXPECT_EQ(ways[f], "breakpoint, " + why) << f << "\n" << t.r.err;
        return;
    }
    EXPECT_NE(t.r.err.find("3 inline (no stop per hit), 0 as breakpoints"), std::string::npos)
        << t.r.err;
    ASSERT_EQ(ways.size(), 3u) << t.r.err;
    EXPECT_EQ(ways["mix"].rfind("inline, a jump over 9 bytes, returns at its 1 exit", 0), 0u)
        << ways["mix"];
    EXPECT_EQ(ways["zero"].rfind("inline, a short jump to padding at 0x", 0), 0u) << ways["zero"];
    EXPECT_EQ(ways["into_rel8"].rfind("inline, a short jump to padding at 0x", 0), 0u)
        << ways["into_rel8"];
}

} // namespace
