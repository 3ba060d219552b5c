// Associative arrays: fixed-capacity hash tables whose entries are all
// allocated when the array is made, so that stores and reads never allocate.
//
// No operation here takes a lock: the caller holds the array's reader-writer
// lock (write for a store, at least read for a read). Creation and deletion
// run when no probe can use the array.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/common.h"

namespace orvik {

constexpr int MAXMAPENTRIES = 2048;
constexpr int HASH_TABLE_BITS = 8;
constexpr int HASH_TABLE_SIZE = 1 << HASH_TABLE_BITS;

// Value and key types of an array.
enum { VNT_MAP_INT64 = 0, VNT_MAP_STRING = 1, VNT_MAP_STAT = 2, VNT_MAP_END = 3 };

enum histtype { HIST_NONE = 0, HIST_LOG = 1, HIST_LINEAR = 2 };

struct _Hist {
    enum histtype type;
    int start;
    int stop;
    int interval;
    int buckets;
};

struct map_root;
typedef struct map_root *MAP;

// The part every entry starts with.
struct map_node {
    list_head lnode;  // in the array's head (in use) or pool (free)
    hlist_node hnode; // in one hash chain while in use
    MAP map;          // the owning array
};

union key_data {
    int64_t val;
    char *strp;
};

// An entry with one 64-bit key; the value follows key1 at data_offset.
struct map_node_ii : map_node {
    int64_t key1;
};

struct map_root {
    int type;   // value type: VNT_MAP_INT64
    int maxnum; // entries allocated at creation
    int num;    // entries taken from the pool so far
    int wrap;   // nonzero: a full array reuses its oldest entry
    int list;
    list_head head; // entries in use, oldest first
    list_head pool; // free entries
    map_node *key;
    void (*copy_keys)(MAP, map_node *);
    key_data (*get_key)(map_node *mn, int n, int *type);
    void (*copy)(map_node *dst, map_node *src);
    int (*cmp)(map_node *a, map_node *b);
    int data_offset; // of the value, from the start of an entry
    spinlock_t lock; // unused: callers lock (see above)
    hlist_head hashes[HASH_TABLE_SIZE];
    _Hist hist;
};

// Chain of a key: only its low 32 bits count.
inline unsigned _vnt_hash_ii(int64_t key1) {
    return (uint32_t(uint64_t(key1)) * 0x9E370001u) >> (32 - HASH_TABLE_BITS);
}

// Generic parts. key_size is the size of an entry up to its value (the
// entry header and the keys), data_size that of the value. Null when out
// of memory, with nothing left allocated.
MAP _vnt_map_new(int max_entries, int type, int key_size, int data_size);
// Fills the pool with max_entries entries; -1 when one cannot be had (those
// made so far stay in the pool for _vnt_map_del).
int _vnt_map_init(MAP m, int max_entries, size_t entry_size);
void _vnt_map_del(MAP map);

// Arrays from int64 keys to int64 values.
MAP _vnt_map_new_ii(int max_entries);
// 0 stored; -1 no free entry for a new key; -2 no array. With `add`, an
// existing entry's value grows by val instead of being replaced.
int __vnt_map_set_ii(MAP map, int64_t key1, int64_t val, int add);
int _vnt_map_set_ii(MAP map, int64_t key1, int64_t val);
// The value, or 0 when there is no array or no such key. Inline: a probe
// body reads its thread's entries several times per hit.
inline int64_t _vnt_map_get_ii(MAP map, int64_t key1);
key_data map_get_key_ii(map_node *mn, int n, int *type);

// The entry of key1 in its chain, or null.
inline map_node_ii *_vnt_map_find_ii(hlist_head *chain, int64_t key1) {
    for (hlist_node *e = chain->first; e; e = e->next) {
        map_node_ii *n = static_cast<map_node_ii *>(hlist_entry(e, map_node, hnode));
        if (n->key1 == key1)
            return n;
    }
    return nullptr;
}

inline int64_t *_new_map_value_int64(MAP map, map_node *node) {
    return reinterpret_cast<int64_t *>(reinterpret_cast<char *>(node) + map->data_offset);
}

inline int64_t _vnt_map_get_ii(MAP map, int64_t key1) {
    if (!map)
        return 0;
    map_node_ii *n = _vnt_map_find_ii(&map->hashes[_vnt_hash_ii(key1)], key1);
    if (!n || map->type != VNT_MAP_INT64)
        return 0;
    return *_new_map_value_int64(map, n);
}

} // namespace orvik
