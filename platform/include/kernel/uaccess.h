// Access to user memory. The calling task's address space is "user": for a
// task without a world address space (a controller running in this
// process) that is this process's memory. Every copy can be made to fault
// (fault.h).
#pragma once

#include <cstddef>

#include "kernel/types.h"

namespace kernel {

// Bytes NOT copied (0 on success).
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);

// One- and two-byte accesses: 0 or -EFAULT.
int __get_user_1(u8 *val, const void __user *addr);
int __get_user_2(u16 *val, const void __user *addr);
int __put_user_1(u8 val, void __user *addr);
int __put_user_2(u16 val, void __user *addr);

template <typename T> int get_user_fn(T &x, const void __user *p) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
    if constexpr (sizeof(T) == 1) {
        u8 v = 0;
        int rc = __get_user_1(&v, p);
        x = static_cast<T>(v);
        return rc;
    } else if constexpr (sizeof(T) == 2) {
        u16 v = 0;
        int rc = __get_user_2(&v, p);
        x = static_cast<T>(v);
        return rc;
    } else {
        T v{};
        int rc = copy_from_user(&v, p, 4) ? -EFAULT : 0;
        x = v;
        return rc;
    }
}
template <typename T> int put_user_fn(T x, void __user *p) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
    if constexpr (sizeof(T) == 1)
        return __put_user_1(static_cast<u8>(x), p);
    else if constexpr (sizeof(T) == 2)
        return __put_user_2(static_cast<u16>(x), p);
    else
        return copy_to_user(p, &x, 4) ? -EFAULT : 0;
}
#define get_user(x, ptr) ::kernel::get_user_fn((x), (ptr))
#define put_user(x, ptr) ::kernel::put_user_fn((x), (ptr))

// The address limit of the calling thread: with KERNEL_DS user accesses may
// name any address of the task's space.
struct mm_segment_t {
    unsigned long seg;
};
constexpr mm_segment_t KERNEL_DS{~0ul};
constexpr mm_segment_t USER_DS{0xC0000000ul};
mm_segment_t get_fs();
void set_fs(mm_segment_t fs);

// Reads kernel memory without faulting: -EFAULT for any range the platform
// does not know to be mapped, 0 after copying.
long probe_kernel_read(void *dst, const void *src, std::size_t size);
// Ranges probe_kernel_read may read (module images, test fixtures).
void register_kernel_range(const void *start, std::size_t size);
void unregister_kernel_range(const void *start);

} // namespace kernel
