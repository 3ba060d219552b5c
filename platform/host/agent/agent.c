/* The agent: the code a traced 32-bit process runs at each inline probe
 * hit. It is built for i386 as one flat, position-independent image,
 * copied to the start of the code part of the shared file (ring.h), and
 * entered from the stubs the tracer writes after it:
 *
 *   stub:  pushfl; pushal; cld
 *          mov %esp,%eax; push %eax; push $addr; push $site; push $ring
 *          call agent_hit            (offset 0 of this image)
 *          add $16,%esp; popal; popfl
 *          <the displaced instructions, relocated>
 *          jmp <the first instruction after them>
 *
 * It runs on the program's own stack (or its signal stack), with no
 * library and no system call at all (a seccomp filter of the program's
 * would see one): it finds the thread by its thread pointer (%gs:8, read
 * only through a selector the processor says can be read), reserves a
 * record, fills it and publishes it. Its slow paths ask the tracer
 * through the one int3 of this image, right after reading the tracer's
 * alive word (ring.h): a process whose tracer is gone stops recording
 * and runs on.
 *
 * A signal handler may run in the middle of a hit and hit a probe
 * itself: nothing here is held across it, but the slot between its
 * reservation and its publication (commit() below), which the tracer
 * finishes for a thread that stops there. */
#include "ring.h"

/* The registers the stub saved: pushal's block, then the flags. */
struct frame {
    uint32_t di, si, bp, sp_at_pushal, bx, dx, cx, ax, flags;
};

void agent_hit(struct orvik_ring *r, uint32_t site, uint32_t addr, struct frame *f);

/* The entry, then the question (the build gives the tracer these labels'
 * offsets, agent_file.h): with %ebx the alive word's address, %eax the
 * question; the int3 is reached only if the word named a living tracer
 * one instruction before. A thread let go between the word and the int3
 * is moved to `skipped` by the tracer. */
__asm__(".section .text.entry,\"ax\"\n"
        ".globl agent_image\n"
        "agent_image:\n"
        "  .byte 0xe9\n" /* jmp agent_hit (rel32: 5 bytes whatever the distance) */
        "  .long agent_hit - (agent_image + 5)\n"
        ".globl agent_ask\n"
        "agent_ask:\n"                    /* offset 5 */
        "  movl (%ebx), %ebx\n"           /* 2 bytes */
        "  testl $0x40000000, %ebx\n"     /* 6: FUTEX_OWNER_DIED */
        "  jnz 1f\n"                      /* 2 */
        "  testl $0x3fffffff, %ebx\n"     /* 6: a thread id */
        "  jz 1f\n"                       /* 2 */
        ".globl agent_trap\n"
        "agent_trap:\n"                   /* offset 23 */
        "  int3\n"
        "  ret\n"
        ".globl agent_skipped\n"
        "agent_skipped:\n"                /* offset 25 */
        "1: xorl %eax, %eax\n"
        "  ret\n"
        ".previous\n");

/* The thread's key: its thread pointer, or 0 when %gs cannot tell it (no
 * thread-local storage, a selector of the program's own, one that would
 * fault at offset 8), and then the tracer is asked, which knows the
 * thread by the stop. */
static inline uint32_t thread_key(struct orvik_ring *r) {
    uint32_t gs, limit, rights, key;
    uint8_t ok;
    __asm__ volatile("mov %%gs, %0" : "=r"(gs));
    gs &= 0xffff;
    if ((gs & 0xfffc) == 0)
        return 0;
    uint32_t want = __atomic_load_n(&r->tls_sel, __ATOMIC_RELAXED);
    if (want && gs != want)
        return 0;
    /* lsl and lar set ZF when the selector is valid and visible at this
     * privilege; an expand-down or unreadable segment is not read. */
    __asm__ volatile("lsl %2, %0\n\tsetz %1" : "=r"(limit), "=q"(ok) : "r"(gs) : "cc");
    if (!ok || limit < 11)
        return 0;
    __asm__ volatile("lar %2, %0\n\tsetz %1" : "=r"(rights), "=q"(ok) : "r"(gs) : "cc");
    if (!ok || !(rights & 0x8000) || !(rights & 0x1000)) /* present, code or data */
        return 0;
    if ((rights & 0x0800) ? !(rights & 0x0200) : (rights & 0x0400) != 0)
        return 0; /* code: not readable; data: expand-down */
    __asm__ volatile("movl %%gs:8, %0" : "=r"(key));
    return key;
}

