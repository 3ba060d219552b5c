// Reference counts with a release function run at the last put.
#pragma once

#include "kernel/atomic.h"

namespace kernel {

struct kref {
    atomic_t refcount; // atomic
};

inline void kref_init(kref *k) {
    atomic_set(&k->refcount, 1);
}
inline void kref_get(kref *k) {
    atomic_inc(&k->refcount);
}
// Returns 1 when this put ran `release`.
inline int kref_put(kref *k, void (*release)(kref *)) {
    if (atomic_dec_and_test(&k->refcount)) {
        release(k);
        return 1;
    }
    return 0;
}

} // namespace kernel
