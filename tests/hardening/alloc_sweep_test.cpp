// Every allocation the task finder's reports make after START (the path
// buffers of clone and exec matches; the uprobe placement that their
// callbacks run allocates nothing) fails in turn, once and from then on:
// each failure is one ERROR line, the session ends, and stop and unload
// leave nothing behind.
#include <gtest/gtest.h>
#include <sstream>

#include "controller.h"
#include "kernel/debugfs.h"
#include "kernel/fault.h"
#include "runtime/sym.h"
#include "session_support.h"
#include "sim/process.h"

namespace {

using kernel::task_struct;

struct Outcome {
    int start_res = 0;
    orvik::ctl::Report report;
    std::string out;
    unsigned long calls = 0;  // allocations in the faulted window
    unsigned long failed = 0; // of them, failed
    long leaked = 0;
    int unload_rc = 0;
};

// A session on the loaded module: START with a shell, then, with the
// allocator armed, a shell fork that execs the target and calls main, a
// thread and a fork of it, a fork that execs something else, and every
// exit; then EXIT.
Outcome run(unsigned long nth, bool persistent) {
    orvik_test::Session s;
    task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    Outcome o;
    long live_before = kernel::get_alloc_stats().live_count;
    EXPECT_EQ(s.load_file(), 0);
    o.start_res = s.start();
    if (nth)
        kernel::alloc_faults().arm(nth, persistent);
    else
        kernel::alloc_faults().reset();

    task_struct *hello = s.procs.fork(sh);
    s.procs.exec(hello, orvik_test::TARGET);
    s.main_once(hello);
    task_struct *thread = s.procs.clone_thread(hello);
    task_struct *child = s.procs.fork(hello);
    task_struct *ls = s.procs.fork(hello);
    s.procs.exec(ls, "/bin/ls");
    for (task_struct *t : {ls, child, thread, hello})
        s.procs.exit(t);

    o.calls = kernel::alloc_faults().calls();
    o.failed = kernel::alloc_faults().failed();
    kernel::alloc_faults().disarm();
    // An error asks for the exit from the work timer; let it.
    s.await_exit_request();
    o.unload_rc = s.stop();
    o.report = s.ctl.report();
    o.out = s.out;
    o.leaked = kernel::get_alloc_stats().live_count - live_before;
    return o;
}

TEST(AllocSweep, EveryAllocationOfTheReportsFailsInTurn) {
    const Outcome clean = run(0, false);
    ASSERT_EQ(clean.start_res, 0);
    ASSERT_EQ(clean.report.errors, 0) << clean.report.oob[0];
    // One path buffer per clone (four), two per exec (two).
    ASSERT_EQ(clean.calls, 8u);
    ASSERT_NE(clean.out.find(orvik_test::PP_CALL), std::string::npos);

    unsigned long points = 0;
    for (bool persistent : {false, true}) {
        for (unsigned long n = 1; n <= clean.calls; ++n) {
            SCOPED_TRACE(testing::Message()
                         << "allocation " << n << (persistent ? " and later" : ""));
            const Outcome o = run(n, persistent);
            ASSERT_GE(o.failed, 1u);
            ++points;
            // Each failed buffer is one ERROR line and nothing else; the
            // error ends the session from the module's side.
            EXPECT_EQ(o.report.oob,
                      std::vector<std::string>(o.failed, "ERROR: Unable to allocate space "
                                                         "for path\n"));
            EXPECT_TRUE(o.report.exit_requested);
            EXPECT_TRUE(o.report.exited);
            EXPECT_EQ(o.report.transport_failures, 0);
            orvik_test::expect_nothing_left(o.unload_rc, o.leaked);
            orvik_test::expect_lines_within(o.out, clean.out);
            if (!persistent) {
                EXPECT_EQ(o.failed, 1u);
            }
        }
    }
    std::printf("task finder report allocations: %lu, fault points covered: %lu\n", clean.calls,
                points);
}

} // namespace
