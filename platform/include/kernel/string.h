// String helpers of the kernel library.
#pragma once

#include <cstddef>
#include <cstring>
#include <string.h>

namespace kernel {

// Copies at most size - 1 bytes and always terminates (size > 0); returns
// the length of src.
inline size_t strlcpy(char *dst, const char *src, size_t size) {
    if (size == 0)
        return std::strlen(src);
    // One pass that stops at the NUL (the common, short case).
    if (void *end = ::memccpy(dst, src, '\0', size))
        return size_t(static_cast<char *>(end) - dst) - 1;
    dst[size - 1] = '\0';
    return size - 1 + std::strlen(src + size - 1);
}

} // namespace kernel
