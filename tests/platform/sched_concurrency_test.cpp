// Grace periods: synchronize_sched returns only after every thread that
// was in an atomic section has left it.
#include <atomic>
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

TEST(GracePeriod, IgnoresThreadsOutsideAtomicSections) {
    std::atomic<bool> stop{false};
    std::thread t([&] {
        while (!stop.load()) {
            kernel::preempt_disable();
            kernel::preempt_enable();
        }
    });
    for (int i = 0; i < 100; ++i)
        kernel::synchronize_sched();
    stop = true;
    t.join();
}

} // namespace
