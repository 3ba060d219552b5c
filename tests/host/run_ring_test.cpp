// orvik-run tracing a program that writes over the ring its inline probes
// record into (examples/ringsmash.c): whatever it writes, the tracing of
// that process ends or goes on, orvik-run keeps answering signals and ends
// when the program does, a process beside it stays traced, what was
// recorded before is there, and orvik-run says what happened. And a ring
// left by an orvik-run that was killed: the next orvik-run takes the
// process over.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "host_support.h"
#include "run_support.h"

namespace {

using namespace host_test;

// Entries and returns per thread, in the order of their first line.
struct Counts {
    std::vector<pid_t> tids;
    std::map<pid_t, std::pair<size_t, size_t>> calls;
};

Counts counts_of(const std::string &trace) {
    Counts c;
    std::vector<std::string> others;
    for (const Line &l : trace_lines(trace, &others)) {
        if (!c.calls.count(l.tid))
            c.tids.push_back(l.tid);
        auto &n = c.calls[l.tid];
        (l.entry ? n.first : n.second)++;
    }
    return c;
}

bool inline_probes() {
    const char *p = std::getenv("ORVIK_TEST_PROBES");
    return !(p && std::string(p) == "trap");
}

// Each way of writing over the ring (see ringsmash.c), with what
// orvik-run must say of it at the end (nullptr: nothing in particular).
TEST(OrvikRunRing, AProgramThatWritesOverItsRingOnlyEndsItsOwnTracing) {
    HOST_SKIP_UNLESS_READY("ringsmash", module);
    if (!inline_probes())
        GTEST_SKIP() << "breakpoints have no ring to write over";
    struct Case {
        const char *way;
        const char *said;
    } cases[] = {
        {"head", "wrote over the ring its inline probes record into"},
        {"head-once", "reservations beyond the ring's capacity"},
        {"records", nullptr},
        {"forged", "a record of no site the tracer made"},
        {"shape", "slots reserved and never written"},
        {"kinds", "a record of no site the tracer made"},
        {"tail", nullptr},
        {"threads", nullptr},
        {"alive", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.way);
        std::vector<std::string> prog = {example("ringsmash"), c.way, "2"};
        Result untraced = Process(prog, as_a_user(60)).finish();
        ASSERT_EQ(untraced.code, 0) << untraced.err;
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        std::string trace = dir.path + "/trace";
        std::vector<std::string> args = {"-m", module, "-o", trace, "--"};
        args.insert(args.end(), prog.begin(), prog.end());
        Result r = OrvikProcess(args, as_a_user(60)).finish();
        EXPECT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.code, untraced.code) << r.err;
        EXPECT_EQ(r.out, untraced.out);
        if (c.said) {
            EXPECT_NE(r.err.find(c.said), std::string::npos) << "said: " << r.err;
        }
        // The parent's calls before it wrote over its ring, and every call
        // of the child, which left its own ring alone.
        Counts n = counts_of(read_file(trace));
        ASSERT_EQ(n.tids.size(), 2u) << read_file(trace).substr(0, 2000);
        auto parent = n.calls[n.tids[0]], child = n.calls[n.tids[1]];
        EXPECT_GE(parent.first, 101u);
        EXPECT_GE(parent.second, 100u);
        EXPECT_EQ(child, std::make_pair(size_t(200), size_t(200)));
    }
}

