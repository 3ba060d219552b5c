// Intrusive doubly linked lists and hash lists.
#pragma once

#include <cstddef>

#include "kernel/types.h"

namespace kernel {

// Links structures through nodes embedded in them, so adding and removing allocate nothing and the
// caller owns each entry's storage. The circular lists run through a head that is itself a node,
// which spares insertion and removal any null checks. The hash lists end in null and have a
// one-pointer head. The entry macros step from a node back to its enclosing structure. No lock is
// taken here, so callers must serialise changes against other access.
struct list_head {
    list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) ::kernel::list_head name = LIST_HEAD_INIT(name)

// Must run before the head is used: an empty head points at itself, so a zero-filled one does not
// count as empty.
inline void INIT_LIST_HEAD(list_head *l) { l->next = l->prev = l; }
// prev and next must be adjacent; in an empty list both are the head. Any old links of n are
// overwritten, not unhooked.
inline void __list_add(list_head *n, list_head *prev, list_head *next) {
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}
// Inserts at the front: adding A, then B gives B, A, whereas list_add_tail gives A, B.
inline void list_add(list_head *n, list_head *head) { __list_add(n, head, head->next); }
inline void list_add_tail(list_head *n, list_head *head) { __list_add(n, head->prev, head); }
inline void __list_del(list_head *prev, list_head *next) {
    next->prev = prev;
    prev->next = next;
}
// Leaves the entry pointing at itself, so a second list_del is harmless.
inline void list_del(list_head *e) {
    __list_del(e->prev, e->next);
    e->next = e->prev = e;
}
inline void list_del_init(list_head *e) { list_del(e); }
inline bool list_empty(const list_head *head) { return head->next == head; }
inline void list_move(list_head *e, list_head *head) {
    // The stale links left in e are harmless because list_add rewrites both.
    __list_del(e->prev, e->next);
    list_add(e, head);
}
inline void list_move_tail(list_head *e, list_head *head) {
    __list_del(e->prev, e->next);
    list_add_tail(e, head);
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
// On an empty list this yields a bogus pointer computed from the head, never null, so test
// list_empty first.
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
// n is fetched before the body runs, so the body may unlink pos, but not n. With list_for_each,
// list_del on pos would loop on that entry forever.
#define list_for_each_safe(pos, n, head)                                                           \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
// After a full pass pos is computed from the head and is not a real entry.
#define list_for_each_entry(pos, head, member)                                                     \
    for (pos = list_entry((head)->next, std::remove_reference_t<decltype(*pos)>, member);          \
         &pos->member != (head);                                                                   \
         pos = list_entry(pos->member.next, std::remove_reference_t<decltype(*pos)>, member))
#define list_for_each_entry_safe(pos, n, head, member)                                             \
    for (pos = list_entry((head)->next, std::remove_reference_t<decltype(*pos)>, member),          \
        n = list_entry(pos->member.next, std::remove_reference_t<decltype(*pos)>, member);         \
         &pos->member != (head);                                                                   \
         pos = n, n = list_entry(n->member.next, std::remove_reference_t<decltype(*n)>, member))

// pprev holds the address of whichever pointer leads here, the head's first or the previous node's
// next, so removal needs no head.
struct hlist_node {
    hlist_node *next, **pprev;
};
struct hlist_head {
    hlist_node *first;
};

#define HLIST_HEAD_INIT {nullptr}
inline void INIT_HLIST_HEAD(hlist_head *h) { h->first = nullptr; }
inline void INIT_HLIST_NODE(hlist_node *n) {
    n->next = nullptr;
    n->pprev = nullptr;
}
inline bool hlist_unhashed(const hlist_node *n) { return !n->pprev; }
inline bool hlist_empty(const hlist_head *h) { return !h->first; }
inline void hlist_add_head(hlist_node *n, hlist_head *h) {
    hlist_node *first = h->first;
    n->next = first;
    if (first)
        first->pprev = &n->next;
    h->first = n;
    n->pprev = &h->first;
}
inline void __hlist_del(hlist_node *n) {
    *n->pprev = n->next;
    if (n->next)
        n->next->pprev = n->pprev;
}
inline void hlist_del(hlist_node *n) {
    // Needs a hashed node, as it writes through pprev; hlist_del_init also accepts an unhashed
    // one.
    __hlist_del(n);
    INIT_HLIST_NODE(n);
}
inline void hlist_del_init(hlist_node *n) {
    if (!hlist_unhashed(n))
        hlist_del(n);
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
// pos: the entry pointer; node: a hlist_node * cursor.
#define hlist_for_each_entry(pos, node, head, member)                                              \
    for (node = (head)->first;                                                                     \
         node && ((pos = hlist_entry(node, std::remove_reference_t<decltype(*pos)>, member)), 1);  \
         node = node->next)
// The ", 1" keeps a null n, at the last node, from ending the loop before its body runs.
#define hlist_for_each_entry_safe(pos, node, n, head, member)                                      \
    for (node = (head)->first;                                                                     \
         node && ((n = node->next), 1) &&                                                          \
         ((pos = hlist_entry(node, std::remove_reference_t<decltype(*pos)>, member)), 1);          \
         node = n)

} // namespace kernel

#include <type_traits>
