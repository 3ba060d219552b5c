// String helpers of the kernel library.
#pragma once

#include <cstddef>
#include <cstring>
#include <string.h>

namespace kernel {

// Copies at most size - 1 bytes and always terminates (size > 0); returns
// the length of src.
size_t strlcpy(char *dst, const char *src, size_t size);

} // namespace kernel
