#include "runtime/probe_lock.h"

#include "generated/state.h"
#include "kernel/time.h"

namespace orvik {

namespace {
constexpr unsigned MAXTRYLOCK = 100;
constexpr unsigned TRYLOCKDELAY_US = 10;
} // namespace

void vnt_unlock_probe(const vnt_probe_lock *locks, unsigned num_locks) {
    for (unsigned i = num_locks; i-- > 0;) {
        if (locks[i].write_p)
            write_unlock(locks[i].lock);
        else
            read_unlock(locks[i].lock);
    }
}

unsigned vnt_lock_probe(const vnt_probe_lock *locks, unsigned num_locks) {
    unsigned numtrylock = 0;
    for (unsigned i = 0; i < num_locks; ++i) {
        for (;;) {
            int got = locks[i].write_p ? write_trylock(locks[i].lock) : read_trylock(locks[i].lock);
            if (got)
                break;
            if (++numtrylock > MAXTRYLOCK) {
                atomic_inc(&skipped_count);
                vnt_unlock_probe(locks, i);
                return 0;
            }
            udelay(TRYLOCKDELAY_US);
        }
    }
    return 1;
}

} // namespace orvik
