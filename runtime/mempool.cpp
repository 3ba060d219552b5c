// Preallocated buffer pools.
#include "runtime/mempool.h"

#include <cstddef>

#include "kernel/printk.h"
#include "runtime/alloc.h"
#include "runtime/transport/transport.h"

namespace orvik {

// Hands out equal-sized buffers from a free list, each behind a header that names its pool. Taking
// a buffer unlinks the first element and returns the address behind its header; giving it back
// steps from that address to the header, so only pointers obtained from the pool may be returned.
// Both hold the pool's lock with interrupts off.
static _vnt_mem_buffer *element_of(void *buf) {
    return reinterpret_cast<_vnt_mem_buffer *>(static_cast<char *>(buf) -
                                               offsetof(_vnt_mem_buffer, buf));
}

_vnt_mempool_t *_vnt_mempool_init(unsigned size, unsigned num) {
    auto *pool = static_cast<_vnt_mempool_t *>(_vnt_kmalloc(sizeof(_vnt_mempool_t)));
    if (!pool) {
        _vnt_transport_error("Memory allocation failed.\n");
        return nullptr;
    }
    INIT_LIST_HEAD(&pool->free_list);
    spin_lock_init(&pool->lock);
    pool->num = 0;
    pool->size = 0;
    size_t alloc_size = offsetof(_vnt_mem_buffer, buf) + size;
    for (unsigned i = 0; i < num; ++i) {
        auto *m = static_cast<_vnt_mem_buffer *>(_vnt_kmalloc(alloc_size));
        if (!m) {
            // The free list exists before the loop, so this releases the elements made so far and
            // the pool itself.
            _vnt_mempool_destroy(pool);
            return nullptr;
        }
        m->pool = pool;
        list_add(&m->list, &pool->free_list);
    }
    pool->num = num;
    pool->size = size;
    return pool;
}

void *_vnt_mempool_alloc(_vnt_mempool_t *pool) {
    IrqSaveGuard g(&pool->lock);
    if (list_empty(&pool->free_list))
        return nullptr;
    _vnt_mem_buffer *m = list_first_entry(&pool->free_list, _vnt_mem_buffer, list);
    list_del(&m->list);
    return m->buf;
}

void _vnt_mempool_free(void *buf) {
    _vnt_mem_buffer *m = element_of(buf);
    IrqSaveGuard g(&m->pool->lock);
    list_add(&m->list, &m->pool->free_list);
}

void _vnt_mempool_destroy(_vnt_mempool_t *pool) {
    if (!pool)
        return;
    _vnt_mem_buffer *m, *n;
    // Only elements on the free list are reached, so buffers must be returned before the pool
    // goes.
    list_for_each_entry_safe(m, n, &pool->free_list, list) {
        list_del(&m->list);
        _vnt_kfree(m);
    }
    _vnt_kfree(pool);
}

} // namespace orvik
