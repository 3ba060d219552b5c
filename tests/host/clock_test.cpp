// The host clock as its rate is refined (host/clock.cpp): each refinement
// is a new segment of the map from counter to time, continuous where it
// starts, and no steeper than the rate the module counts with between two
// refreshes of its base, so that no time read goes back.
#include <gtest/gtest.h>

#include "host/internal.h"
#include "kernel/time.h"

namespace {

class HostClock : public ::testing::Test {
  protected:
    static constexpr unsigned BOUND = 2000000; // the module's rate, kHz
    void SetUp() override {
        saved_ = kernel::tsc_khz;
        kernel::tsc_khz = BOUND;
        host::install_clock(false);
        c0_ = host::tsc_now();
    }
    void TearDown() override {
        host::remove_clock();
        kernel::tsc_khz = saved_;
    }
    // The module's time at c, counting from a base refreshed at b.
    static int64_t module_at(uint64_t b, uint64_t c) {
        return host::clock_ns_at(b) + int64_t((c - b) * 1000000 / BOUND);
    }
    unsigned saved_ = 0;
    uint64_t c0_ = 0;
};

TEST_F(HostClock, RefinementsKeepEveryTimeAndNeverGoBack) {
    // Segments from c0 + 1e6 and c0 + 3e6 cycles on, at rates below and
    // above the module's (the latter is taken at the module's).
    const uint64_t at1 = c0_ + 1000000, at2 = c0_ + 3000000;
    std::vector<uint64_t> cycles;
    for (uint64_t c = c0_; c < c0_ + 5000000; c += 99991)
        cycles.push_back(c);
    std::vector<int64_t> before;
    for (uint64_t c : cycles)
        before.push_back(host::clock_ns_at(c));
    const int64_t at1_before = host::clock_ns_at(at1);
    ASSERT_TRUE(host::add_clock_segment(at1, 1990000));
    const int64_t at2_before = host::clock_ns_at(at2);
    ASSERT_TRUE(host::add_clock_segment(at2, 2100000));
    EXPECT_FALSE(host::add_clock_segment(at2, 1990000)); // not past the last start

    EXPECT_EQ(host::clock_ns_at(at1), at1_before);
    EXPECT_EQ(host::clock_ns_at(at2), at2_before);
    for (size_t i = 0; i < cycles.size(); ++i) {
        if (cycles[i] < at1) {
            EXPECT_EQ(host::clock_ns_at(cycles[i]), before[i]) << i;
        }
        if (i > 0) {
            EXPECT_GE(host::clock_ns_at(cycles[i]), host::clock_ns_at(cycles[i - 1])) << i;
        }
    }
    // From its second segment on, the clock runs at the refined rate; in
    // its third, at the module's (a faster one would let the module's
    // count between refreshes fall behind times already read).
    EXPECT_EQ(host::clock_ns_at(at1 + 1990000) - host::clock_ns_at(at1), 1000000);
    EXPECT_EQ(host::clock_ns_at(at2 + 2000000) - host::clock_ns_at(at2), 1000000);
    // The module, counting at its rate from any base, never runs ahead of
    // the clock: its next refresh moves it forward, never back.
    for (uint64_t b : cycles)
        for (uint64_t c : cycles) {
            if (c > b) {
                EXPECT_LE(module_at(b, c), host::clock_ns_at(c)) << b - c0_ << " " << c - c0_;
            }
        }
}

TEST_F(HostClock, TheWorldsClockReadsTheSegments) {
    ASSERT_TRUE(host::add_clock_segment(host::tsc_now() + 1000, 1990000));
    struct timespec a, b;
    kernel::getnstimeofday(&a);
    kernel::getnstimeofday(&b);
    int64_t na = int64_t(a.tv_sec) * 1000000000 + a.tv_nsec;
    int64_t nb = int64_t(b.tv_sec) * 1000000000 + b.tv_nsec;
    EXPECT_LE(na, nb);
    struct timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    // Near the wall clock (the rates are made up: within a second).
    EXPECT_LT(std::llabs(nb - (int64_t(real.tv_sec) * 1000000000 + real.tv_nsec)), 1000000000ll);
}

} // namespace
