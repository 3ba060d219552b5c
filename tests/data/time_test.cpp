// Time of day: no time base, interpolation from the refresh pair, CPUs
// offline at set-up, the sequence-lock timeout and its warning, the refresh
// timers stopping with the session, and set-up and teardown leaving nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>

#include "generated/state.h"
#include "harness.h"
#include "kernel/fault.h"
#include "kernel/percpu.h"
#include "kernel/timer.h"
#include "runtime/time.h"

using namespace orvik;

namespace {

// Nanoseconds in a second, 64-bit so that products such as 1700000000 * NS don't overflow a 32-bit
// int.
constexpr int64_t NS = 1000000000;

long live() {
    return kernel::get_alloc_stats().live_count;
}

// Takes the reading as that CPU, then checks that the preemption count is back at zero. Every test
// that reads through here so also checks that the success, zero and timeout paths leave preemption
// balanced.
int64_t read_on(sim::Machine &m, int cpu) {
    int64_t v = 0;
    m.on_cpu(cpu, [&] { v = _vnt_gettimeofday_ns(); });
    EXPECT_EQ(kernel::preempt_count(), 0);
    return v;
}

vnt_time_t *rec(int cpu) {
    return kernel::per_cpu_ptr(vnt_time, cpu);
}

// Only the return value matters: true while some timer is still armed. The expiry itself is
// dropped.
bool any_timer() {
    unsigned long e;
    return kernel::next_timer_expiry(&e);
}

// A reading of -1 means there is no time base at all, before set-up as well as after teardown.
TEST(Time, NoTimeBaseReadsMinusOne) {
    sim::Machine m(2);
    long before = live();
    EXPECT_EQ(_vnt_gettimeofday_ns(), -1);
    _vnt_kill_time(); // nothing to kill
    ASSERT_EQ(_vnt_init_time(), 0);
    EXPECT_GT(_vnt_gettimeofday_ns(), 0);
    ASSERT_EQ(_vnt_init_time(), 0) << "again: the first base is dropped";
    // One live allocation covers the records of both CPUs. After the second set-up the count is
    // still 1, so the first set was freed rather than leaked.
    EXPECT_EQ(live() - before, 1);
    _vnt_kill_time();
    EXPECT_EQ(_vnt_gettimeofday_ns(), -1);
    EXPECT_EQ(vnt_time, nullptr);
    EXPECT_EQ(live(), before);
    EXPECT_FALSE(any_timer());
}

TEST(Time, FailedSetUpLeavesNothing) {
    sim::Machine m(2);
    long before = live();
    // The first allocation after this call fails, which makes set-up fail.
    kernel::alloc_faults().arm(1);
    EXPECT_NE(_vnt_init_time(), 0);
    kernel::alloc_faults().disarm();
    EXPECT_EQ(vnt_time, nullptr);
    EXPECT_EQ(_vnt_gettimeofday_ns(), -1);
    EXPECT_EQ(live(), before);
    EXPECT_FALSE(any_timer());
}

// The pair taken at set-up, then only the counter moves: the reading is the
// base plus the counter ticks turned into nanoseconds, truncated.
TEST(Time, InterpolatesFromTheRefreshPair) {
    // want_delta is ticks * 1000000 / khz, rounded down: 10 ticks at 3 kHz give 3333333. A
    // non-zero start shows that the counter value taken at set-up is subtracted. In the hour case
    // ticks * 1000000 is about 9.35e18, past the signed 64-bit limit of about 9.22e18, so a plain
    // signed product would overflow.
    struct Case {
        unsigned khz;
        long sec, nsec;
        kernel::cycles_t start, ticks;
        int64_t want_delta;
    } cases[] = {
        {1000000, 1700000000, 5, 0, 0, 0},
        {1000000, 1700000000, 999999999, 77, 12345, 12345},
        {2400000, 1234567890, 100, 1ull << 40, 2400000007ull, 1000000002}, // 1000000002.9
        {2596142, 1, 0, 5, 2596142ull * 1000 * 3600, 3600ll * NS},         // an hour
        {3, 0, 0, 0, 10, 3333333},
    };
    for (auto &c : cases) {
        sim::Machine m(2);
        // Frequency, wall clock and counter must all be set before _vnt_init_time, which takes
        // them into each CPU's record.
        m.set_tsc_khz(c.khz);
        m.set_wallclock(c.sec, c.nsec);
        m.set_cycles(c.start);
        ASSERT_EQ(_vnt_init_time(), 0);
        m.advance_cycles(c.ticks);
        int64_t base = c.sec * NS + c.nsec;
        for (int cpu = 0; cpu < 2; ++cpu) {
            EXPECT_EQ(rec(cpu)->freq, c.khz);
            EXPECT_EQ(read_on(m, cpu), base + c.want_delta) << c.khz << " cpu " << cpu;
        }
        _vnt_kill_time();
    }
}

TEST(Time, EachTickRefreshesEveryCpu) {
    sim::Machine m(3);
    m.set_wallclock(1700000000, 0);
    m.set_cycles(1000);
    ASSERT_EQ(_vnt_init_time(), 0);
    for (int round = 1; round <= 3; ++round) {
        // The clock jumps a whole second while the counter moves only 7919 cycles, so a reading
        // still based on the old pair would be almost a second short.
        m.set_wallclock(1700000000 + round, 250);
        m.set_cycles(1000 + round * 7919);
        m.tick();
        for (int cpu = 0; cpu < 3; ++cpu) {
            EXPECT_EQ(rec(cpu)->base_ns, (1700000000ll + round) * NS + 250) << cpu;
            EXPECT_EQ(rec(cpu)->base_cycles, 1000u + round * 7919u) << cpu;
            // The counter hasn't moved since the tick, so the reading equals the new base exactly.
            EXPECT_EQ(read_on(m, cpu), (1700000000ll + round) * NS + 250) << cpu;
            EXPECT_EQ(rec(cpu)->timer.cpu, cpu);
            // Pending after its own tick: the refresh has armed the timer again.
            EXPECT_TRUE(kernel::timer_pending(&rec(cpu)->timer));
        }
    }
    _vnt_kill_time();
    EXPECT_FALSE(any_timer());
}

TEST(Time, CpuOfflineAtSetUpReadsZero) {
    sim::Machine m(2, 1);
    ASSERT_EQ(_vnt_init_time(), 0);
    // Coming online later doesn't give the CPU a time base: its frequency stays 0 and its readings
    // are 0, not the -1 of a missing base.
    kernel::set_cpu_online(1, true);
    m.tick(2);
    EXPECT_GT(read_on(m, 0), 0);
    EXPECT_EQ(read_on(m, 1), 0);
    EXPECT_EQ(rec(1)->freq, 0u);
    EXPECT_EQ(rec(1)->base_ns, 0) << "no timer refreshes it";
    EXPECT_FALSE(kernel::timer_pending(&rec(1)->timer));
    _vnt_kill_time();
    EXPECT_FALSE(any_timer());
}

// A CPU taken offline keeps its armed timer; teardown must remove it too,
// or it would fire on freed records.
TEST(Time, TeardownRemovesTimersOfCpusGoneOffline) {
    sim::Machine m(2);
    long before = live();
    ASSERT_EQ(_vnt_init_time(), 0);
    kernel::set_cpu_online(1, false);
    _vnt_kill_time();
    EXPECT_FALSE(any_timer());
    m.tick(2);
    EXPECT_EQ(live(), before);
}

TEST(Time, RefreshTimersStopOnceTheSessionIsStopped) {
    sim::Machine m(2);
    ASSERT_EQ(_vnt_init_time(), 0);
    m.tick();
    // STOPPING still lets the refresh re-arm; only STOPPED ends it.
    atomic_set(&session_state, VANT_SESSION_STOPPING);
    m.advance_ns(1000);
    m.tick();
    EXPECT_TRUE(kernel::timer_pending(&rec(0)->timer)) << "stopping is not stopped";
    atomic_set(&session_state, VANT_SESSION_STOPPED);
    m.advance_ns(1000);
    m.tick();
    // Two advances of 1000 ns since set-up. The timer armed before the state changed fires once
    // more, refreshes the pair, and then doesn't re-arm.
    int64_t last = (1700000000ll * NS) + 2000;
    for (int cpu = 0; cpu < 2; ++cpu) {
        EXPECT_EQ(rec(cpu)->base_ns, last) << "the last run still refreshes";
        EXPECT_FALSE(kernel::timer_pending(&rec(cpu)->timer)) << cpu;
    }
    m.advance_ns(1000);
    m.tick(3);
    EXPECT_EQ(rec(0)->base_ns, last);
    EXPECT_FALSE(any_timer());
    _vnt_kill_time();
    // session_state is global and outlives this machine, so it is put back for the tests that
    // follow.
    atomic_set(&session_state, VANT_SESSION_STARTING);
}

// A writer that moves the sequence count during the first `busy` attempts
// of a read. Up to the 10th attempt the read still succeeds, after 100 ns
// waits; a 10th failure gives the warning and 0.
TEST(Time, SequenceLockRetriesAndTimeout) {
    orvik_test::Harness h(2);
    ASSERT_EQ(h.init_static(), 0);
    int fd = h.open_cmd(O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Taking the first message out here means later drains hold only what each case produced.
    ASSERT_EQ(h.drain(fd).size(), 1u); // VNT_TRANSPORT
    sim::Machine &m = h.machine();
    ASSERT_EQ(_vnt_init_time(), 0);
    m.advance_cycles(500);
    const int64_t want = 1700000000ll * NS + 500;
    struct Case {
        // A failed attempt is followed by a wait, except the tenth, which gives up: 9 busy
        // attempts cost 9 waits and succeed, while 10 or 25 cost 9 waits, return 0 and warn.
        int busy;
        int64_t result;
        unsigned long waits;
        bool warned;
    } cases[] = {{0, want, 0, false},
                 {1, want, 1, false},
                 {9, want, 9, false},
                 {10, 0, 9, true},
                 {25, 0, 9, true}};
    for (auto &c : cases) {
        int left = c.busy;
        // The hook runs when the reader samples the counter, inside its sequence-checked section,
        // so the write makes that attempt fail.
        m.on_cycles_read([&] {
            if (left > 0) {
                --left;
                // A whole write, between the reader's two looks at the count.
                write_seqlock(&rec(1)->lock);
                write_sequnlock(&rec(1)->lock);
            }
        });
        // The machine's delay counters run on across cases, so each case compares differences.
        unsigned long delays = m.delays(), delayed = m.delayed_ns();
        EXPECT_EQ(read_on(m, 1), c.result) << c.busy;
        // The hook holds a reference to left, which dies with this iteration, so it must be
        // removed first.
        m.on_cycles_read(nullptr);
        EXPECT_EQ(m.delays() - delays, c.waits) << c.busy;
        EXPECT_EQ(m.delayed_ns() - delayed, c.waits * 100) << c.busy;
        auto msgs = h.drain(fd);
        if (c.warned) {
            ASSERT_EQ(msgs.size(), 1u) << c.busy;
            EXPECT_EQ(msgs[0].type, 2u);
            EXPECT_EQ(orvik_test::text(msgs[0]),
                      "WARNING: _vnt_gettimofday_ns seqlock timeout; see VNT_TIMELOCK*\n");
        } else {
            EXPECT_TRUE(msgs.empty()) << c.busy;
        }
    }
    _vnt_kill_time();
    h.close(fd);
}

// These are globals, so this also relies on earlier tests in the same process having restored
// them.
TEST(SessionState, StartsAtStartingWithCountersClear) {
    EXPECT_EQ(atomic_read(&session_state), VANT_SESSION_STARTING);
    for (kernel::atomic_t *c :
         {&error_count, &skipped_count, &skipped_count_lowstack, &skipped_count_reentrant,
          &skipped_count_uprobe_reg, &skipped_count_uprobe_unreg})
        EXPECT_EQ(atomic_read(c), 0);
    EXPECT_EQ(VANT_SESSION_STOPPED, 4);
}

} // namespace
