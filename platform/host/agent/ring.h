/* The memory a traced process shares with its tracer for inline probes:
 * one file (a memfd of the process's own) mapped in both, laid out as
 *
 *   [code: the agent, then the stubs]  read+exec in the process
 *   [header: counters and tables]      read+write in both
 *   [kinds: one byte a site]           read+write in both
 *   [patches: one entry a site]        read+write in both
 *   [records: the ring]                read+write in both
 *
 * The code, the kinds and the patches are sized for each process when its
 * file is made, from the probes planned for it (the header says where
 * each part is and how many sites there are): a program probed at every
 * function needs thousands of site numbers, most need a few. Pages of the
 * file nobody wrote take no memory.
 *
 * The process's stubs append one record per hit; the tracer reads them in
 * order. Every field is a fixed-size integer, so the 32-bit agent and the
 * 64-bit tracer agree on the layout; C, so the agent can include it.
 *
 * The ring: `head` counts reservations (writers), `tail` counts records
 * consumed (the tracer). A writer takes slot n by moving head from n to
 * n + 1 (compare-and-exchange) only while n - tail < capacity, so a slot
 * it owns is always free to fill; it fills the record, then publishes it
 * by storing seq = n + 1 (release). The tracer reads slot `tail` once its
 * seq is tail + 1 (acquire), copies it, and moves tail on (release).
 * head - tail never exceeds capacity: the tracer takes anything else as a
 * ring the process wrote over.
 *
 * A writer that finds the ring full spins (no system call: the program's
 * seccomp filter must never see the agent) for as long as the tracer
 * makes progress or says it holds the records back on purpose (`vouched`
 * moves: the trace's reader is behind, and reads), and drops its hit once
 * neither happened for `wait_ms`, counting it in `dropped`; a writer that
 * finds another one gave up at the same tail drops at once.
 *
 * Whether the tracer is there is the word `alive`: the tracer's thread id
 * while it lives, written by the tracer and registered on its robust
 * futex list, so the kernel sets FUTEX_OWNER_DIED in it when that thread
 * dies, however it dies, before its tracees are let go. The tracer stores
 * ORVIK_GONE there when it lets the process go. The agent reads it just
 * before its one int3 (an int3 nobody traces kills the program). */
#ifndef ORVIK_HOST_AGENT_RING_H
#define ORVIK_HOST_AGENT_RING_H

#include <stdint.h>

#define ORVIK_RING_MAGIC 0x6b69766fu /* "ovik" */
#define ORVIK_RING_VERSION 3u

/* What a site is (the `kinds` table, by site number) and what a record
 * reports (its `what`: these bits << 24 | the site number). */
#define ORVIK_HIT_ENTRY 1u  /* a probe at the function's entry */
#define ORVIK_HIT_RETURN 2u /* a return site: passed after some return */
#define ORVIK_HIT_EXIT 4u   /* a function's exit: sp holds the return address */
#define ORVIK_OWN_EXITS 8u  /* (kinds only) an entry whose function's exits are exit sites */
#define ORVIK_HIT_BY_TID 0x80u /* (records only) `key` is the thread's id, as the tracer said */
/* Site numbers a file can have at most (a record has 24 bits for one). */
#define ORVIK_SITES_MAX (1u << 20)

/* What the agent asks the tracer, in %eax at its trap (agent.c: the one
 * int3 of its image). The argument is in %ecx; the answer comes back in
 * %eax, and for ORVIK_ANSWER_TID the thread's id in %ecx. Anything else
 * in %eax (the question itself: a tracer that died after it took the
 * stop) means: skip this hit. */
#define ORVIK_ASK_THREAD 1u /* %ecx: the thread's key (0: none); whose is it? */
#define ORVIK_ASK_RETURN 2u /* %ecx: a return address never seen; catch returns there */
#define ORVIK_ANSWER_SKIP 0u
#define ORVIK_ANSWER_KEY 0x4f4b0001u    /* record with the key: it names this thread */
#define ORVIK_ANSWER_TID 0x4f4b0002u    /* record with the id in %ecx, ORVIK_HIT_BY_TID */
#define ORVIK_ANSWER_CAUGHT 0x4f4b0003u /* returns there are caught: go on */

