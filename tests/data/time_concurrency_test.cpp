// Time of day on real threads: readers on several CPUs while the refresh
// timers rewrite their pairs, and teardown while timers keep firing.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "kernel/fault.h"
#include "kernel/timer.h"
#include "runtime/time.h"
#include "sim/machine.h"

using namespace orvik;

namespace {

// Wall clock and counter move together at 1 GHz from (W0, 0), so every
// consistent reading is W0 plus a counter value the reader could have seen.
TEST(TimeConcurrency, ReadersNeverSeeATornPair) {
    sim::Machine m(4);
    const int64_t W0 = 1700000000ll * 1000000000ll;
    m.set_wallclock(1700000000, 0);
    m.set_cycles(0);
    ASSERT_EQ(_vnt_init_time(), 0);
    std::atomic<bool> done{false};
    struct Result {
        long reads = 0, bad = 0;
    };
    std::vector<Result> results(3);
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            kernel::set_smp_processor_id(r + 1);
            int64_t prev = 0;
            Result &res = results[size_t(r)];
            while (!done.load() || res.reads < 1000) {
                int64_t lo = W0 + int64_t(m.cycles());
                int64_t v = _vnt_gettimeofday_ns();
                int64_t hi = W0 + int64_t(m.cycles());
                res.bad += v < lo || v > hi || v < prev;
                prev = v;
                ++res.reads;
            }
        });
    for (int i = 0; i < 3000; ++i) {
        m.advance_ns(997);
        m.tick();
    }
    done = true;
    for (auto &t : readers)
        t.join();
    for (auto &res : results)
        EXPECT_EQ(res.bad, 0) << "of " << res.reads;
    _vnt_kill_time();
}

// Teardown while another thread keeps ticking: it must wait for a refresh
// in flight (which would re-arm) before the records go.
TEST(TimeConcurrency, TeardownWaitsForRunningRefresh) {
    sim::Machine m(4);
    long before = kernel::get_alloc_stats().live_count;
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(_vnt_init_time(), 0);
        std::atomic<bool> stop{false};
        std::atomic<long> ticks{0};
        std::thread ticker([&] {
            while (!stop.load()) {
                m.tick();
                ticks.fetch_add(1);
            }
        });
        while (ticks.load() < 5 + round)
            std::this_thread::yield();
        _vnt_kill_time();
        stop = true;
        ticker.join();
        unsigned long e;
        ASSERT_FALSE(kernel::next_timer_expiry(&e)) << round;
    }
    EXPECT_EQ(kernel::get_alloc_stats().live_count, before);
}

} // namespace
