// orvik-run --max-procs, --max-threads and --max-skipped on real
// processes: the module is built with the limits asked for (and cached
// under them); a program that goes past them gets what the module does
// there, and orvik-run says what that means; with -x it says at the start
// which limits hold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "host_support.h"
#include "run_support.h"

namespace {

using namespace host_test;

std::string building(const std::string &prog) {
    return "orvik-run: building the module for " + prog + "\n";
}

// forkmain forks inside main, and the child calls main: two processes
// that run the program at once. With one slot the child gets no probe;
// past the skip limit the session ends.
TEST(OrvikRunLimits, AProcessBeyondTheSlotsIsSkippedAndSaidSo) {
    HOST_SKIP_UNLESS_BUILT(example("forkmain"));
    const std::string prog = example("forkmain");
    const std::string skipped =
        "WARNING: Number of errors: 0, skipped probes: 2\n"
        "orvik-run: skipped probes count what the module could not do while the session ran: "
        "place the 2 probes of a process it found while its one process slot was in use "
        "(--max-procs N for more) or of one that runs another build, or run a hit it had to pass "
        "over";
    struct Case {
        std::vector<std::string> limits;
        int code;
        std::string err;     // after the building line
        size_t lines;        // of the trace
        bool end_of_tracing; // the session ended well
    } cases[] = {
        // Both traced: the parent's main and its call of itself, the
        // child's call.
        {{}, 0, "", 6, true},
        {{"--max-procs", "1"}, 0, skipped + "\n", 4, true},
        {{"--max-procs=1", "--max-skipped", "1"},
         1,
         "ERROR: Skipped too many probes, check MAXSKIPPED or try again with vant -t for more "
         "details.\n" +
             skipped + "; more than 1 ended the session (--max-skipped N), so processes that ran " +
             prog +
             " after that were not traced nor counted, and those inside a traced call then have "
             "no return line\n",
         1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.limits));
        TempDir cache;
        std::vector<std::string> args = c.limits;
        args.insert(args.end(), {"--", prog});
        Result r = orvik_run(args, own_cache(cache.path));
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.err, building(prog) + c.err);
        std::vector<std::string> others;
        EXPECT_EQ(trace_lines(r.out, &others).size(), c.lines) << r.out;
        EXPECT_EQ(others.back() == "end of tracing", c.end_of_tracing) << r.out;
    }
}

// hammer's main starts eight threads that each call main: nine threads
// with traced calls. An array for three ends the session at the fourth.
TEST(OrvikRunLimits, AThreadBeyondTheArraysEndsTheSessionAndSaysSo) {
    HOST_SKIP_UNLESS_BUILT(example("hammer"));
    const std::string prog = example("hammer");
    TempDir cache;
    Result r = orvik_run({"--max-threads", "3", "--", prog, "2"}, own_cache(cache.path));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, building(prog) +
                         "ERROR: Array overflow, check MAXMAPENTRIES near identifier "
                         "'_indent_timestamps' at /usr/share/orvik/tapset/vantlib/indent.vnt:6:32\n"
                         "orvik-run: the module keeps an entry for each thread that makes a "
                         "traced call in the session, 3 at most, and one more ended it "
                         "(--max-threads N for more)\n"
                         "WARNING: Number of errors: 1, skipped probes: 0\n");
    r = orvik_run({"--max-threads", "9", "--", prog, "2"}, own_cache(cache.path));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, building(prog));
    std::vector<std::string> others;
    EXPECT_EQ(trace_lines(r.out, &others).size(), 2u * (1 + 8 * 2)) << r.out;
}

// The limits are part of the module's identity: each set gets a module of
// its own, built once; the module's own limits asked for by number are
// another set, while no limit at all is the module without them.
TEST(OrvikRunLimits, EachSetOfLimitsHasItsOwnModule) {
    HOST_SKIP_UNLESS_BUILT(example("ret42"));
    TempDir cache;
    RunSetup s = own_cache(cache.path);
    const std::string prog = example("ret42");
    const std::pair<std::vector<std::string>, bool> runs[] = {
        {{}, true},
        {{"--max-procs", "5"}, true},
        {{"--max-procs", "5"}, false},
        {{"--max-procs=5", "--max-threads=7"}, true},
        {{"--max-threads", "7", "--max-procs", "5"}, false},
        {{"--max-skipped", "0"}, true},
        {{}, false},
    };
    for (const auto &[limits, builds] : runs) {
        std::vector<std::string> args = limits;
        args.insert(args.end(), {"--", prog});
        SCOPED_TRACE(::testing::PrintToString(args));
        Result r = orvik_run(args, s);
        EXPECT_EQ(r.code, 42);
        EXPECT_EQ(r.err, builds ? building(prog) : "");
        std::vector<std::string> others;
        EXPECT_EQ(trace_lines(r.out, &others).size(), 2u) << r.out;
    }
}

// With -x orvik-run takes a process it did not start and cannot size:
// it says which limits hold before the session starts, those of the
// module it built or of the one -m names.
TEST(OrvikRunLimits, SaysWhichLimitsHoldForAProcessItTakes) {
    HOST_SKIP_UNLESS_READY("tick", module);
    const std::string prog = example("tick");
    TempDir cache;
    RunSetup s = own_cache(cache.path);
    // Built beforehand, so that the attach comes while tick runs.
    Result built = orvik_run({"--max-procs", "40", "--max-skipped", "7", "--", prog, "0"}, s);
    ASSERT_EQ(built.code, 3) << built.err;
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--max-procs", "40", "--max-skipped", "7"},
         "orvik-run: limits: 40 processes traced at a time, 2048 threads with traced calls in the "
         "session, 7 skipped probes before it ends (--max-procs N, --max-threads N, "
         "--max-skipped N)\n"},
        {{"-m", module},
         "orvik-run: limits: 286 processes traced at a time, 2048 threads with traced calls in "
         "the session, 100 skipped probes before it ends (built into the module: orvik-build "
         "--max-procs N, --max-threads N, --max-skipped N)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Process tick({prog, "8"});
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-x", std::to_string(tick.pid())});
        Result r = orvik_run(args, s);
        EXPECT_EQ(r.err, c.line);
        std::vector<std::string> others;
        EXPECT_GT(trace_lines(r.out, &others).size(), 0u) << r.out << r.err;
    }
}

TEST(OrvikRunLimits, UsageErrors) {
    if (!*orvik_run_path())
        GTEST_SKIP() << "orvik-run is not built here";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--max-procs", "0"}, "--max-procs wants from 1 to 100000 processes, not '0'"},
        {{"--max-procs=100001"}, "--max-procs wants from 1 to 100000 processes, not '100001'"},
        {{"--max-threads", "-3"}, "--max-threads wants from 1 to 1048576 threads, not '-3'"},
        {{"--max-threads", "1e3"}, "--max-threads wants from 1 to 1048576 threads, not '1e3'"},
        {{"--max-skipped", "1000000001"},
         "--max-skipped wants from 0 to 1000000000 probes, not '1000000001'"},
        {{"--max-skipped"}, "option --max-skipped needs a value"},
        {{"--max-procs", "2", "--max-procs", "3"}, "--max-procs given twice"},
        {{"-m", "x.so", "--max-threads", "9"},
         "--max-threads and -m: a module's limits are built into it (orvik-build "
         "--max-threads); give one of them"},
    };
    for (const auto &[args, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        std::vector<std::string> all = args;
        if (all.back() != "--max-skipped")
            all.insert(all.end(), {"--", "/bin/true"});
        Result r = orvik_run(all);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "orvik-run: " + message + " (try 'orvik-run --help')\n");
    }
}

} // namespace
