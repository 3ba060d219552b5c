// The module's own printf engine.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "runtime/common.h"

namespace orvik {

// One bit per flag character of a conversion.
enum print_flag {
    VNT_ZEROPAD = 1,  // "0": numbers pad with zeros; strings and memory append a NUL
    VNT_SIGN = 2,     // set by d and i
    VNT_PLUS = 4,     // "+"
    VNT_SPACE = 8,    // " "
    VNT_LEFT = 16,    // "-"
    VNT_SPECIAL = 32, // "#"
    VNT_LARGE = 64,   // set by X
};

// Arguments are read as the 32-bit module passes them: int-sized for
// c, d, i, u, o, x, X with no qualifier or with h or l; a 64-bit integer
// (long long) for L or ll, for p and for b; a pointer for s, m and M.
//
// With a buffer: writes at most size bytes, NUL-terminated when size is at
// least 1, and returns the length the whole output would have had. With
// buf null: measures the output, reserves exactly that much (at most 8192
// bytes) in the calling CPU's print buffer and formats there, without a
// NUL; returns the number of bytes reserved. A size above INT_MAX returns
// 0 and writes nothing.
int _vnt_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int _vnt_snprintf(char *buf, size_t size, const char *fmt, ...);

} // namespace orvik
