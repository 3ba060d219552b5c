// String helpers of the kernel library.
#pragma once

#include <cstddef>
#include <cstring>

namespace kernel {

// Copies at most size - 1 bytes and always terminates (size > 0); returns
// the length of src.
inline size_t strlcpy(char *dst, const char *src, size_t size) {
    size_t len = std::strlen(src);
    if (size) {
        size_t n = len < size - 1 ? len : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

} // namespace kernel
