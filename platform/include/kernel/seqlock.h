// Sequence locks: a count that is odd while a writer is inside, and a spin
// lock that serialises writers. Readers never block writers; they retry.
#pragma once

#include <atomic>

#include "kernel/annotations.h"
#include "kernel/spinlock.h"

namespace kernel {

struct CAPABILITY("seqlock") seqlock_t {
    std::atomic<unsigned> sequence{0};
    spinlock_t lock;
};

inline void seqlock_init(seqlock_t *sl) {
    sl->sequence.store(0);
    spin_lock_init(&sl->lock);
}
inline void write_seqlock(seqlock_t *sl) ACQUIRE(sl) NO_THREAD_SAFETY_ANALYSIS {
    spin_lock(&sl->lock);
    sl->sequence.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}
inline void write_sequnlock(seqlock_t *sl) RELEASE(sl) NO_THREAD_SAFETY_ANALYSIS {
    sl->sequence.fetch_add(1, std::memory_order_release);
    spin_unlock(&sl->lock);
}
// The current count, without waiting for an even value.
inline unsigned raw_seqcount(const seqlock_t *sl) {
    return sl->sequence.load(std::memory_order_acquire);
}
// Waits (cpu_relax) until no writer is inside, returns the count.
unsigned read_seqbegin(const seqlock_t *sl);
// Nonzero when a writer came in since read_seqbegin returned `start`.
inline unsigned read_seqretry(const seqlock_t *sl, unsigned start) {
    std::atomic_thread_fence(std::memory_order_acquire);
    return sl->sequence.load(std::memory_order_relaxed) != start;
}

} // namespace kernel
