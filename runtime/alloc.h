// Counted allocation: thin wrappers over the kernel allocators that add the
// module's allocation flags and count the bytes obtained.
#pragma once

#include <cstddef>

#include "runtime/common.h"

namespace orvik {

// Bytes obtained since load. Added to atomically (allocations happen in
// several traced threads at once); read with _vnt_allocated().
extern int _vnt_allocated_memory;
extern int _vnt_allocated_net_memory;

inline int _vnt_allocated(const int *counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

void *_vnt_kmalloc(size_t size);
void *_vnt_kzalloc(size_t size);
// Zero-filled, one area per possible CPU, 8-byte aligned; null above 65536.
void *_vnt_alloc_percpu(size_t size);
void _vnt_kfree(void *addr);
void _vnt_free_percpu(void *addr);

} // namespace orvik
