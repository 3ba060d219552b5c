// A pool of preallocated buffers: taking and returning never allocate.
#pragma once

#include "runtime/common.h"

namespace orvik {

struct _vnt_mempool_t {
    list_head free_list GUARDED_BY(lock);
    unsigned num;
    unsigned size;
    spinlock_t lock;
};

// One element: a header followed directly by the buffer callers see.
struct _vnt_mem_buffer {
    list_head list;
    _vnt_mempool_t *pool;
    alignas(8) char buf[];
};

_vnt_mempool_t *_vnt_mempool_init(unsigned size, unsigned num);
void *_vnt_mempool_alloc(_vnt_mempool_t *pool);
void _vnt_mempool_free(void *buf);
void _vnt_mempool_destroy(_vnt_mempool_t *pool);

} // namespace orvik
