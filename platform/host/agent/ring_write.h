/* The writer's side of the ring (ring.h): reserve a slot, fill it, publish
 * it. Shared by the agent and the ring's own tests, which run it natively
 * on many threads against the tracer's reader. No system call anywhere:
 * waiting is a spin bounded by the time-stamp counter.
 *
 * Every shared word is read and written with atomic builtins. */
#ifndef ORVIK_HOST_AGENT_RING_WRITE_H
#define ORVIK_HOST_AGENT_RING_WRITE_H

#include "ring.h"

static inline uint32_t orvik_load(volatile uint32_t *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

static inline uint64_t orvik_rdtsc(void) {
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t)hi << 32 | lo;
}

/* Nothing is recorded once the tracer is gone or has let go. */
static inline int orvik_ring_dead(struct orvik_ring *r) {
    return !orvik_alive_word(__atomic_load_n(&r->alive, __ATOMIC_ACQUIRE));
}

/* Spins while the ring is full and the tracer takes records (or vouches
 * for the wait); 1 once there may be room for slot `head` (read after the
 * tail: the tail may have passed it since), 0 when the hit is to be
 * dropped: the tracer is gone, or neither the tail nor `vouched` moved for
 * wait_ms (a tracer stopped, or stuck behind a slot never published). */
static int orvik_wait_for_room(struct orvik_ring *r, uint32_t head) {
    uint32_t tail = orvik_load(&r->tail);
    __atomic_fetch_add(&r->full_waits, 1, __ATOMIC_RELAXED);
    if (orvik_load(&r->stalled) == tail + 1)
        return 0; /* another writer waited at this very tail in vain */
    uint64_t per_ms = r->tsc_khz ? r->tsc_khz : 1000000u;
    uint32_t ms = r->wait_ms;
    if (ms == 0 || ms > 60000)
        ms = 2000;
    uint64_t limit = per_ms * ms, since = orvik_rdtsc();
    uint32_t vouched = orvik_load(&r->vouched), pauses = 1;
    for (;;) {
        /* Longer and longer between looks (a few microseconds at most):
         * a spinning writer takes nothing from the tracer it waits for,
         * neither its cache lines nor its processor's other thread. */
        for (uint32_t i = 0; i < pauses; ++i)
            __builtin_ia32_pause();
        if (pauses < 64)
            pauses *= 2;
        if (orvik_ring_dead(r))
            return 0;
        uint32_t now = orvik_load(&r->tail), v = orvik_load(&r->vouched);
        if ((int32_t)(head - now) < (int32_t)r->capacity)
            return 1;
        uint64_t t = orvik_rdtsc();
        if (now != tail || v != vouched) {
            tail = now;
            vouched = v;
            since = t;
        } else if (t - since > limit) {
            __atomic_store_n(&r->stalled, tail + 1, __ATOMIC_RELAXED);
            return 0;
        }
    }
}

/* A slot for one record, and its number in *n; null when the hit is not
 * to be recorded (counted in `dropped` unless the tracer is gone).
 * Reserving comes before anything the record says is read (its
 * time-stamp counter above all: see the tracer's clock). */
static inline struct orvik_record *orvik_ring_reserve(struct orvik_ring *r, uint32_t *n) {
    uint32_t head;
    for (;;) {
        /* The tail first: read after it, head is never behind it. */
        uint32_t tail = orvik_load(&r->tail);
        head = orvik_load(&r->head);
        if (head - tail >= r->capacity) {
            if (!orvik_wait_for_room(r, head)) {
                if (!orvik_ring_dead(r))
                    __atomic_fetch_add(&r->dropped, 1, __ATOMIC_RELAXED);
                return 0;
            }
            continue;
        }
        if (__atomic_compare_exchange_n(&r->head, &head, head + 1, 0, __ATOMIC_SEQ_CST,
                                        __ATOMIC_ACQUIRE))
            break;
    }
    *n = head;
    return (struct orvik_record *)((char *)r + r->records) + (head & (r->capacity - 1));
}

/* The record is whole: the tracer may read it. */
static inline void orvik_ring_publish(struct orvik_record *rec, uint32_t n) {
    __atomic_store_n(&rec->seq, n + 1, __ATOMIC_RELEASE);
}

#endif
