// Basic types, error numbers and error pointers of the kernel layer.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Restart after a signal; never seen by user space.
#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#endif

#define __user
// The double negation turns any true value, such as 4 or a pointer, into the 1 that the hint
// compares with.
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

namespace kernel {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;
using umode_t = unsigned short;
using gfp_t = unsigned;
using cycles_t = std::uint64_t;

constexpr unsigned long MAX_ERRNO = 4095;

inline void *ERR_PTR(long error) { return reinterpret_cast<void *>(error); }
inline long PTR_ERR(const void *ptr) { return reinterpret_cast<long>(ptr); }
inline bool IS_ERR(const void *ptr) {
    // Errors take the top 4095 addresses: ERR_PTR(-12) wraps to 12 below the top and passes, while
    // null is 0 and does not.
    return reinterpret_cast<unsigned long>(ptr) >= static_cast<unsigned long>(-MAX_ERRNO);
}
inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }
template <typename T> T *ERR_CAST(const void *ptr) {
    return static_cast<T *>(const_cast<void *>(ptr));
}

} // namespace kernel

// The char cast makes the subtraction count bytes: a member at offset 16 with address 0x1010 gives
// 0x1000. A null ptr does not give null unless the offset is 0.
#define container_of(ptr, type, member)                                                            \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))
