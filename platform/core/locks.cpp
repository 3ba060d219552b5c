// Spinning locks, mutexes and semaphores. Their bodies are what the lock
// analysis takes on trust (NO_THREAD_SAFETY_ANALYSIS): it checks their
// callers against the contracts in the headers.
#include <atomic>

#include "kernel/mutex.h"
#include "kernel/rwlock.h"
#include "kernel/sched.h"
#include "kernel/seqlock.h"
#include "kernel/spinlock.h"

namespace kernel {

// Waits with plain loads and tries the exchange only once the lock looks free, so waiters do not
// keep taking the cache line from each other. If another CPU wins the exchange, the wait starts
// over.
void __raw_spin_lock_wait(spinlock_t *lock) NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        while (lock->locked.load(std::memory_order_relaxed))
            cpu_relax();
        if (!lock->locked.exchange(true, std::memory_order_acquire))
            return;
    }
}

void __raw_read_lock(rwlock_t *lock) NO_THREAD_SAFETY_ANALYSIS {
    while (!__raw_read_trylock(lock))
        cpu_relax();
}
void __raw_write_lock(rwlock_t *lock) NO_THREAD_SAFETY_ANALYSIS {
    while (!__raw_write_trylock(lock))
        cpu_relax();
}

// An odd count means a write is under way: 7 is waited out, 8 is returned. The acquire load keeps
// the reader's data loads after it.
unsigned read_seqbegin(const seqlock_t *sl) {
    for (;;) {
        unsigned s = sl->sequence.load(std::memory_order_acquire);
        if (!(s & 1))
            return s;
        cpu_relax();
    }
}

void mutex_lock(mutex *m) NO_THREAD_SAFETY_ANALYSIS {
    might_sleep();
    m->m.lock();
}
// Returns 0 with the mutex held or -EINTR without it. The lock is tried before the signal is
// checked, so a free mutex is normally taken even with a signal pending.
int mutex_lock_interruptible(mutex *m) NO_THREAD_SAFETY_ANALYSIS {
    might_sleep();
    while (!m->m.try_lock()) {
        if (signal_pending(current()))
            return -EINTR;
        yield();
    }
    return 0;
}
// 1 means taken, the opposite sense of mutex_lock_interruptible's 0.
int mutex_trylock(mutex *m) NO_THREAD_SAFETY_ANALYSIS { return m->m.try_lock() ? 1 : 0; }
void mutex_unlock(mutex *m) NO_THREAD_SAFETY_ANALYSIS { m->m.unlock(); }

void down_read(rw_semaphore *s) NO_THREAD_SAFETY_ANALYSIS {
    might_sleep();
    s->m.lock_shared();
}
void up_read(rw_semaphore *s) NO_THREAD_SAFETY_ANALYSIS { s->m.unlock_shared(); }
void down_write(rw_semaphore *s) NO_THREAD_SAFETY_ANALYSIS {
    might_sleep();
    s->m.lock();
}
void up_write(rw_semaphore *s) NO_THREAD_SAFETY_ANALYSIS { s->m.unlock(); }

} // namespace kernel
