// orvik-run on stripped programs (tools/orvik-gen/orvik-gen.cmake builds
// them): main, found from the entry point, with its entry and its return
// value; functions a stripped program exports (-rdynamic) by -f; and the
// source lines of its separate debug file when its .gnu_debuglink finds
// it. Run with inline probes and with breakpoints (the .trap variants).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "host_support.h"
#include "run_support.h"

namespace {

using namespace host_test;

#ifdef ORVIK_HOST_GEN_CASES
const std::string kCases = ORVIK_HOST_GEN_CASES;
#else
const std::string kCases = "";
#endif
const std::string kSource = ORVIK_HOST_SOURCE_DIR "/examples/calls.c";

// "NAME@calls.c:LINE" for a function of calls.c, "NAME@??:0" where no
// debug information is found.
std::string where(const std::string &name, bool with_lines) {
    if (!with_lines)
        return name + "@??:0";
    std::ifstream in(kSource);
    std::string l;
    for (int n = 1; std::getline(in, l); ++n)
        if (l.rfind("int " + name + "(", 0) == 0 || l.rfind("static int " + name + "(", 0) == 0)
            return name + "@" + kSource + ":" + std::to_string(n);
    ADD_FAILURE() << name << " is not defined in " << kSource;
    return name;
}

TEST(OrvikRunStripped, TracesMainAndExportedFunctions) {
    const std::string stripped = kCases + "/calls-stripped", linked = kCases + "/calls-debuglink";
    HOST_SKIP_UNLESS_BUILT(stripped);
    struct Case {
        std::string prog;
        std::vector<std::string> functions;
        bool with_lines; // its debug file is found
        // "> NAME" for an entry, "< NAME return=V" for a return, indented.
        std::vector<std::string> want;
    } cases[] = {
        {stripped, {}, false, {"> main", "< main return=0x0"}},
        {stripped, {"helper"}, false, {"> helper", "< helper return=0x5"}},
        {stripped,
         {"main", "helper", "leaf"},
         false,
         {"> main", " > helper", "  > leaf", "  < leaf return=0x4", " < helper return=0x5",
          " > leaf", " < leaf return=0x6", "< main return=0x0"}},
        {kCases + "/hello-stripped", {}, false, {"> main", "< main return=0x0"}},
        {kCases + "/hello-static-stripped", {}, false, {"> main", "< main return=0x0"}},
        {linked, {}, true, {"> main", "< main return=0x0"}},
        // parse_local is static: only the debug file's symbol table has it.
        {linked,
         {"helper", "parse_local"},
         true,
         {"> helper", "< helper return=0x5", "> parse_local", "< parse_local return=0x2a"}},
    };
    RunSetup setup = own_cache(ORVIK_HOST_MODULE_DIR "/stripped-cache");
    ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
    for (const Case &c : cases) {
        std::vector<std::string> args;
        for (const std::string &f : c.functions) {
            args.push_back("-f");
            args.push_back(f);
        }
        SCOPED_TRACE(c.prog + " " + (c.functions.empty() ? "" : c.functions[0]));
        args.push_back("--");
        args.push_back(c.prog);
        Result r = orvik_run(args, setup);
        ASSERT_EQ(r.code, 0) << r.err;
        std::vector<std::string> others, shapes;
        for (const Line &l : trace_lines(r.out, &others)) {
            std::string s(l.indent, ' ');
            if (l.entry) {
                size_t at = l.rest.find(".function(\"") + 11;
                std::string name = l.rest.substr(at, l.rest.find('@', at) - at);
                EXPECT_EQ(l.rest, "process(\"" + c.prog + "\").function(\"" +
                                      where(name, c.with_lines) + "\").call ");
                s += "> " + name;
            } else {
                s += "< " + l.rest;
            }
            shapes.push_back(s);
        }
        EXPECT_EQ(shapes, c.want) << r.out;
        // Of the program's own output, only hello's greeting.
        std::vector<std::string> rest = {"end of tracing"};
        if (c.prog.find("hello") != std::string::npos)
            rest.insert(rest.begin(), "Hello, world!");
        EXPECT_EQ(others, rest) << r.out;
    }
}

// -v names each entry probe's site by its function where the program
// still tells it: from .dynsym when the program exports it, from the
// symbols of the debug file its .gnu_debuglink names, and main from the
// start routine that hands it to the C library when nothing names it; a
// C++ function qualified, as the trace names it.
TEST(OrvikRunStripped, VerboseNamesSitesOfStrippedPrograms) {
    const std::string stripped = kCases + "/calls-stripped";
    HOST_SKIP_UNLESS_BUILT(stripped);
    struct Case {
        std::string prog;
        std::vector<std::string> functions;
        std::vector<std::string> want; // the names -v gives the sites
        int status = 0;                // the program's own exit status
    } cases[] = {
        {stripped, {"helper", "leaf"}, {"leaf", "helper"}}, // exported
        {stripped, {}, {"main"}},                           // exported
        {kCases + "/hello-stripped", {}, {"main"}},         // from the entry point
        {kCases + "/hello-static-stripped", {}, {"main"}},  // from the entry point
        {kCases + "/hello-pie-stripped", {}, {"main"}},     // from the entry point, via the GOT
        {kCases + "/calls-debuglink", {"main"}, {"main"}},  // from the debug file
        // parse_local is static: only the debug file's symbol table has it.
        {kCases + "/calls-debuglink", {"helper", "parse_local"}, {"helper", "parse_local"}},
        // C++ functions as the trace names them, not by their symbols.
        {example("cxxnames"),
         {"shop::Till::add", "shop::twice<int>"},
         {"shop::Till::add", "shop::Till::add", "shop::twice<int>"},
         12},
    };
    RunSetup setup = own_cache(ORVIK_HOST_MODULE_DIR "/stripped-cache");
    ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-v"};
        for (const std::string &f : c.functions) {
            args.push_back("-f");
            args.push_back(f);
        }
        SCOPED_TRACE(c.prog);
        args.push_back("--");
        args.push_back(c.prog);
        Result r = orvik_run(args, setup);
        ASSERT_EQ(r.code, c.status) << r.err;
        // "orvik-run:   0x08049156 main: inline, a jump over ..."
        std::vector<std::string> names;
        std::istringstream err(r.err);
        for (std::string l; std::getline(err, l);)
            if (l.rfind("orvik-run:   0x", 0) == 0) {
                size_t at = l.find(' ', 15) + 1;
                names.push_back(l.substr(at, l.find(": ", at) - at)); // a C++ name holds "::"
            }
        std::vector<std::string> got = names, want = c.want;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << r.err;
    }
}

} // namespace