static inline int known(volatile uint32_t *table, uint32_t v) {
    uint32_t i = orvik_table_hash(v);
    for (uint32_t n = 0; n < ORVIK_TABLE_SIZE; ++n, i = (i + 1) & (ORVIK_TABLE_SIZE - 1)) {
        uint32_t e = __atomic_load_n(&table[i], __ATOMIC_ACQUIRE);
        if (e == v)
            return 1;
        if (e == 0)
            return 0;
    }
    return 0;
}

#include "ring_write.h"

/* Reserves a slot, copies the draft record into it with the time-stamp
 * counter of now, and publishes it: 1, or 0 when the ring is full (the
 * protocol of ring_write.h). From agent_reserved (when ZF says the
 * exchange took the slot) up to agent_published the slot is this
 * thread's and not yet published: a thread that stops there (a signal,
 * a group stop, an interrupt) has its record finished by the tracer,
 * which then moves it to agent_published, so that no handler and no stop
 * ever sits on a slot its thread reserved. The tracer relies on the
 * registers: %ebx the ring, %esi the draft, %ecx the slot's seq. */
static __attribute__((noinline, noclone)) uint32_t commit(struct orvik_ring *r,
                                                          const struct orvik_record *draft) {
    uint32_t ok, seq, rec, scratch;
    __asm__ volatile("1:\n"
                     "  movl %c[tail](%%ebx), %%ecx\n" /* the tail first: head is not behind it */
                     "  movl %c[head](%%ebx), %%eax\n"
                     "  movl %%eax, %%edx\n"
                     "  subl %%ecx, %%edx\n"
                     "  cmpl %c[cap](%%ebx), %%edx\n"
                     "  jae 3f\n"
                     "  leal 1(%%eax), %%ecx\n"
                     "  lock cmpxchgl %%ecx, %c[head](%%ebx)\n"
                     ".globl agent_reserved\n"
                     "agent_reserved:\n"
                     "  jnz 1b\n"
                     "  movl %c[cap](%%ebx), %%edi\n"
                     "  decl %%edi\n"
                     "  andl %%eax, %%edi\n"
                     "  shll $6, %%edi\n"
                     "  addl %c[records](%%ebx), %%edi\n"
                     "  addl %%ebx, %%edi\n"
                     "  movl 4(%%esi), %%edx\n  movl %%edx, 4(%%edi)\n"
                     "  movl 8(%%esi), %%edx\n  movl %%edx, 8(%%edi)\n"
                     "  movl 20(%%esi), %%edx\n  movl %%edx, 20(%%edi)\n"
                     "  movl 24(%%esi), %%edx\n  movl %%edx, 24(%%edi)\n"
                     "  movl 28(%%esi), %%edx\n  movl %%edx, 28(%%edi)\n"
                     "  movl 32(%%esi), %%edx\n  movl %%edx, 32(%%edi)\n"
                     "  movl 36(%%esi), %%edx\n  movl %%edx, 36(%%edi)\n"
                     "  movl 40(%%esi), %%edx\n  movl %%edx, 40(%%edi)\n"
                     "  movl 44(%%esi), %%edx\n  movl %%edx, 44(%%edi)\n"
                     "  movl 48(%%esi), %%edx\n  movl %%edx, 48(%%edi)\n"
                     "  movl 52(%%esi), %%edx\n  movl %%edx, 52(%%edi)\n"
                     "  movl 56(%%esi), %%edx\n  movl %%edx, 56(%%edi)\n"
                     "  movl 60(%%esi), %%edx\n  movl %%edx, 60(%%edi)\n"
                     "  rdtsc\n"
                     "  movl %%eax, 12(%%edi)\n"
                     "  movl %%edx, 16(%%edi)\n"
                     "  movl %%ecx, (%%edi)\n" /* seq: published (x86 keeps stores in order) */
                     ".globl agent_published\n"
                     "agent_published:\n"
                     "  movl $1, %%eax\n"
                     "  jmp 4f\n"
                     "3:\n"
                     "  xorl %%eax, %%eax\n"
                     "4:\n"
                     : "=&a"(ok), "=&c"(seq), "=&D"(rec), "=&d"(scratch)
                     : "b"(r), "S"(draft), [head] "i"(__builtin_offsetof(struct orvik_ring, head)),
                       [tail] "i"(__builtin_offsetof(struct orvik_ring, tail)),
                       [cap] "i"(__builtin_offsetof(struct orvik_ring, capacity)),
                       [records] "i"(__builtin_offsetof(struct orvik_ring, records))
                     : "memory", "cc");
    (void)seq;
    (void)rec;
    (void)scratch;
    return ok;
}

