// Grace periods: synchronize_sched returns only after every thread that
// was in an atomic section has left it.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "kernel/smp.h"
#include "sim/machine.h"

namespace {

TEST(GracePeriod, WaitsForAtomicSections) {
    std::atomic<int> phase{0};
    std::atomic<bool> left{false};
    std::thread t([&] {
        kernel::preempt_disable();
        phase = 1;
        while (phase.load() != 2)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = true;
        kernel::preempt_enable();
    });
    while (phase.load() != 1)
        std::this_thread::yield();
    phase = 2;
    kernel::synchronize_sched();
    EXPECT_TRUE(left.load());
    t.join();
}

// Grace periods end while one thread keeps entering and leaving atomic
// sections and another, which ran kernel code once, waits outside any: a
// grace period waits for neither. They run on a thread of their own, so a
// grace period that waits wrongly fails the test at its deadline instead of
// hanging it: then no new one begins, and the waiting thread goes through
// an atomic section once more, which ends the one under way.
TEST(GracePeriod, IgnoresThreadsOutsideAtomicSections) {
    std::atomic<bool> stop{false}, idle_ready{false}, release{false}, done{false};
    std::thread busy([&] {
        while (!stop.load()) {
            kernel::preempt_disable();
            kernel::preempt_enable();
        }
    });
    std::thread idle([&] {
        kernel::preempt_disable();
        kernel::preempt_enable();
        idle_ready = true;
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kernel::preempt_disable();
        kernel::preempt_enable();
    });
    while (!idle_ready.load())
        std::this_thread::yield();
    std::thread grace([&] {
        int i = 0;
        while (i < 100 && !release.load()) {
            kernel::synchronize_sched();
            ++i;
        }
        done = i == 100;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(done.load()) << "100 grace periods did not end within 30 s";
    release = true;
    grace.join();
    stop = true;
    busy.join();
    idle.join();
}

} // namespace
