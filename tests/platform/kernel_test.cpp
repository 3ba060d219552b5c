// The kernel layer's own contracts that the module relies on: timers on
// their CPUs, fault points, sleeping-in-atomic detection, the
// fault-tolerant kernel read, per-CPU areas.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kernel/fault.h"
#include "kernel/percpu.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/time.h"
#include "kernel/timer.h"
#include "kernel/uaccess.h"
#include "sim/machine.h"

namespace {

// The tests build a simulated machine with one or four CPUs and call the kernel functions
// directly, then check return values, counters and the kernel log. Callbacks receive only a number
// or a message, so they report through variables of this namespace: record fills fired, rearm
// counts in rearm_runs and note_bug fills bugs. Time moves only when a test calls tick, which
// makes the order and count of timer runs exact.
std::vector<std::string> fired;
// Notes the timer's number, the CPU it ran on and an "s" for softirq context: timer 2 on CPU 1
// gives "2@1s".
void record(unsigned long data) {
    fired.push_back(std::to_string(data) + "@" + std::to_string(kernel::smp_processor_id()) +
                    (kernel::in_softirq() ? "s" : ""));
}

TEST(Timers, FireInExpiryOrderOnTheirCpus) {
    sim::Machine m(4);
    fired.clear();
    kernel::timer_list a, b, c;
    kernel::setup_timer(&a, record, 1);
    kernel::setup_timer(&b, record, 2);
    kernel::setup_timer(&c, record, 3);
    // b is due a tick before the others although it is added second, so order of adding cannot
    // pass for order of expiry. a and c are both due at tick 3, on CPUs 2 and 3.
    a.expires = 3;
    b.expires = 2;
    c.expires = 3;
    kernel::add_timer_on(&a, 2);
    kernel::add_timer_on(&b, 1);
    m.on_cpu(3, [&] { kernel::add_timer(&c); });
    m.tick(2);
    EXPECT_EQ(fired, (std::vector<std::string>{"2@1s"}));
    m.tick(1);
    EXPECT_EQ(fired, (std::vector<std::string>{"2@1s", "1@2s", "3@3s"}));
    // Running timers for other CPUs must leave the caller on CPU 0 and outside softirq context.
    EXPECT_EQ(kernel::smp_processor_id(), 0);
    EXPECT_FALSE(kernel::in_softirq());
}

kernel::timer_list rearming;
int rearm_runs = 0;
void rearm(unsigned long) {
    ++rearm_runs;
    kernel::mod_timer(&rearming, kernel::jiffies); // due at once: still waits a tick
}

TEST(Timers, RearmedTimerRunsOncePerTick) {
    sim::Machine m(1);
    kernel::setup_timer(&rearming, rearm, 0);
    rearming.expires = 1;
    kernel::add_timer(&rearming);
    m.tick(5);
    EXPECT_EQ(rearm_runs, 5);
    // The fifth run armed the timer again, so it is still pending and the deletion returns 1.
    EXPECT_EQ(kernel::del_timer_sync(&rearming), 1);
    m.tick(5);
    EXPECT_EQ(rearm_runs, 5);
}

TEST(Faults, NthCallOrEveryCallFromIt) {
    sim::Machine m(1);
    auto &f = kernel::alloc_faults();
    // Counting starts at arm: the second kmalloc fails, and the third succeeds because this form
    // fails one call only.
    f.arm(2);
    void *p1 = kernel::kmalloc(8, kernel::GFP_KERNEL);
    void *p2 = kernel::kmalloc(8, kernel::GFP_KERNEL);
    void *p3 = kernel::kmalloc(8, kernel::GFP_KERNEL);
    EXPECT_TRUE(p1 && !p2 && p3);
    EXPECT_EQ(f.failed(), 1u);
    // With true, the first call and those after it fail. The per-CPU allocator draws on the same
    // fault point.
    f.arm(1, true);
    EXPECT_EQ(kernel::kmalloc(8, kernel::GFP_KERNEL), nullptr);
    EXPECT_EQ(kernel::__alloc_percpu(8, 8), nullptr);
    f.disarm();
    kernel::kfree(p1);
    kernel::kfree(p3);
    EXPECT_EQ(kernel::get_alloc_stats().live_count, 0);
}

std::vector<std::string> bugs;
void note_bug(const char *what) { bugs.push_back(what); }

TEST(Atomic, SleepingInAtomicContextIsABug) {
    sim::Machine m(1);
    kernel::set_bug_handler(note_bug);
    kernel::spinlock_t l;
    kernel::spin_lock(&l);
    // Two sleeping calls under the lock make the two expected bugs; the msleep after the unlock
    // adds none.
    kernel::msleep(1);
    kernel::kfree(kernel::kmalloc(1, kernel::GFP_KERNEL)); // may sleep: also a bug here
    kernel::spin_unlock(&l);
    kernel::msleep(1);
    kernel::set_bug_handler(nullptr);
    EXPECT_EQ(bugs.size(), 2u);
    EXPECT_NE(kernel::klog_text().find("BUG: sleeping function called from invalid context"),
              std::string::npos);
}

TEST(Uaccess, ProbeKernelReadOnlyReadsKnownRanges) {
    sim::Machine m(1);
    static char known[16] = "build-id-bytes!";
    char out[16] = {};
    EXPECT_EQ(kernel::probe_kernel_read(out, known, 4), -EFAULT);
    kernel::register_kernel_range(known, sizeof known);
    EXPECT_EQ(kernel::probe_kernel_read(out, known + 2, 4), 0);
    EXPECT_EQ(std::string(out, 4), "ild-");
    // Offset 14 plus 4 bytes ends at 18, beyond the 16 registered, so the whole read is refused.
    EXPECT_EQ(kernel::probe_kernel_read(out, known + 14, 4), -EFAULT); // runs past the end
    EXPECT_EQ(kernel::probe_kernel_read(out, reinterpret_cast<void *>(16), 1), -EFAULT);
    kernel::unregister_kernel_range(known);
    EXPECT_EQ(kernel::probe_kernel_read(out, known, 4), -EFAULT);
}

TEST(PerCpu, SeparateZeroedAreas) {
    sim::Machine m(4);
    auto *p = static_cast<long *>(kernel::__alloc_percpu(sizeof(long) * 3, 8));
    ASSERT_TRUE(p);
    for (int cpu = 0; cpu < 4; ++cpu) {
        long *a = kernel::per_cpu_ptr(p, cpu);
        // The OR is 0 only if all three values are. Each area is checked before its own write, so
        // overlap with a lower CPU's area would show here.
        EXPECT_EQ(a[0] | a[1] | a[2], 0);
        a[2] = cpu + 1;
    }
    for (int cpu = 0; cpu < 4; ++cpu)
        EXPECT_EQ(kernel::per_cpu_ptr(p, cpu)[2], cpu + 1);
    kernel::free_percpu(p);
    EXPECT_EQ(kernel::get_alloc_stats().live_count, 0);
}

} // namespace
