// Counted allocation.
#include "runtime/alloc.h"

#include "kernel/percpu.h"
#include "kernel/slab.h"

namespace orvik {

int _vnt_allocated_memory = 0;
int _vnt_allocated_net_memory = 0;

namespace {
// Allocations also happen in task-finder callbacks, which run in several
// traced threads at once: the counters are added to atomically so that no
// addition is lost.
inline void count(int *counter, size_t n) {
    __atomic_fetch_add(counter, int(n), __ATOMIC_RELAXED);
}
constexpr gfp_t VNT_GFP = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;
constexpr size_t VNT_PERCPU_MAX = 65536;
} // namespace

void *_vnt_kmalloc(size_t size) {
    void *p = kmalloc(size, VNT_GFP);
    if (p)
        count(&_vnt_allocated_memory, size);
    return p;
}

void *_vnt_kzalloc(size_t size) {
    void *p = kmalloc(size, VNT_GFP | __GFP_ZERO);
    if (p)
        count(&_vnt_allocated_memory, size);
    return p;
}

void *_vnt_alloc_percpu(size_t size) {
    if (size > VNT_PERCPU_MAX)
        return nullptr;
    void *p = __alloc_percpu(size, 8);
    if (p)
        count(&_vnt_allocated_memory, size * size_t(num_online_cpus()));
    return p;
}

void _vnt_kfree(void *addr) { kfree(addr); }
void _vnt_free_percpu(void *addr) { free_percpu(addr); }

} // namespace orvik
