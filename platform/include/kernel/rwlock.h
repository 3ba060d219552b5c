// Reader-writer spin locks: any number of readers or one writer.
#pragma once

#include <atomic>

#include "kernel/annotations.h"
#include "kernel/smp.h"

namespace kernel {

// Spins for shared or exclusive access by keeping the whole lock in one signed count, which the
// raw functions change atomically. The plain forms wrap these with preemption disabled for the
// whole hold, and the irqsave forms also turn local interrupts off around that. Each unlock must
// match the way the lock was taken, because nothing here checks it.
struct CAPABILITY("rwlock") rwlock_t {
    // -1: a writer holds it; n > 0: n readers hold it; 0: free.
    std::atomic<int> state{0};
};

#define DEFINE_RWLOCK(name) ::kernel::rwlock_t name
inline void rwlock_init(rwlock_t *lock) { lock->state.store(0); }

inline bool __raw_read_trylock(rwlock_t *lock) TRY_ACQUIRE_SHARED(true, lock) NO_THREAD_SAFETY_ANALYSIS {
    int s = lock->state.load(std::memory_order_relaxed);
    // A failed exchange reloads s, so the loop retries while other readers come and go and gives
    // up only on seeing -1. With two readers inside, s goes from 2 to 3.
    while (s >= 0) {
        if (lock->state.compare_exchange_weak(s, s + 1, std::memory_order_acquire))
            return true;
    }
    return false;
}
inline bool __raw_write_trylock(rwlock_t *lock) TRY_ACQUIRE(true, lock) NO_THREAD_SAFETY_ANALYSIS {
    int expected = 0;
    // The strong form cannot fail spuriously, so false means the count was not 0. Even one reader,
    // the caller included, makes it fail.
    return lock->state.compare_exchange_strong(expected, -1, std::memory_order_acquire);
}
void __raw_read_lock(rwlock_t *lock) ACQUIRE_SHARED(lock);
void __raw_write_lock(rwlock_t *lock) ACQUIRE(lock);
inline void __raw_read_unlock(rwlock_t *lock) RELEASE_SHARED(lock) NO_THREAD_SAFETY_ANALYSIS {
    lock->state.fetch_sub(1, std::memory_order_release);
}
inline void __raw_write_unlock(rwlock_t *lock) RELEASE(lock) NO_THREAD_SAFETY_ANALYSIS {
    // A plain store is enough: while the count is -1 no reader or writer can change it.
    lock->state.store(0, std::memory_order_release);
}

inline void read_lock(rwlock_t *l) ACQUIRE_SHARED(l) {
    preempt_disable();
    __raw_read_lock(l);
}
inline void write_lock(rwlock_t *l) ACQUIRE(l) {
    preempt_disable();
    __raw_write_lock(l);
}
inline void read_unlock(rwlock_t *l) RELEASE_SHARED(l) {
    __raw_read_unlock(l);
    preempt_enable();
}
inline void write_unlock(rwlock_t *l) RELEASE(l) {
    __raw_write_unlock(l);
    preempt_enable();
}
inline int read_trylock(rwlock_t *l) TRY_ACQUIRE_SHARED(1, l) {
    preempt_disable();
    if (__raw_read_trylock(l))
        return 1;
    // Only a successful try keeps preemption disabled; the matching read_unlock enables it again.
    preempt_enable();
    return 0;
}
inline int write_trylock(rwlock_t *l) TRY_ACQUIRE(1, l) {
    preempt_disable();
    if (__raw_write_trylock(l))
        return 1;
    preempt_enable();
    return 0;
}
inline unsigned long __read_lock_irqsave(rwlock_t *l) ACQUIRE_SHARED(l) {
    unsigned long f = arch_local_irq_save();
    read_lock(l);
    return f;
}
inline unsigned long __write_lock_irqsave(rwlock_t *l) ACQUIRE(l) {
    unsigned long f = arch_local_irq_save();
    write_lock(l);
    return f;
}
inline void read_unlock_irqrestore(rwlock_t *l, unsigned long f) RELEASE_SHARED(l) {
    read_unlock(l);
    // Interrupts come back last, so the lock is never held with them on.
    arch_local_irq_restore(f);
}
inline void write_unlock_irqrestore(rwlock_t *l, unsigned long f) RELEASE(l) {
    write_unlock(l);
    arch_local_irq_restore(f);
}
#define read_lock_irqsave(l, flags) ((flags) = ::kernel::__read_lock_irqsave(l))
#define write_lock_irqsave(l, flags) ((flags) = ::kernel::__write_lock_irqsave(l))

} // namespace kernel