// A process killed while a slot of its ring is reserved and not yet
// written (as a kill that lands inside a probe's stub): the hit dies with
// it, as untraced; orvik-run reports no lost hit, and the child beside it
// is traced whole.
TEST(OrvikRunRing, AProcessKilledInsideItsRecordLosesNoHit) {
    HOST_SKIP_UNLESS_READY("ringsmash", module);
    if (!inline_probes())
        GTEST_SKIP() << "breakpoints have no ring";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string trace = dir.path + "/trace";
    Result r = OrvikProcess({"-m", module, "-o", trace, "--", example("ringsmash"), "killed", "1"},
                            as_a_user(60))
                   .finish();
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.code, 128 + SIGKILL) << r.err;
    EXPECT_EQ(r.err, "");
    Counts n = counts_of(read_file(trace));
    ASSERT_EQ(n.tids.size(), 2u) << read_file(trace).substr(0, 2000);
    // The parent's outermost main, killed inside, and its 100 calls.
    EXPECT_EQ(n.calls[n.tids[0]], std::make_pair(size_t(101), size_t(100)));
    EXPECT_EQ(n.calls[n.tids[1]], std::make_pair(size_t(100), size_t(100)));
}

// A program that keeps writing random heads into its ring: SIGINT ends
// the tracing at once, and the program, let go, ends as it would have.
TEST(OrvikRunRing, SigintWhileAProgramWritesOverItsRing) {
    HOST_SKIP_UNLESS_READY("ringsmash", module);
    std::vector<std::string> prog = {example("ringsmash"), "head", "6"};
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string trace = dir.path + "/trace";
    std::vector<std::string> args = {"-m", module, "-o", trace, "--"};
    args.insert(args.end(), prog.begin(), prog.end());
    OrvikProcess o(args, as_a_user(60));
    Line first;
    ASSERT_TRUE(poll_until(
        [&] {
            std::vector<std::string> others;
            auto lines = trace_lines(read_file(trace), &others);
            if (!lines.empty())
                first = lines[0];
            return !lines.empty();
        },
        30))
        << o.so_far().err;
    ::usleep(1000000);
    ASSERT_EQ(::kill(o.pid(), SIGINT), 0);
    EXPECT_TRUE(poll_until(
        [&] { return read_file(trace).find("end of tracing\n") != std::string::npos; }, 5))
        << "the tracing did not end";
    EXPECT_TRUE(poll_until([&] { return status_field(first.tid, "TracerPid") == "0"; }, 5))
        << "still traced by " << status_field(first.tid, "TracerPid");
    Result r = o.finish();
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "head: done, child 0\n");
}

// orvik-run killed (SIGKILL) while it traces a running process with
// inline probes: the process runs on, and a second orvik-run -x takes the
// jumps the first one left out of its text and traces it as any other, to
// its end; the process writes and returns what it does untraced.
TEST(OrvikRunRing, AnotherOrvikRunTakesOverWhatAKilledOneLeft) {
    HOST_SKIP_UNLESS_READY("tick", module);
    std::vector<std::string> prog = {example("tick"), "30"};
    Result untraced = Process(prog, as_a_user(60)).finish();
    ASSERT_EQ(untraced.code, 3) << untraced.err;
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    Process p(prog, as_a_user(60));
    std::string pid = std::to_string(p.pid()), first = dir.path + "/first",
                second = dir.path + "/second";
    OrvikProcess killed({"-m", module, "-o", first, "-x", pid}, as_a_user(60));
    ASSERT_TRUE(poll_until([&] { return read_file(first).find("main return=") != std::string::npos; },
                           30))
        << killed.so_far().err;
    killed.kill();
    ASSERT_TRUE(poll_until([&] { return status_field(p.pid(), "TracerPid") == "0"; }, 30));
    Result r = OrvikProcess({"-m", module, "-o", second, "-x", pid}, as_a_user(60)).finish();
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.err, limits_line(true));
    Counts n = counts_of(read_file(second));
    ASSERT_EQ(n.tids, std::vector<pid_t>{p.pid()}) << read_file(second);
    EXPECT_GE(n.calls[p.pid()].first, 5u);
    EXPECT_EQ(n.calls[p.pid()].first, n.calls[p.pid()].second);
    Result pr = p.finish();
    EXPECT_EQ(pr.code, untraced.code);
    EXPECT_EQ(pr.out, untraced.out);
    EXPECT_EQ(pr.err, untraced.err);
}

} // namespace
