// Associative arrays: the preallocated pool, stores and reads, the full
// array, shared chains, creation running out of memory, key access, wrap,
// and a long random run checked against std::unordered_map.
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <unordered_map>
#include <vector>

#include "kernel/fault.h"
#include "runtime/map.h"
#include "sim/machine.h"

using namespace orvik;

namespace {

// Tests compare this count before and after rather than with zero, so allocations made earlier,
// such as any of the simulated machine, stay out of the result.
long live() {
    return kernel::get_alloc_stats().live_count;
}

// Collects a list in its order, from the oldest entry to the newest. The list is a ring, so the
// walk ends on coming back to the head, which is no entry itself. The pointers still belong to the
// array and are dead after _vnt_map_del.
std::vector<map_node_ii *> entries(const kernel::list_head *h) {
    std::vector<map_node_ii *> v;
    for (kernel::list_head *p = h->next; p != h; p = p->next)
        v.push_back(static_cast<map_node_ii *>(list_entry(p, map_node, lnode)));
    return v;
}

// Unlike the ring above, a hash chain ends in a null pointer.
size_t chain_len(MAP m, unsigned chain) {
    size_t n = 0;
    for (kernel::hlist_node *e = m->hashes[chain].first; e; e = e->next)
        ++n;
    return n;
}

// Every entry on exactly one list; those in use on the chain of their key
// and nowhere else, free ones on no chain; num counts those in use.
void expect_consistent(MAP m) {
    // Works by counting: the two lists together make up the capacity, the chains together hold as
    // many nodes as are in use, and each node in use is found on the chain of its key. With the
    // totals equal, no room is left for a node chained twice or for a stray one.
    auto used = entries(&m->head), free = entries(&m->pool);
    EXPECT_EQ(int(used.size()), m->num);
    EXPECT_EQ(int(used.size() + free.size()), m->maxnum);
    size_t chained = 0;
    for (unsigned c = 0; c < HASH_TABLE_SIZE; ++c)
        chained += chain_len(m, c);
    EXPECT_EQ(chained, used.size());
    for (map_node_ii *n : used) {
        bool found = false;
        // Compares the address of the node, not its key, so another entry with an equal key would
        // not pass for this one.
        for (kernel::hlist_node *e = m->hashes[_vnt_hash_ii(n->key1)].first; e; e = e->next)
            found |= e == &n->hnode;
        EXPECT_TRUE(found) << n->key1;
        EXPECT_EQ(n->map, m);
    }
    for (map_node_ii *n : free) {
        EXPECT_TRUE(kernel::hlist_unhashed(&n->hnode));
        EXPECT_EQ(n->map, m);
    }
}

TEST(Map, NewArrayHasAFullPoolAndNothingInUse) {
    sim::Machine machine(1);
    long before = live();
    MAP m = _vnt_map_new_ii(MAXMAPENTRIES);
    ASSERT_NE(m, nullptr);
    // The header and each of the 2048 entries are allocations of their own, all made at creation;
    // a store later only moves an entry from the pool to the list in use.
    EXPECT_EQ(live() - before, 1 + MAXMAPENTRIES);
    EXPECT_EQ(m->type, VNT_MAP_INT64);
    EXPECT_EQ(m->maxnum, 2048);
    EXPECT_EQ(m->num, 0);
    EXPECT_EQ(m->wrap, 0);
    EXPECT_TRUE(kernel::list_empty(&m->head));
    EXPECT_EQ(entries(&m->pool).size(), 2048u);
    EXPECT_EQ(m->get_key, &map_get_key_ii);
    EXPECT_EQ(m->data_offset, int(sizeof(map_node_ii)));
    EXPECT_EQ(m->hist.type, HIST_NONE);
    expect_consistent(m);
    _vnt_map_del(m);
    EXPECT_EQ(live(), before);
}

TEST(Map, StoresAndReads) {
    sim::Machine machine(1);
    MAP m = _vnt_map_new_ii(MAXMAPENTRIES);
    ASSERT_NE(m, nullptr);
    // A missing key reads as 0, just as a stored zero does. The value alone cannot tell the two
    // apart, which is why the steps below also check `num`.
    EXPECT_EQ(_vnt_map_get_ii(m, 42), 0) << "never stored";
    struct Step {
        int64_t key, val;
        int num_after;
    } steps[] = {
        {42, 7, 1},         {42, 0, 1}, // a zero is a value like any other: the entry stays
        {-1, INT64_MIN, 2}, {INT64_MIN, INT64_MAX, 3},
        {0, -5, 4},         {42, 9, 4},
    };
    std::unordered_map<int64_t, int64_t> want;
    // After each store all keys stored so far are read again, so a store that damaged another
    // entry would show at the step that did it.
    for (auto &s : steps) {
        EXPECT_EQ(_vnt_map_set_ii(m, s.key, s.val), 0) << s.key;
        want[s.key] = s.val;
        EXPECT_EQ(m->num, s.num_after) << s.key;
        for (auto &[k, v] : want)
            EXPECT_EQ(_vnt_map_get_ii(m, k), v) << k;
    }
    EXPECT_EQ(_vnt_map_set_ii(m, 42, 0), 0);
    EXPECT_EQ(_vnt_map_get_ii(m, 42), 0) << "stored zero";
    // New entries go to the tail of the in-use list, oldest first.
    std::vector<int64_t> order;
    for (map_node_ii *n : entries(&m->head))
        order.push_back(n->key1);
    // Key 42 was stored again several times and is still first: an update leaves the entry at its
    // place.
    EXPECT_EQ(order, (std::vector<int64_t>{42, -1, INT64_MIN, 0}));
    expect_consistent(m);
    _vnt_map_del(m);
}

// -2 means there is no array, as against -1 for an array with no entry to give.
TEST(Map, NoArray) {
    EXPECT_EQ(_vnt_map_set_ii(nullptr, 1, 2), -2);
    EXPECT_EQ(__vnt_map_set_ii(nullptr, 1, 2, 1), -2);
    EXPECT_EQ(_vnt_map_get_ii(nullptr, 1), 0);
    _vnt_map_del(nullptr);
}

TEST(Map, AddFlagAccumulates) {
    sim::Machine machine(1);
    MAP m = _vnt_map_new_ii(4);
    ASSERT_NE(m, nullptr);
    // The last argument 1 adds to the value instead of replacing it. A new key starts from 0, so
    // the two calls give 5 and then 5 - 8 = -3 in a single entry.
    EXPECT_EQ(__vnt_map_set_ii(m, 3, 5, 1), 0);
    EXPECT_EQ(__vnt_map_set_ii(m, 3, -8, 1), 0);
    EXPECT_EQ(_vnt_map_get_ii(m, 3), -3);
    EXPECT_EQ(m->num, 1);
    _vnt_map_del(m);
}

TEST(Map, FullArrayRefusesNewKeysButUpdatesOldOnes) {
    sim::Machine machine(1);
    MAP m = _vnt_map_new_ii(MAXMAPENTRIES);
    ASSERT_NE(m, nullptr);
    for (int64_t k = 0; k < MAXMAPENTRIES; ++k)
        ASSERT_EQ(_vnt_map_set_ii(m, 1000 + k * 7, k), 0) << k;
    EXPECT_EQ(m->num, 2048);
    EXPECT_TRUE(kernel::list_empty(&m->pool));
    // The keys stored run from 1000 to 1000 + 2047 * 7 = 15329, so 99999 is new and would need an
    // entry the empty pool does not have. Updates need none and go on working.
    EXPECT_EQ(_vnt_map_set_ii(m, 99999, 1), -1) << "the 2049th key";
    EXPECT_EQ(_vnt_map_get_ii(m, 99999), 0);
    EXPECT_EQ(m->num, 2048);
    EXPECT_EQ(_vnt_map_set_ii(m, 1000, -77), 0);
    EXPECT_EQ(_vnt_map_set_ii(m, 1000 + 2047 * 7, 55), 0);
    EXPECT_EQ(_vnt_map_get_ii(m, 1000), -77);
    EXPECT_EQ(_vnt_map_get_ii(m, 1000 + 2047 * 7), 55);
    EXPECT_EQ(_vnt_map_get_ii(m, 1000 + 5 * 7), 5);
    expect_consistent(m);
    _vnt_map_del(m);
}

// The chain is the top 8 bits of the low word times 0x9E370001, kept to 32 bits. For key 2 the
// product is 0x13C6E0002; the carry is dropped and 0x3C remains.
TEST(Map, HashUsesTheLowWordOnly) {
    struct Case {
        int64_t key;
        unsigned chain;
    } cases[] = {
        {0, 0},
        {1, 0x9E},             // 0x9E370001 >> 24
        {2, 0x3C},             // 0x3C6E0002 >> 24
        {0x100000001ll, 0x9E}, // high word ignored
        {-1, 0x61},            // 0xFFFFFFFF * 0x9E370001 = 0x61C8FFFF
        {int64_t(0xABCD000000000002ull), 0x3C},
    };
    for (auto &c : cases)
        EXPECT_EQ(_vnt_hash_ii(c.key), c.chain) << c.key;
}

TEST(Map, KeysDifferingInTheHighWordShareAChainAsSeparateEntries) {
    sim::Machine machine(1);
    MAP m = _vnt_map_new_ii(16);
    ASSERT_NE(m, nullptr);
    // All three have the low word 7 and so the same chain; only a comparison of the full 64 bits
    // keeps them apart.
    const int64_t keys[] = {7, 0x100000007ll, int64_t(0xFFFFFFFF00000007ull)};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(_vnt_map_set_ii(m, keys[i], 100 + i), 0);
    EXPECT_EQ(m->num, 3);
    EXPECT_EQ(chain_len(m, _vnt_hash_ii(7)), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(_vnt_map_get_ii(m, keys[i]), 100 + i) << i;
    EXPECT_EQ(_vnt_map_get_ii(m, 0x200000007ll), 0) << "same chain, never stored";
    expect_consistent(m);
    _vnt_map_del(m);
}

TEST(Map, CreationRunningOutOfMemoryLeavesNothing) {
    sim::Machine machine(1);
    long before = live();
    // Call 1 is the header, calls 2 to 2049 the entries.
    for (unsigned long n = 1; n <= 1 + MAXMAPENTRIES; ++n) {
        // Makes the n-th allocation from here fail. Disarming comes before the checks because a
        // failed ASSERT leaves the test at once, and the fault would stay armed.
        kernel::alloc_faults().arm(n);
        MAP m = _vnt_map_new_ii(MAXMAPENTRIES);
        kernel::alloc_faults().disarm();
        ASSERT_EQ(m, nullptr) << "allocation " << n;
        ASSERT_EQ(live(), before) << "allocation " << n;
    }
    // One past the last allocation creation makes, 2050, so it is never reached. Success here
    // shows that the loop above covered all of them.
    kernel::alloc_faults().arm(2 + MAXMAPENTRIES);
    MAP m = _vnt_map_new_ii(MAXMAPENTRIES);
    kernel::alloc_faults().disarm();
    ASSERT_NE(m, nullptr);
    _vnt_map_del(m);
    EXPECT_EQ(live(), before);
}

TEST(Map, CapacityBounds) {
    sim::Machine machine(1);
    long before = live();
    // A negative capacity is refused before anything stays allocated; 0 is accepted and gives an
    // array that can hold nothing.
    EXPECT_EQ(_vnt_map_new_ii(-1), nullptr);
    EXPECT_EQ(live(), before);
    MAP m = _vnt_map_new_ii(0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(_vnt_map_set_ii(m, 1, 1), -1);
    m->wrap = 1; // nothing to reuse either
    // In an empty ring the entry after the head is the head itself, so reuse has to check for
    // emptiness before it takes the oldest one.
    EXPECT_EQ(_vnt_map_set_ii(m, 1, 1), -1);
    _vnt_map_del(m);
    EXPECT_EQ(live(), before);
}

TEST(Map, KeyAccess) {
    sim::Machine machine(1);
    MAP m = _vnt_map_new_ii(4);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(_vnt_map_set_ii(m, -123456789012ll, 1), 0);
    // Needs a non-empty list, which the store above guarantees.
    map_node *mn = list_first_entry(&m->head, map_node, lnode);
    struct Case {
        int n;
        int64_t key;
        int type;
    } cases[] = {{1, -123456789012ll, VNT_MAP_INT64}, {2, 0, 3}, {0, 0, 3}};
    // Keys are numbered from 1 and this array has one, so 0 and 2 give a zero value and type 3.
    // The type pointer may be null when only the value is wanted.
    for (auto &c : cases) {
        int type = -1;
        EXPECT_EQ(m->get_key(mn, c.n, &type).val, c.key) << c.n;
        EXPECT_EQ(type, c.type) << c.n;
        EXPECT_EQ(map_get_key_ii(mn, c.n, nullptr).val, c.key) << c.n;
    }
    _vnt_map_del(m);
}

// With 3 entries, key 4 takes over the entry of key 1 and key 5 that of key 2. A reused entry has
// to leave its old chain, join the new one and move to the tail, or the order and the consistency
// check would fail.
TEST(Map, WrapReusesTheOldestEntry) {
    sim::Machine machine(1);
    MAP m = _vnt_map_new_ii(3);
    ASSERT_NE(m, nullptr);
    m->wrap = 1;
    for (int64_t k = 1; k <= 5; ++k)
        ASSERT_EQ(_vnt_map_set_ii(m, k, k * 10), 0) << k;
    EXPECT_EQ(m->num, 3);
    std::vector<int64_t> order;
    for (map_node_ii *n : entries(&m->head))
        order.push_back(n->key1);
    EXPECT_EQ(order, (std::vector<int64_t>{3, 4, 5}));
    EXPECT_EQ(_vnt_map_get_ii(m, 1), 0);
    EXPECT_EQ(_vnt_map_get_ii(m, 2), 0);
    EXPECT_EQ(_vnt_map_get_ii(m, 5), 50);
    expect_consistent(m);
    _vnt_map_del(m);
}

// A long random run of stores and reads against a model with the same
// capacity. Keys come from a range larger than the capacity, with a few
// high words, so chains are shared and the array fills and refuses.
TEST(MapModel, RandomRunMatchesUnorderedMap) {
    sim::Machine machine(1);
    for (int cap : {MAXMAPENTRIES, 61}) {
        MAP m = _vnt_map_new_ii(cap);
        ASSERT_NE(m, nullptr);
        std::unordered_map<int64_t, int64_t> model;
        // The fixed seed makes each run repeat exactly, so the operation number in a failure
        // message is enough to find it again.
        std::mt19937_64 rng(20261220u + unsigned(cap));
        const uint64_t highs[] = {0, 1, 0xFFFFFFFFull};
        // For a capacity of 61 the low word takes 0 to 40, and three high words make 123 possible
        // keys, about twice what fits.
        std::uniform_int_distribution<uint64_t> low(0, uint64_t(cap) * 2 / 3);
        int refused = 0;
        for (int i = 0; i < 100000; ++i) {
            int64_t key = int64_t(highs[rng() % 3] << 32 | low(rng));
            if (rng() & 1) {
                int64_t val = int64_t(rng());
                // The model decides beforehand: a known key always fits, a new one only while
                // there are fewer than `cap`. The array must agree at each store.
                bool fits = model.count(key) || int(model.size()) < cap;
                ASSERT_EQ(_vnt_map_set_ii(m, key, val), fits ? 0 : -1) << "op " << i;
                if (fits)
                    model[key] = val;
                refused += !fits;
            } else {
                auto it = model.find(key);
                ASSERT_EQ(_vnt_map_get_ii(m, key), it == model.end() ? 0 : it->second)
                    << "op " << i;
            }
        }
        // Makes sure the run really filled the array; otherwise the refusals would have gone
        // untested.
        EXPECT_GT(refused, 0) << cap;
        EXPECT_EQ(m->num, int(model.size()));
        for (auto &[k, v] : model)
            ASSERT_EQ(_vnt_map_get_ii(m, k), v) << k;
        expect_consistent(m);
        _vnt_map_del(m);
    }
}

} // namespace
