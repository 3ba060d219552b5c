// User memory access and the fault-tolerant kernel read.
#include "kernel/uaccess.h"

#include <cstring>
#include <map>

#include "kernel/annotations.h"
#include "kernel/fault.h"
#include "kernel/mm.h"
#include "thread_state.h"

namespace kernel {

// Copies between kernel buffers and the current task's user memory, and reads kernel addresses
// only inside registered ranges. User copies first ask the fault injector, then go through the
// task's mm if it has one, or else straight to process memory. The kernel read is separate: it
// depends on a locked table of ranges that must be registered beforehand.
bool __mm_user_rw(mm_struct *mm, bool write, void *kbuf, unsigned long uaddr,
                  unsigned long n); // mm.cpp

// User memory of the calling task. A task whose address space belongs to a
// world reaches it through that world (see mm.h); everything else is this
// process's own memory.
static bool user_rw(bool write, void *kbuf, void __user *uaddr, unsigned long n) {
    // An injected fault is decided before any byte moves, so the buffers are untouched when it
    // fails.
    if (user_copy_faults().should_fail())
        return false;
    if (mm_struct *mm = current()->mm)
        return __mm_user_rw(mm, write, kbuf, reinterpret_cast<unsigned long>(uaddr), n);
    if (write)
        std::memcpy(uaddr, kbuf, n);
    else
        std::memcpy(kbuf, uaddr, n);
    return true;
}

// Returns the number of bytes not copied, and any failure counts as all n. A zero length succeeds
// without consulting the fault injector.
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n) {
    if (n == 0)
        return 0;
    return user_rw(true, const_cast<void *>(from), to, n) ? 0 : n;
}
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
    if (n == 0)
        return 0;
    return user_rw(false, to, const_cast<void *>(from), n) ? 0 : n;
}
unsigned long clear_user(void __user *to, unsigned long n) {
    if (user_copy_faults().should_fail())
        return n;
    if (mm_struct *mm = current()->mm) {
        // Clears in chunks of up to 256 bytes from a shared zero block. For n = 600 the chunks are
        // 256, 256 and 88; if the second fails, 344 is returned as still uncleared.
        for (unsigned long done = 0; done < n;) {
            static const char zeros[256] = {};
            unsigned long chunk = n - done < sizeof zeros ? n - done : sizeof zeros;
            if (!__mm_user_rw(mm, true, const_cast<char *>(zeros),
                              reinterpret_cast<unsigned long>(to) + done, chunk))
                return n - done;
            done += chunk;
        }
        return 0;
    }
    std::memset(to, 0, n);
    return 0;
}
int __get_user_1(u8 *val, const void __user *addr) {
    return user_rw(false, val, const_cast<void *>(addr), 1) ? 0 : -EFAULT;
}
int __get_user_2(u16 *val, const void __user *addr) {
    return user_rw(false, val, const_cast<void *>(addr), 2) ? 0 : -EFAULT;
}
int __put_user_1(u8 val, void __user *addr) { return user_rw(true, &val, addr, 1) ? 0 : -EFAULT; }
int __put_user_2(u16 val, void __user *addr) {
    return user_rw(true, &val, addr, 2) ? 0 : -EFAULT;
}

mm_segment_t get_fs() { return {this_thread_state().fs}; }
void set_fs(mm_segment_t fs) { this_thread_state().fs = fs.seg; }

namespace {
table_lock ranges_lock;
std::map<const char *, size_t> ranges GUARDED_BY(ranges_lock); // start -> size
} // namespace

// Ranges are keyed by start address, so registering the same start again replaces its size.
void register_kernel_range(const void *start, size_t size) {
    table_guard g(ranges_lock);
    ranges[static_cast<const char *>(start)] = size;
}
void unregister_kernel_range(const void *start) {
    table_guard g(ranges_lock);
    ranges.erase(static_cast<const char *>(start));
}

// The lock is held across the copy, so unregister_kernel_range cannot return while a read of that
// range is in progress.
long probe_kernel_read(void *dst, const void *src, size_t size) {
    const char *s = static_cast<const char *>(src);
    table_guard g(ranges_lock);
    // upper_bound finds the first range starting after s, so the one before it is the only
    // candidate. A read that runs on into an adjacent range is therefore refused.
    auto it = ranges.upper_bound(s);
    if (it == ranges.begin())
        return -EFAULT;
    --it;
    unsigned long start = reinterpret_cast<unsigned long>(it->first);
    unsigned long a = reinterpret_cast<unsigned long>(s);
    // Comparing size first keeps the subtraction from wrapping. With a range of 100 bytes at 1000,
    // reading 20 at 1090 fails because 90 > 80, while reading 10 there just fits.
    if (a < start || size > it->second || a - start > it->second - size)
        return -EFAULT;
    std::memcpy(dst, src, size);
    return 0;
}

} // namespace kernel
