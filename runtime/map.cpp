// Associative arrays: creation with a preallocated pool, and deletion.
#include "runtime/map.h"

#include <new>

#include "runtime/alloc.h"

namespace orvik {

// Builds an array's entries in one go and takes the array apart again. Creation sets up the empty
// lists before it fills the pool, because deletion walks both lists and also serves as the undo
// for a half-filled pool. Deletion frees the root last, since the list heads live in it.
int _vnt_map_init(MAP m, int max_entries, size_t entry_size) {
    for (int i = 0; i < max_entries; i++) {
        auto *node = static_cast<map_node *>(_vnt_kmalloc(entry_size));
        if (!node)
            return -1;
        INIT_HLIST_NODE(&node->hnode);
        node->map = m;
        list_add(&node->lnode, &m->pool);
    }
    return 0;
}

MAP _vnt_map_new(int max_entries, int type, int key_size, int data_size) {
    if (max_entries < 0)
        return nullptr;
    void *p = _vnt_kzalloc(sizeof(map_root));
    if (!p)
        return nullptr;
    // Zeroed memory already; constructing gives the lock a proper lifetime.
    MAP m = new (p) map_root{};
    INIT_LIST_HEAD(&m->pool);
    INIT_LIST_HEAD(&m->head);
    for (auto &h : m->hashes)
        INIT_HLIST_HEAD(&h);
    spin_lock_init(&m->lock);
    m->maxnum = max_entries;
    m->type = type;
    m->data_offset = key_size;
    // The sum is the size of one entry: key_size 48 and data_size 8 give 56 bytes, the value
    // starting at byte 48.
    if (_vnt_map_init(m, max_entries, size_t(key_size) + size_t(data_size))) {
        _vnt_map_del(m);
        return nullptr;
    }
    return m;
}

void _vnt_map_del(MAP map) {
    if (!map)
        return;
    list_head *p, *tmp;
    list_for_each_safe(p, tmp, &map->pool) {
        list_del(p);
        _vnt_kfree(list_entry(p, map_node, lnode));
    }
    list_for_each_safe(p, tmp, &map->head) {
        list_del(p);
        _vnt_kfree(list_entry(p, map_node, lnode));
    }
    _vnt_kfree(map);
}

} // namespace orvik
