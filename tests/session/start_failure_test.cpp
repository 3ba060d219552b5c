// A START that fails at any step unwinds completely: the answer carries
// res -1 after the ERROR lines, nothing stays allocated, and a later EXIT
// runs no stop.
#include <algorithm>
#include <gtest/gtest.h>

#include "controller.h"
#include "generated/context.h"
#include "generated/uprobes.h"
#include "harness.h"
#include "kernel/debugfs.h"
#include "kernel/fault.h"
#include "kernel/module.h"
#include "runtime/task_finder.h"
#include "session_support.h"

using orvik_test::Session;

namespace {

constexpr uint32_t START = 0, EXIT = 1, OOB = 2;

// Runs a START on the loaded .so with `arrange` done just before it;
// returns the answer's res and the controller's report after EXIT.
struct Outcome {
    int res;
    orvik::ctl::Report report;
    std::string out;
    long live_after;
    unsigned long faults; // allocations the fault point failed
};

Outcome start_with(const std::function<void(orvik_test::Harness &, sim::Processes &)> &arrange) {
    orvik_test::Harness h;
    sim::Processes procs(h.machine());
    kernel::task_struct *sh = procs.spawn("sh", "/bin/sh");
    (void)sh;
    orvik::ctl::Controller ctl;
    std::string out;
    ctl.on_data = [&](const char *d, size_t n) { out.append(d, n); };
    kernel::AsTask as(h.controller());
    long live_before = kernel::get_alloc_stats().live_count;
    EXPECT_EQ(ctl.load(ORVIK_MODULE_PATH), 0);
    EXPECT_EQ(ctl.attach(), 0);
    arrange(h, procs);
    int res = ctl.start(0);
    unsigned long faults = kernel::alloc_faults().failed();
    kernel::alloc_faults().disarm();
    ctl.stop();
    ctl.pump();
    ctl.drain();
    EXPECT_EQ(ctl.finish(), 0);
    return {res, ctl.report(), out, kernel::get_alloc_stats().live_count - live_before, faults};
}

void expect_unwound(const Outcome &o, const std::string &first_error) {
    EXPECT_EQ(o.res, -1);
    ASSERT_FALSE(o.report.oob.empty());
    EXPECT_EQ(o.report.oob[0].substr(0, first_error.size()), first_error);
    // The ERROR lines came before the answer; the answer before EXIT's.
    auto &m = o.report.messages;
    auto start_at = std::find(m.begin(), m.end(), START);
    ASSERT_NE(start_at, m.end());
    EXPECT_TRUE(std::all_of(m.begin() + 1, start_at, [](uint32_t t) { return t == OOB; }));
    EXPECT_EQ(m.back(), EXIT);
    EXPECT_EQ(o.out, ""); // no stop ran: no end probe
    EXPECT_EQ(o.live_after, 0);
    EXPECT_TRUE(kernel::debugfs_list("").empty());
}

// The release the module says it was built for against the one its script
// was translated for (the loader has matched the first with the running
// kernel's).
TEST(StartFailure, ReleaseMismatch) {
    auto o = start_with([](auto &, auto &) { kernel::find_module("orvik")->release = "2.6.36"; });
    expect_unwound(o, "ERROR: module release mismatch (2.6.36 vs 2.6.35)\n");
}

TEST(StartFailure, TargetAlreadyRegistered) {
    // Another START path registered the target first (the list is the
    // module's, so do it through the loaded module's own START twice is not
    // possible; instead the static instance shows the message).
    orvik_test::Harness h;
    ASSERT_EQ(orvik::vant_register_task_finder_target(&orvik::vant_uprobe_finders[0].finder), 0);
    EXPECT_EQ(orvik::vant_register_task_finder_target(&orvik::vant_uprobe_finders[0].finder), 22);
}

TEST(StartFailure, ScanAttachFails) {
    pid_t sh = 0;
    auto o = start_with([&](auto &, sim::Processes &procs) {
        sh = procs.find(100) ? 100 : 0;
        procs.script(kernel::utrace_call::attach, sh, {-ENOMEM});
    });
    expect_unwound(o, "ERROR: utrace_attach returned error 12 on pid 100\n");
    EXPECT_NE(std::find_if(o.report.oob.begin(), o.report.oob.end(),
                           [](const std::string &l) {
                               return l.find("registration error (rc 12)") != std::string::npos;
                           }),
              o.report.oob.end());
}

TEST(StartFailure, EveryAllocationInTurn) {
    unsigned long points = 0, failed_starts = 0;
    for (unsigned long n = 1;; ++n) {
        auto o = start_with([&](auto &, auto &) { kernel::alloc_faults().arm(n); });
        if (o.faults == 0) {
            EXPECT_EQ(o.res, 0);
            break;
        }
        ++points;
        EXPECT_EQ(o.live_after, 0) << "allocation " << n;
        EXPECT_TRUE(kernel::debugfs_list("").empty()) << "allocation " << n;
        if (o.res != 0) {
            ++failed_starts;
            ASSERT_FALSE(o.report.oob.empty()) << "allocation " << n;
            EXPECT_EQ(o.report.oob[0].rfind("ERROR: ", 0), 0u) << "allocation " << n;
            EXPECT_EQ(o.out, "") << "allocation " << n;
        }
    }
    std::printf("START fault points: %lu, failed starts: %lu\n", points, failed_starts);
    EXPECT_GT(points, 4096u); // both arrays' entries at least
}

} // namespace
