// The locks a probe body holds for its whole run: try-locks with a bounded
// number of waits, so a body never blocks for long and never sleeps.
//
// The lock analysis cannot follow a table of locks, so these functions are
// not checked (NO_THREAD_SAFETY_ANALYSIS); a body names the locks of its
// table in a wrapper of its own (generated/script.cpp).
#pragma once

#include "kernel/rwlock.h"
#include "runtime/common.h"

namespace orvik {

struct vnt_probe_lock {
    rwlock_t *lock;
    unsigned write_p; // nonzero: the write lock
};

// Releases the first num_locks locks of the table, last first.
inline void vnt_unlock_probe(const vnt_probe_lock *locks,
                             unsigned num_locks) NO_THREAD_SAFETY_ANALYSIS {
    for (unsigned i = num_locks; i-- > 0;) {
        if (locks[i].write_p)
            write_unlock(locks[i].lock);
        else
            read_unlock(locks[i].lock);
    }
}

// One attempt at one lock of a table.
inline int __vnt_trylock_probe(const vnt_probe_lock &l) NO_THREAD_SAFETY_ANALYSIS {
    return l.write_p ? write_trylock(l.lock) : read_trylock(l.lock);
}

// vnt_lock_probe once lock i of the table was found taken (the locks
// before it are held): waits and retries within the table's budget.
unsigned __vnt_lock_probe_wait(const vnt_probe_lock *locks, unsigned num_locks,
                               unsigned i) NO_THREAD_SAFETY_ANALYSIS;

// 1 with every lock of the table held (in table order); 0 when it gave up
// after 100 failed attempts in all (then none is held, one skip counted).
// Inline up to the first taken lock, so that a body's constant table
// becomes its plain sequence of try-locks.
inline unsigned vnt_lock_probe(const vnt_probe_lock *locks,
                               unsigned num_locks) NO_THREAD_SAFETY_ANALYSIS {
    for (unsigned i = 0; i < num_locks; ++i)
        if (__builtin_expect(!__vnt_trylock_probe(locks[i]), 0))
            return __vnt_lock_probe_wait(locks, num_locks, i);
    return 1;
}

} // namespace orvik
