// 64-bit division for the script, done in 32-bit words as a 32-bit
// processor has to.
#pragma once

#include <cstdint>

namespace orvik {

// x / y truncated toward zero. When it cannot be made (y is 0, or the
// quotient is 2^63: INT64_MIN / -1) nothing is divided, *error gets a
// message and the result is 0.
int64_t _vnt_div64(const char **error, int64_t x, int64_t y);
// Signed division through the magnitudes; v must not be 0.
int64_t _div64(int64_t u, int64_t v);
// n / d, with the remainder through rp when given; long division in 32-bit
// words. A d of 0 divides nothing: quotient 0, remainder n.
uint64_t _vnt_udivmoddi4(uint64_t n, uint64_t d, uint64_t *rp);

} // namespace orvik
