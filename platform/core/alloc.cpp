// Kernel allocation with fault injection and live accounting.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernel/fault.h"
#include "kernel/percpu.h"
#include "kernel/slab.h"
#include "kernel/smp.h"

namespace kernel {

// Makes the nth later call of should_fail fail: after arm(3, false) calls 1 and 2 pass, 3 fails
// and 4 passes, while arm(3, true) fails 3 and those after it. An nth of 0 leaves the point
// disarmed. fail_at_ is stored last, once the counters are back at zero.
void fault_point::arm(unsigned long nth, bool persistent) {
    calls_.store(0);
    failed_.store(0);
    persistent_.store(persistent);
    fail_at_.store(nth);
}
// Ends the failures but keeps both counters readable; reset clears them as well.
void fault_point::disarm() { fail_at_.store(0); }
void fault_point::reset() {
    fail_at_.store(0);
    calls_.store(0);
    failed_.store(0);
}
bool fault_point::should_fail() {
    // Calls are counted even while the point is disarmed.
    unsigned long n = calls_.fetch_add(1) + 1;
    unsigned long at = fail_at_.load();
    if (at == 0)
        return false;
    bool fail = persistent_.load() ? n >= at : n == at;
    if (fail)
        failed_.fetch_add(1);
    return fail;
}
unsigned long fault_point::calls() const { return calls_.load(); }
unsigned long fault_point::failed() const { return failed_.load(); }

fault_point &alloc_faults() {
    static fault_point p;
    return p;
}
fault_point &user_copy_faults() {
    static fault_point p;
    return p;
}

namespace {

constexpr unsigned long MAGIC = 0x6b6d616c6c6f6321ul;
// More than the fields need, and a multiple of 16, so the pointer handed out keeps malloc's usual
// 16-byte alignment.
constexpr size_t HEADER = 32;
constexpr size_t PERCPU_HEADER = __PERCPU_HEADER;

std::atomic<long> live_count{0};
std::atomic<long> live_bytes{0};
std::atomic<unsigned long> total{0};

struct header {
    size_t size; // per-CPU areas: the stride, which __percpu_stride reads
    unsigned long magic;
};
static_assert(offsetof(header, size) == 0 && sizeof(header) <= PERCPU_HEADER);

} // namespace

// Three separate loads, so figures taken while others allocate may not belong to one moment.
alloc_stats get_alloc_stats() { return {live_count.load(), live_bytes.load(), total.load()}; }

void *kmalloc(size_t size, gfp_t flags) {
    if (flags & __GFP_WAIT)
        might_sleep();
    if (alloc_faults().should_fail())
        return nullptr;
    // calloc leaves fresh large blocks untouched (already zero), so big
    // zeroed buffers cost no page commits until used.
    void *raw = (flags & __GFP_ZERO) ? std::calloc(1, HEADER + size) : std::malloc(HEADER + size);
    if (!raw)
        return nullptr;
    auto *h = static_cast<header *>(raw);
    h->size = size;
    h->magic = MAGIC;
    void *p = static_cast<char *>(raw) + HEADER;
    // The counters move only after success, so a failed or injected allocation leaves the figures
    // as they were.
    live_count.fetch_add(1);
    live_bytes.fetch_add(long(size));
    total.fetch_add(1);
    return p;
}

void kfree(const void *ptr) {
    if (!ptr)
        return;
    auto *h = reinterpret_cast<header *>(const_cast<char *>(static_cast<const char *>(ptr)) -
                                         HEADER);
    if (h->magic != MAGIC)
        kernel_bug("kfree of memory kmalloc did not return", __FILE__, __LINE__);
    h->magic = 0;
    live_count.fetch_sub(1);
    live_bytes.fetch_sub(long(h->size));
    std::free(h);
}

void *__alloc_percpu(size_t size, size_t align) {
    might_sleep();
    if (alloc_faults().should_fail())
        return nullptr;
    if (align < 8)
        align = 8;
    // Rounds up to whole 64-byte units so that no two CPUs' areas share one: 100 gives 163 / 64 *
    // 64 = 128. A size of 0 gives 0 and is raised to 64 below.
    size_t stride = (size + 63) / 64 * 64;
    if (stride == 0)
        stride = 64;
    size_t total_size = PERCPU_HEADER + stride * NR_CPUS;
    void *raw = std::aligned_alloc(64, total_size);
    if (!raw)
        return nullptr;
    std::memset(raw, 0, total_size);
    auto *h = static_cast<header *>(raw);
    h->size = stride; // the stride between CPUs' areas
    // A different mark from kmalloc's, which free_percpu checks before it touches the counters.
    h->magic = MAGIC ^ 1;
    live_count.fetch_add(1);
    // Counts the requested size, not the stride times NR_CPUS; free_percpu must subtract the same
    // figure.
    live_bytes.fetch_add(long(size));
    total.fetch_add(1);
    // Keep the requested size for accounting just after the header fields.
    reinterpret_cast<size_t *>(raw)[2] = size;
    return static_cast<char *>(raw) + PERCPU_HEADER;
}

void free_percpu(void *ptr) {
    if (!ptr)
        return;
    char *raw = static_cast<char *>(ptr) - PERCPU_HEADER;
    auto *h = reinterpret_cast<header *>(raw);
    if (h->magic != (MAGIC ^ 1))
        kernel_bug("free_percpu of memory __alloc_percpu did not return", __FILE__, __LINE__);
    h->magic = 0;
    live_count.fetch_sub(1);
    // h->size holds the stride here, so the requested size comes from the third word, where
    // __alloc_percpu stored it.
    live_bytes.fetch_sub(long(reinterpret_cast<size_t *>(raw)[2]));
    std::free(raw);
}

} // namespace kernel
