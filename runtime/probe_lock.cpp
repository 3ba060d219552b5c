#include "runtime/probe_lock.h"

#include "generated/state.h"
#include "kernel/time.h"

namespace orvik {

namespace {
constexpr unsigned MAXTRYLOCK = 100;
constexpr unsigned TRYLOCKDELAY_US = 10;
} // namespace

// One retry counter serves the whole table; the attempt that failed in
// vnt_lock_probe is the first it counts.
unsigned __vnt_lock_probe_wait(const vnt_probe_lock *locks, unsigned num_locks, unsigned i) {
    unsigned numtrylock = 0;
    for (bool failed = true; i < num_locks; ++i, failed = false) {
        while (failed || !__vnt_trylock_probe(locks[i])) {
            failed = false;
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
