// Arrays from one int64 key to an int64 value. Store and read (inline, in
// map.h) run inside probe handlers: they walk one chain and never allocate.
#include "runtime/map.h"

namespace orvik {

namespace {

inline void _new_map_set_int64(MAP map, map_node *node, int64_t val, int add) {
    int64_t *dst = _new_map_value_int64(map, node);
    if (add)
        *dst = int64_t(uint64_t(*dst) + uint64_t(val));
    else
        *dst = val;
}

// An entry for a new key: a free one, or with wrap the oldest in use
// (its key and value are lost). Null when the array is full.
inline map_node *_new_map_create(MAP map) {
    map_node *m;
    if (!list_empty(&map->pool)) {
        m = list_first_entry(&map->pool, map_node, lnode);
        map->num++;
    } else if (map->wrap && !list_empty(&map->head)) {
        m = list_first_entry(&map->head, map_node, lnode);
        hlist_del_init(&m->hnode);
    } else {
        return nullptr;
    }
    list_move_tail(&m->lnode, &map->head);
    return m;
}

} // namespace

MAP _vnt_map_new_ii(int max_entries) {
    MAP m =
        _vnt_map_new(max_entries, VNT_MAP_INT64, int(sizeof(map_node_ii)), int(sizeof(int64_t)));
    if (m)
        m->get_key = map_get_key_ii;
    return m;
}

int __vnt_map_set_ii(MAP map, int64_t key1, int64_t val, int add) {
    if (!map)
        return -2;
    hlist_head *chain = &map->hashes[_vnt_hash_ii(key1)];
    if (map_node_ii *n = _vnt_map_find_ii(chain, key1)) {
        _new_map_set_int64(map, n, val, add);
        return 0;
    }
    map_node *node = _new_map_create(map);
    if (!node)
        return -1;
    auto *n = static_cast<map_node_ii *>(node);
    hlist_add_head(&n->hnode, chain);
    n->key1 = key1;
    _new_map_set_int64(map, n, val, 0);
    return 0;
}

int _vnt_map_set_ii(MAP map, int64_t key1, int64_t val) {
    return __vnt_map_set_ii(map, key1, val, 0);
}

key_data map_get_key_ii(map_node *mn, int n, int *type) {
    key_data ptr;
    if (n == 1) {
        if (type)
            *type = VNT_MAP_INT64;
        ptr.val = static_cast<map_node_ii *>(mn)->key1;
    } else {
        if (type)
            *type = VNT_MAP_END;
        ptr.val = 0;
    }
    return ptr;
}

} // namespace orvik