/* The alive word: a thread id (FUTEX_TID_MASK) while the tracer lives. */
#define ORVIK_OWNER_DIED 0x40000000u /* FUTEX_OWNER_DIED */
#define ORVIK_TID_MASK 0x3fffffffu   /* FUTEX_TID_MASK */
#define ORVIK_GONE ORVIK_OWNER_DIED  /* what the tracer stores when it lets go */

/* Open-addressing tables the tracer fills and the agent reads: 0 empty,
 * 1 a removed entry (keys and addresses are never 0 or 1). */
#define ORVIK_TABLE_SIZE 1024u
#define ORVIK_TABLE_REMOVED 1u

/* The patches of the program's text the tracer made, with the bytes they
 * replaced, by site number: a later tracer that finds this file in a
 * process (its tracer killed) takes them out. */
#define ORVIK_PATCH_BYTES 20u

struct orvik_record {
    uint32_t seq;      /* slot + 1 once the record is whole */
    uint32_t what;     /* ORVIK_HIT_* bits << 24 | site number */
    uint32_t key;      /* the thread's key: %gs:8, its thread pointer (or its id) */
    uint32_t tsc_lo;   /* the time-stamp counter at the hit */
    uint32_t tsc_hi;
    uint32_t ax, bx, cx, dx, si, di, bp;
    uint32_t sp;       /* at the probed instruction */
    uint32_t flags;
    uint32_t ret_addr; /* entry: the return address at sp */
    uint32_t spare;
};

struct orvik_patch {
    uint32_t addr;   /* 0: a free entry */
    uint32_t length; /* bytes of orig the patch covers */
    uint8_t orig[ORVIK_PATCH_BYTES];
};

struct orvik_ring {
    uint32_t magic;
    uint32_t version;
    uint32_t capacity;   /* records, a power of two */
    uint32_t records;    /* byte offset of the records from this header */
    uint32_t tracer_pid; /* the tracer's process */
    uint32_t trap;       /* address of the agent's int3 */
    uint32_t tsc_khz;    /* time-stamp counter ticks per millisecond */
    uint32_t wait_ms;    /* a full ring: how long a writer waits for the tail to move */
    uint32_t base;       /* where the process has this file */
    uint32_t code;       /* bytes of code before this header (pages) */
    uint32_t patches;    /* byte offset of the patches (`sites` of them) from this header */
    uint32_t pad0[5];
    /* One cache line each for what the writers change at every hit, what
     * the tracer changes as it reads, what writers change when the ring is
     * full, and what every hit reads and nobody changes in between. */
    volatile uint32_t head; /* writers */
    uint32_t pad1[15];
    volatile uint32_t tail;    /* the tracer */
    volatile uint32_t vouched; /* moves while the tracer holds records back on purpose */
    uint32_t pad2[14];
    volatile uint32_t stalled;    /* tail + 1 at which a writer gave up waiting (0: none) */
    volatile uint32_t full_waits; /* times a writer found the ring full */
    volatile uint32_t dropped;    /* hits not recorded: the ring stayed full */
    uint32_t pad3[13];
    volatile uint32_t alive;   /* the tracer's robust futex word (see above) */
    volatile uint32_t tls_sel; /* the %gs of the process's threads (0: not known yet) */
    uint32_t sites;            /* site numbers: entries of the kinds and the patches */
    uint32_t kinds;            /* byte offset of the kinds (ORVIK_HIT_* bits; 0: record nothing) */
    uint32_t pad4[12];
    volatile uint32_t threads[ORVIK_TABLE_SIZE]; /* keys the tracer knows */
    volatile uint32_t returns[ORVIK_TABLE_SIZE]; /* return addresses caught */
};

/* Where a key or address lives in a table (first probe). */
static inline uint32_t orvik_table_hash(uint32_t v) {
    v ^= v >> 16;
    v *= 0x45d9f3bu;
    v ^= v >> 16;
    return v & (ORVIK_TABLE_SIZE - 1);
}

/* Whether the alive word names a living tracer. */
static inline int orvik_alive_word(uint32_t w) {
    return (w & ORVIK_OWNER_DIED) == 0 && (w & ORVIK_TID_MASK) != 0;
}

#endif
