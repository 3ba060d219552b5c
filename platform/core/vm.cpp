// Address space reservations and the kernel's identity.
#include <cstdio>
#include <mutex>
#include <new>
#include <sys/mman.h>

#include "kernel/fault.h"
#include "kernel/smp.h"
#include "kernel/utsname.h"
#include "kernel/vmalloc.h"

namespace kernel {

vm_struct *get_vm_area(std::size_t size, unsigned long) {
    might_sleep();
    if (alloc_faults().should_fail())
        return nullptr;
    void *p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    return new vm_struct{p, size};
}

void free_vm_area(vm_struct *area) {
    if (!area)
        return;
    munmap(area->addr, area->size);
    delete area;
}

namespace {
std::mutex uts_lock;
new_utsname uts = {"Linux", "2.6.35", "#1 SMP PREEMPT", "i686"};
} // namespace

new_utsname *utsname() { return &uts; }
void set_kernel_release(const char *release) {
    std::lock_guard<std::mutex> g(uts_lock);
    std::snprintf(uts.release, sizeof uts.release, "%s", release);
}

} // namespace kernel