/* Asks the tracer (ring.h); the answer, ORVIK_ANSWER_SKIP when there is
 * nobody to ask. *arg: the argument, and the tracer's id for the thread. */
static uint32_t ask(struct orvik_ring *r, uint32_t q, uint32_t *arg, uint32_t what, uint32_t addr,
                    struct frame *f) {
    uint32_t answer = q, word = (uint32_t)&r->alive, a = *arg;
    __asm__ volatile("call agent_ask"
                     : "+a"(answer), "+b"(word), "+c"(a)
                     : "d"(f), "S"(what), "D"(addr)
                     : "memory", "cc");
    *arg = a;
    return answer;
}

void agent_hit(struct orvik_ring *r, uint32_t site, uint32_t addr, struct frame *f) {
    /* The table of kinds is as long as the tracer made it (a program that
     * writes over the header misleads only itself). */
    if (orvik_ring_dead(r) || site >= r->sites)
        return;
    volatile uint8_t *kinds = (volatile uint8_t *)r + r->kinds;
    uint32_t kind = __atomic_load_n(&kinds[site], __ATOMIC_ACQUIRE), hit = 0;
    uint32_t sp = f->sp_at_pushal + 4;
    uint32_t word = 0;
    /* Every pass of a return site is recorded: the tracer knows which are
     * the returns of open calls (their stack slot is exact). The popped
     * return address below sp cannot tell: the stub's own pushes, or a
     * signal's frame, have overwritten it by now. */
    if (kind & ORVIK_HIT_RETURN)
        hit |= ORVIK_HIT_RETURN;
    if (kind & (ORVIK_HIT_ENTRY | ORVIK_HIT_EXIT)) {
        hit |= kind & (ORVIK_HIT_ENTRY | ORVIK_HIT_EXIT);
        word = *(volatile uint32_t *)sp; /* the return address */
    }
    if (!hit)
        return;
    uint32_t what = hit << 24 | site;
    uint32_t key = thread_key(r);
    if (!key || !known(r->threads, key)) {
        uint32_t answer = ask(r, ORVIK_ASK_THREAD, &key, what, addr, f);
        if (answer == ORVIK_ANSWER_TID)
            what |= ORVIK_HIT_BY_TID << 24;
        else if (answer != ORVIK_ANSWER_KEY)
            return;
    }
    if ((hit & ORVIK_HIT_ENTRY) && !(kind & ORVIK_OWN_EXITS) && !known(r->returns, word)) {
        uint32_t ret = word;
        if (ask(r, ORVIK_ASK_RETURN, &ret, what, addr, f) != ORVIK_ANSWER_CAUGHT)
            return;
    }
    struct orvik_record draft;
    draft.what = what;
    draft.key = key;
    draft.ax = f->ax;
    draft.bx = f->bx;
    draft.cx = f->cx;
    draft.dx = f->dx;
    draft.si = f->si;
    draft.di = f->di;
    draft.bp = f->bp;
    draft.sp = sp;
    draft.flags = f->flags;
    draft.ret_addr = word;
    draft.spare = 0;
    while (!commit(r, &draft))
        if (!orvik_wait_for_room(r, orvik_load(&r->head))) {
            if (!orvik_ring_dead(r))
                __atomic_fetch_add(&r->dropped, 1, __ATOMIC_RELAXED);
            return;
        }
}
