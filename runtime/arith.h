// 64-bit division for the script, done in 32-bit words as a 32-bit
// processor has to.
//
// Defined here, inline: a division by a constant (the script turns
// nanoseconds into microseconds by 1000) then has its word divisions made
// as multiplications by the compiler. The algorithm and its results are
// the same wherever it is expanded.
#pragma once

#include <cstdint>

#include "kernel/types.h"

namespace orvik {

// x / y truncated toward zero. When it cannot be made (y is 0, or the
// quotient is 2^63: INT64_MIN / -1) nothing is divided, *error gets a
// message and the result is 0.
inline int64_t _vnt_div64(const char **error, int64_t x, int64_t y);
// Signed division through the magnitudes; v must not be 0.
inline int64_t _div64(int64_t u, int64_t v);
// n / d, with the remainder through rp when given; long division in 32-bit
// words. A d of 0 divides nothing: quotient 0, remainder n.
inline uint64_t _vnt_udivmoddi4(uint64_t n, uint64_t d, uint64_t *rp);

} // namespace orvik

namespace orvik {

namespace vnt_arith {

inline uint32_t hi(uint64_t v) {
    return uint32_t(v >> 32);
}
inline uint32_t lo(uint64_t v) {
    return uint32_t(v);
}

// The hardware step: a 64-bit dividend by a 32-bit divisor. The quotient
// must fit 32 bits, i.e. hi(n) < d, as for the i386 divl.
inline uint32_t divlu(uint64_t n, uint32_t d, uint32_t *r) {
    *r = uint32_t(n % d);
    return uint32_t(n / d);
}

inline bool fits_s32(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

} // namespace vnt_arith

inline uint64_t _vnt_udivmoddi4(uint64_t n, uint64_t d, uint64_t *rp) {
    using namespace vnt_arith;
    if (unlikely(d == 0)) {
        if (rp)
            *rp = n;
        return 0;
    }
    uint64_t q;
    if (hi(d) == 0) {
        uint32_t dv = lo(d), r;
        if (dv > hi(n)) {
            q = divlu(n, dv, &r);
        } else {
            uint32_t r1;
            uint32_t q1 = divlu(hi(n), dv, &r1);
            uint32_t q0 = divlu((uint64_t(r1) << 32) | lo(n), dv, &r);
            q = (uint64_t(q1) << 32) | q0;
        }
        if (rp)
            *rp = r;
        return q;
    }
    // d >= 2^32, so the quotient fits 32 bits. Shift d until its top bit is
    // set and divide n/2 by d's high word: that estimate is exact or one
    // too big after scaling back, and the remainder settles which.
    int s = __builtin_clz(hi(d));
    uint32_t v1 = hi(d << s);
    uint32_t r;
    uint64_t q1 = divlu(n >> 1, v1, &r);
    q = (q1 << s) >> 31;
    if (q != 0)
        q--;
    uint64_t rem = n - q * d;
    if (rem >= d) {
        q++;
        rem -= d;
    }
    if (rp)
        *rp = rem;
    return q;
}

inline int64_t _div64(int64_t u, int64_t v) {
    bool neg = (u < 0) != (v < 0);
    uint64_t mu = u < 0 ? 0 - uint64_t(u) : uint64_t(u);
    uint64_t mv = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    uint64_t q = _vnt_udivmoddi4(mu, mv, nullptr);
    return int64_t(neg ? 0 - q : q);
}

inline int64_t _vnt_div64(const char **error, int64_t x, int64_t y) {
    if (unlikely(y == 0)) {
        if (error)
            *error = "division by 0";
        return 0;
    }
    if (unlikely(y == -1)) {
        // The only quotient past int64; INT32_MIN / -1, which a 32-bit
        // divide would trap on, is simply 2^31 here.
        if (x == INT64_MIN) {
            if (error)
                *error = "division overflow";
            return 0;
        }
        return -x;
    }
    if (vnt_arith::fits_s32(x) && vnt_arith::fits_s32(y))
        return int64_t(int32_t(x) / int32_t(y));
    return _div64(x, y);
}

} // namespace orvik
