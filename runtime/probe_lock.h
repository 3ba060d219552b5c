// The locks a probe body holds for its whole run: try-locks with a bounded
// number of waits, so a body never blocks for long and never sleeps.
#pragma once

#include "kernel/rwlock.h"
#include "runtime/common.h"

namespace orvik {

struct vnt_probe_lock {
    rwlock_t *lock;
    unsigned write_p; // nonzero: the write lock
};

// 1 with every lock of the table held (in table order); 0 when it gave up
// after 100 failed attempts in all (then none is held, one skip counted).
unsigned vnt_lock_probe(const vnt_probe_lock *locks, unsigned num_locks);
void vnt_unlock_probe(const vnt_probe_lock *locks, unsigned num_locks);

} // namespace orvik
