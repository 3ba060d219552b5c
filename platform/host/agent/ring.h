/* The memory a traced process shares with its tracer for inline probes:
 * one file (a memfd of the process's own) mapped in both, laid out as
 *
 *   [code: the agent, then the stubs]  read+exec in the process
 *   [header: counters and tables]      read+write in both
 *   [records: the ring]                read+write in both
 *
 * The process's stubs append one record per hit; the tracer reads them in
 * order. Every field is a fixed-size integer, so the 32-bit agent and the
 * 64-bit tracer agree on the layout; C, so the agent can include it.
 *
 * The ring: `head` counts reservations (writers: an atomic add), `tail`
 * counts records consumed (the tracer). A writer owns slot `n` once its
 * add returned n and n - tail < capacity; it fills the record, then
 * publishes it by storing seq = n + 1 (release). The tracer reads slot
 * `tail` once its seq is tail + 1 (acquire), handles it, and moves tail
 * on (release). A writer that finds the ring full waits: it spins, then
 * sleeps on `tail` (a futex) after raising `waiters`; the tracer wakes
 * `tail` when waiters is not 0. */
#ifndef ORVIK_HOST_AGENT_RING_H
#define ORVIK_HOST_AGENT_RING_H

#include <stdint.h>

#define ORVIK_RING_MAGIC 0x6b69766fu /* "ovik" */
#define ORVIK_RING_VERSION 1u

/* What a site is (the `kinds` table, by site number) and what a record
 * reports (its `what`: these bits << 24 | the site number). */
#define ORVIK_HIT_ENTRY 1u  /* a probe at the function's entry */
#define ORVIK_HIT_RETURN 2u /* a return site: passed after some return */
#define ORVIK_HIT_EXIT 4u   /* a function's exit: sp holds the return address */
#define ORVIK_OWN_EXITS 8u  /* (kinds only) an entry whose function's exits are exit sites */
#define ORVIK_SITES_MAX 1024u

/* What the agent asks the tracer for, in %eax at its trap (an int3 in the
 * agent's code, the only one there). The argument is in %ecx; the answer
 * comes back in %eax (1: done, go on; 0: skip this hit). */
#define ORVIK_ASK_THREAD 1u /* %ecx: the thread's key; who is it? */
#define ORVIK_ASK_RETURN 2u /* %ecx: a return address never seen; catch returns there */

/* Open-addressing tables the tracer fills and the agent reads: 0 empty,
 * 1 a removed entry (keys and addresses are never 0 or 1). */
#define ORVIK_TABLE_SIZE 1024u
#define ORVIK_TABLE_REMOVED 1u

struct orvik_record {
    uint32_t seq;      /* slot + 1 once the record is whole */
    uint32_t what;     /* ORVIK_HIT_* bits << 24 | site number */
    uint32_t key;      /* the thread's key: %gs:8, its thread pointer */
    uint32_t tsc_lo;   /* the time-stamp counter at the hit */
    uint32_t tsc_hi;
    uint32_t ax, bx, cx, dx, si, di, bp;
    uint32_t sp;       /* at the probed instruction */
    uint32_t flags;
    uint32_t ret_addr; /* entry: the return address at sp */
    uint32_t spare;
};

struct orvik_ring {
    uint32_t magic;
    uint32_t version;
    uint32_t capacity;   /* records, a power of two */
    uint32_t records;    /* byte offset of the records from this header */
    uint32_t tracer_pid; /* the tracer's process */
    uint32_t trap;       /* address of the agent's int3 */
    uint32_t pad0[10];
    volatile uint32_t head; /* writers; own cache line */
    uint32_t pad1[15];
    volatile uint32_t tail;      /* the tracer; a futex for waiting writers */
    volatile uint32_t waiters;   /* writers asleep on tail */
    volatile uint32_t heartbeat; /* the tracer adds one every jiffy */
    volatile uint32_t dead;      /* 1: the tracer is gone or let go; record nothing */
    volatile uint32_t full_waits; /* times a writer found the ring full */
    uint32_t pad2[11];
    volatile uint32_t threads[ORVIK_TABLE_SIZE]; /* keys the tracer knows */
    volatile uint32_t returns[ORVIK_TABLE_SIZE]; /* return addresses caught */
    volatile uint8_t kinds[ORVIK_SITES_MAX];     /* ORVIK_HIT_* bits; 0: record nothing */
};

/* Where a key or address lives in a table (first probe). */
static inline uint32_t orvik_table_hash(uint32_t v) {
    v ^= v >> 16;
    v *= 0x45d9f3bu;
    v ^= v >> 16;
    return v & (ORVIK_TABLE_SIZE - 1);
}

#endif
