// String helpers of the kernel library.
#include "kernel/string.h"

namespace kernel {

// NOTE: out of line on purpose. Inlined into a caller that passes a
// constant size, the compiler knows the copy is short and expands it into
// a `rep movs`, whose start-up costs more than the whole copy of the short
// strings probes handle; here the copy is the library's. And a bounded
// length plus one copy rather than memccpy, which in glibc is a memchr
// over the whole bound followed by a copy.
size_t strlcpy(char *dst, const char *src, size_t size) {
    if (size == 0)
        return std::strlen(src);
    size_t len = ::strnlen(src, size);
    if (len < size) {
        std::memcpy(dst, src, len + 1);
        return len;
    }
    std::memcpy(dst, src, size - 1);
    dst[size - 1] = '\0';
    return size - 1 + std::strlen(src + size - 1);
}

} // namespace kernel
