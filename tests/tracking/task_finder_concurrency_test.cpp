// Reports of many threads on several CPUs while the task finder stops: the
// stop returns only once no report is at work, and nothing reports after.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tracking_support.h"

using namespace tracking_test;
using kernel::task_struct;

namespace {

constexpr int WORKERS = 6;
std::atomic<int> in_callback{0};
std::atomic<int> callbacks{0};

int slow_munmap(orvik::vant_task_finder_target *, task_struct *, unsigned long, unsigned long) {
    in_callback.fetch_add(1);
    callbacks.fetch_add(1);
    for (int i = 0; i < 200; ++i)
        std::this_thread::yield();
    in_callback.fetch_sub(1);
    return 0;
}

TEST(TaskFinderConcurrency, StopWaitsForReportsAtWork) {
    TrackingRig w(WORKERS + 1);
    Target tgt;
    make_target(&tgt, "hello", "/usr/bin/hello");
    tgt.t.munmap_callback = slow_munmap;
    task_struct *sh = w.procs.spawn("sh", "/bin/sh");
    task_struct *h = w.procs.spawn("hello", "/usr/bin/hello", 0, sh);
    std::vector<task_struct *> threads{h};
    for (int i = 1; i < WORKERS; ++i)
        threads.push_back(w.procs.add_thread(h));
    ASSERT_EQ(w.reg(&tgt.t), 0);
    ASSERT_EQ(w.start(), 0);
    for (task_struct *t : threads)
        w.procs.safe_point(t);

    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0}; // callbacks that began after the stop returned
    std::vector<std::thread> workers;
    for (int i = 0; i < WORKERS; ++i)
        workers.emplace_back([&, i] {
            task_struct *t = threads[size_t(i)];
            for (int n = 0; n < 200; ++n) {
                bool was_stopped = stopped.load();
                int before = callbacks.load();
                w.procs.syscall(t, 91, {0x1000ul * unsigned(i), 0x1000, 0}, 0, {}, i + 1);
                if (was_stopped && callbacks.load() != before)
                    after_stop.fetch_add(1);
            }
        });
    while (callbacks.load() < WORKERS) // reports are under way on every CPU
        std::this_thread::yield();
    w.stop();
    EXPECT_EQ(in_callback.load(), 0);
    EXPECT_EQ(atomic_read(&orvik::__vnt_inuse_count), 0);
    stopped.store(true);
    for (auto &t : workers)
        t.join();
    EXPECT_EQ(after_stop.load(), 0);
    for (task_struct *t : threads)
        EXPECT_EQ(kernel::utrace_engine_count(t), 0);
    EXPECT_TRUE(w.errors().empty());
}

// Threads that clone, exec and die on their own CPUs while the stop walks:
// every engine is gone afterwards and the counts balance.
TEST(TaskFinderConcurrency, LifecyclesDuringStop) {
    TrackingRig w(WORKERS + 1);
    Target tgt;
    make_target(&tgt, "hello", "/usr/bin/hello");
    task_struct *sh = w.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(w.reg(&tgt.t), 0);
    ASSERT_EQ(w.start(), 0);
    std::vector<task_struct *> parents;
    for (int i = 0; i < WORKERS; ++i)
        parents.push_back(w.procs.fork(sh));
    std::atomic<int> rounds{0};
    std::vector<std::vector<pid_t>> made(WORKERS); // the threads each worker made
    std::vector<std::thread> workers;
    for (int i = 0; i < WORKERS; ++i)
        workers.emplace_back([&, i] {
            for (int n = 0; n < 20; ++n) {
                task_struct *c = w.procs.fork(parents[size_t(i)], 0, i + 1);
                made[size_t(i)].push_back(c->pid);
                w.procs.exec(c, "/usr/bin/hello", i + 1);
                task_struct *th = w.procs.clone_thread(c, 0, i + 1);
                made[size_t(i)].push_back(th->pid);
                w.procs.exit(th, 0, i + 1);
                w.procs.exit(c, 0, i + 1);
                rounds.fetch_add(1);
            }
        });
    while (rounds.load() < WORKERS)
        std::this_thread::yield();
    w.stop();
    EXPECT_EQ(atomic_read(&orvik::__vnt_inuse_count), 0);
    for (auto &t : workers)
        t.join();
    for (task_struct *p : parents)
        EXPECT_EQ(kernel::utrace_engine_count(p), 0);
    EXPECT_EQ(kernel::utrace_engine_count(sh), 0);
    // Per thread: registered at most once, and left only after registering.
    std::map<pid_t, std::pair<int, int>> seen;
    int leaves = 0;
    for (const Call &c : take_calls()) {
        auto &[reg, unreg] = seen[c.pid];
        if (c.register_p) {
            ++reg;
        } else {
            EXPECT_EQ(reg, 1) << c.pid;
            ++unreg;
            ++leaves;
        }
        EXPECT_LE(reg, 1) << c.pid;
        EXPECT_LE(unreg, 1) << c.pid;
    }
    EXPECT_GE(leaves, 2 * WORKERS); // the rounds finished before the stop
    // A first quiesce that passed the state check just before the stop
    // began may find its engine already being detached: turning quiesce
    // off then fails with -EALREADY, which the report names as it is told
    // to. Only the round a worker had under way when the stop began can
    // meet it (a clone after that gets no engine), so the line may name
    // each worker's threads once at most. Any other error is a fault.
    const std::string ealready = "ERROR: utrace_set_events returned error -114 on pid ";
    std::vector<int> raced(WORKERS, 0);
    for (const auto &e : w.errors()) {
        int worker = -1;
        if (e.rfind(ealready, 0) == 0) {
            pid_t pid = pid_t(std::atoi(e.c_str() + ealready.size()));
            for (int i = 0; i < WORKERS; ++i)
                if (e == ealready + std::to_string(pid) &&
                    std::count(made[size_t(i)].begin(), made[size_t(i)].end(), pid))
                    worker = i;
        }
        if (worker < 0)
            ADD_FAILURE() << e;
        else
            EXPECT_LE(++raced[size_t(worker)], 1) << e;
    }
}

} // namespace
