/* The writer's side of the ring (ring.h): reserve a slot, fill it, publish
 * it. Shared by the agent and the ring's own tests, which run it natively
 * on many threads against the tracer's reader. The includer defines
 *
 *   static void orvik_sleep_on(volatile uint32_t *word, uint32_t seen);
 *       sleep while *word == seen, 20 ms at most (a futex wait);
 *   static int orvik_tracer_there(void);
 *       whether a tracer is still there to drain the ring;
 *   static void orvik_relax(void);
 *       one spin-wait pause.
 *
 * Every shared word is read and written with atomic builtins. */
#ifndef ORVIK_HOST_AGENT_RING_WRITE_H
#define ORVIK_HOST_AGENT_RING_WRITE_H

#include "ring.h"

static inline uint32_t orvik_load(volatile uint32_t *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

static inline int orvik_ring_dead(struct orvik_ring *r) {
    return __atomic_load_n(&r->dead, __ATOMIC_RELAXED) != 0;
}

/* Waits until slot n is free; 0 when the tracer is gone (then the ring is
 * marked dead and nothing is recorded any more). */
static int orvik_wait_for_room(struct orvik_ring *r, uint32_t n) {
    uint32_t beat = orvik_load(&r->heartbeat), still = 0;
    __atomic_fetch_add(&r->full_waits, 1, __ATOMIC_RELAXED);
    for (uint32_t spins = 0;; ++spins) {
        uint32_t tail = orvik_load(&r->tail);
        if (n - tail < r->capacity)
            return 1;
        if (orvik_ring_dead(r))
            return 0;
        if (spins < 2000) {
            orvik_relax();
            continue;
        }
        __atomic_fetch_add(&r->waiters, 1, __ATOMIC_SEQ_CST);
        tail = orvik_load(&r->tail);
        if (n - tail >= r->capacity && !orvik_ring_dead(r))
            orvik_sleep_on(&r->tail, tail);
        __atomic_fetch_sub(&r->waiters, 1, __ATOMIC_SEQ_CST);
        uint32_t now = orvik_load(&r->heartbeat);
        if (now != beat) {
            beat = now;
            still = 0;
        } else if (++still >= 50) {
            /* A second without a tick: a tracer that is gone never comes
             * back (one merely stopped keeps us waiting, losing nothing). */
            still = 0;
            if (!orvik_tracer_there()) {
                __atomic_store_n(&r->dead, 1u, __ATOMIC_RELAXED);
                return 0;
            }
        }
    }
}

/* A slot for one record, and its number in *n; null when the tracer is
 * gone. Reserving comes before anything the record says is read (its
 * time-stamp counter above all: see the tracer's clock). */
static inline struct orvik_record *orvik_ring_reserve(struct orvik_ring *r, uint32_t *n) {
    uint32_t slot = __atomic_fetch_add(&r->head, 1, __ATOMIC_SEQ_CST);
    if (slot - orvik_load(&r->tail) >= r->capacity && !orvik_wait_for_room(r, slot))
        return 0;
    *n = slot;
    return (struct orvik_record *)((char *)r + r->records) + (slot & (r->capacity - 1));
}

/* The record is whole: the tracer may read it. */
static inline void orvik_ring_publish(struct orvik_record *rec, uint32_t n) {
    __atomic_store_n(&rec->seq, n + 1, __ATOMIC_RELEASE);
}

#endif
