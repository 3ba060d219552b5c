// 64-bit division in 32-bit words: the quotients of a table and of random
// operands against the processor's own division, and the cases that must
// not divide at all.
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "runtime/arith.h"

using namespace orvik;

namespace {

constexpr int64_t I32MIN = INT32_MIN, I32MAX = INT32_MAX;

TEST(Div64, Table) {
    struct Case {
        int64_t x, y, q;
    } cases[] = {
        {1500000000000ll, 1000, 1500000000},
        {-1500, 1000, -1}, // toward zero
        {1500, -1000, -1},
        {-1500, -1000, 1},
        {I32MAX, 1000, 2147483}, // both in 32 bits
        {I32MIN, 1000, -2147483},
        {I32MIN, -1, 2147483648ll}, // past 32 bits, not past 64
        {I32MIN, 1, I32MIN},
        {I32MAX + 1, 1000, 2147483},
        {I32MIN - 1, 1000, -2147483},
        {1700000000123456789ll, 1000, 1700000000123456},
        {-1700000000123456789ll, 1000, -1700000000123456},
        {INT64_MAX, 1, INT64_MAX},
        {INT64_MAX, -1, -INT64_MAX},
        {INT64_MIN, 1, INT64_MIN},
        {INT64_MIN, 2, -(int64_t(1) << 62)},
        {INT64_MIN, INT64_MIN, 1},
        {INT64_MAX, INT64_MIN, 0},
        {INT64_MIN + 1, -1, INT64_MAX},
        {INT64_MAX, 4294967296ll, 2147483647},
        {INT64_MAX, 4294967297ll, 2147483647},
        {INT64_MIN, 3000000000ll, -3074457345},
        {0, -7, 0},
    };
    for (auto &c : cases) {
        const char *err = nullptr;
        EXPECT_EQ(_vnt_div64(&err, c.x, c.y), c.q) << c.x << " / " << c.y;
        EXPECT_EQ(err, nullptr) << c.x << " / " << c.y;
    }
}

// Nothing is divided (a trap or the sanitizer would say so): the message
// says why and the result is 0.
TEST(Div64, RefusesWhatItCannotDivide) {
    struct Case {
        int64_t x, y;
        const char *msg;
    } cases[] = {
        {1, 0, "division by 0"},
        {0, 0, "division by 0"},
        {INT64_MIN, 0, "division by 0"},
        {I32MIN, 0, "division by 0"},
        {INT64_MIN, -1, "division overflow"},
    };
    for (auto &c : cases) {
        const char *err = nullptr;
        EXPECT_EQ(_vnt_div64(&err, c.x, c.y), 0) << c.x << " / " << c.y;
        EXPECT_STREQ(err, c.msg) << c.x << " / " << c.y;
        EXPECT_EQ(_vnt_div64(nullptr, c.x, c.y), 0);
    }
    uint64_t r = 1;
    EXPECT_EQ(_vnt_udivmoddi4(12345, 0, &r), 0u);
    EXPECT_EQ(r, 12345u);
}

// Operands of every bit length, so both word paths and the divisors past
// 32 bits are all exercised.
uint64_t random_bits(std::mt19937_64 &rng) {
    int len = int(rng() % 65);
    return len == 64 ? rng() : rng() & ((uint64_t(1) << len) - 1);
}

TEST(Div64, MatchesReferenceOnRandomOperands) {
    std::mt19937_64 rng(4242);
    for (int i = 0; i < 200000; ++i) {
        uint64_t n = random_bits(rng), d = random_bits(rng);
        if (d == 0)
            continue;
        uint64_t r = ~0ull;
        ASSERT_EQ(_vnt_udivmoddi4(n, d, &r), n / d) << n << " / " << d;
        ASSERT_EQ(r, n % d) << n << " % " << d;
        ASSERT_EQ(_vnt_udivmoddi4(n, d, nullptr), n / d);
        int64_t x = int64_t(n), y = int64_t(d);
        if (rng() & 1)
            y = int64_t(0 - uint64_t(y));
        if (x == INT64_MIN && y == -1)
            continue;
        const char *err = nullptr;
        ASSERT_EQ(_vnt_div64(&err, x, y), x / y) << x << " / " << y;
        ASSERT_EQ(err, nullptr);
    }
}

TEST(Div64, UnsignedEdges) {
    const uint64_t vals[] = {1,
                             2,
                             3,
                             0x7FFFFFFFull,
                             0x80000000ull,
                             0xFFFFFFFFull,
                             0x100000000ull,
                             0x100000001ull,
                             0x7FFFFFFFFFFFFFFFull,
                             0x8000000000000000ull,
                             0xFFFFFFFF00000000ull,
                             ~0ull};
    for (uint64_t n : vals)
        for (uint64_t d : vals) {
            uint64_t r = 0;
            EXPECT_EQ(_vnt_udivmoddi4(n, d, &r), n / d) << n << " / " << d;
            EXPECT_EQ(r, n % d) << n << " % " << d;
        }
}

} // namespace
