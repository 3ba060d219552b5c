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
 * It runs on the program's own stack, with no library and no system call
 * on the way of a hit: it finds the thread by its thread pointer (%gs:8),
 * reserves a record with one atomic add, fills it and publishes it. Its
 * slow paths ask the tracer through the one int3 of this image (offset
 * 5), and only after checking that a tracer is there to answer: a process
 * whose tracer is gone stops recording and runs on. */
#include "ring.h"

/* The registers the stub saved: pushal's block, then the flags. */
struct frame {
    uint32_t di, si, bp, sp_at_pushal, bx, dx, cx, ax, flags;
};

void agent_hit(struct orvik_ring *r, uint32_t site, uint32_t addr, struct frame *f);

__asm__(".section .text.entry,\"ax\"\n"
        ".globl agent_image\n"
        "agent_image:\n"
        "  jmp agent_hit\n"
        ".globl agent_trap\n"
        "agent_trap:\n"
        "  int3\n"
        "  ret\n"
        ".previous\n");

#define NR_exit 1
#define NR_read 3
#define NR_open 5
#define NR_close 6
#define NR_futex 240
#define FUTEX_WAIT 0

static inline long sys3(long nr, long a, long b, long c) {
    long ret;
    __asm__ volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
    return ret;
}

static inline long sys4(long nr, long a, long b, long c, long d) {
    long ret;
    __asm__ volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d) : "memory");
    return ret;
}

/* The thread's key: its thread pointer, or 0 without thread-local
 * storage (%gs not set up). */
static inline uint32_t thread_key(void) {
    uint32_t gs, key;
    __asm__ volatile("mov %%gs, %0" : "=r"(gs));
    if ((gs & 0xfffc) == 0)
        return 0;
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

/* Whether this process is still traced: "TracerPid:" in /proc/self/status
 * is not 0. Read on the slow paths only, before the int3 that only a
 * tracer may see. */
static int traced(void) {
    char path[18];
    const char p[] = {'/', 'p', 'r', 'o', 'c', '/', 's', 'e', 'l', 'f', '/',
                      's', 't', 'a', 't', 'u', 's', 0};
    for (int i = 0; i < 18; ++i)
        path[i] = p[i];
    long fd = sys3(NR_open, (long)path, 0, 0);
    if (fd < 0)
        return 1; /* cannot tell: a tracer is the likelier */
    char buf[1024];
    long n = sys3(NR_read, fd, (long)buf, sizeof buf - 1);
    sys3(NR_close, fd, 0, 0);
    if (n <= 0)
        return 1;
    buf[n] = 0;
    const char key[] = {'T', 'r', 'a', 'c', 'e', 'r', 'P', 'i', 'd', ':', 0};
    for (long i = 0; i + 10 < n; ++i) {
        int j = 0;
        while (key[j] && buf[i + j] == key[j])
            ++j;
        if (key[j])
            continue;
        for (i += j; buf[i] == ' ' || buf[i] == '\t'; ++i) {
        }
        return buf[i] != '0';
    }
    return 1;
}

static void orvik_sleep_on(volatile uint32_t *word, uint32_t seen) {
    int32_t ts[2] = {0, 20000000};
    sys4(NR_futex, (long)word, FUTEX_WAIT, (long)seen, (long)ts);
}

static int orvik_tracer_there(void) {
    return traced();
}

static void orvik_relax(void) {
    __asm__ volatile("pause");
}

#include "ring_write.h"

/* Asks the tracer (see ring.h); 0 when there is none to ask. */
static uint32_t ask(struct orvik_ring *r, uint32_t q, uint32_t arg, uint32_t what, uint32_t addr,
                    struct frame *f) {
    if (orvik_ring_dead(r))
        return 0;
    if (!traced()) {
        __atomic_store_n(&r->dead, 1u, __ATOMIC_RELAXED);
        return 0;
    }
    uint32_t answer = q;
    __asm__ volatile("call agent_trap"
                     : "+a"(answer)
                     : "c"(arg), "d"(f), "S"(what), "D"(addr)
                     : "memory", "cc");
    return answer;
}


void agent_hit(struct orvik_ring *r, uint32_t site, uint32_t addr, struct frame *f) {
    if (orvik_ring_dead(r) || site >= ORVIK_SITES_MAX)
        return;
    uint32_t kind = __atomic_load_n(&r->kinds[site], __ATOMIC_ACQUIRE), hit = 0;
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
    uint32_t key = thread_key();
    if (!key || !known(r->threads, key))
        if (!ask(r, ORVIK_ASK_THREAD, key, what, addr, f))
            return;
    if ((hit & ORVIK_HIT_ENTRY) && !(kind & ORVIK_OWN_EXITS) && !known(r->returns, word))
        if (!ask(r, ORVIK_ASK_RETURN, word, what, addr, f))
            return;
    uint32_t n;
    struct orvik_record *rec = orvik_ring_reserve(r, &n);
    if (!rec)
        return;
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    rec->what = what;
    rec->key = key;
    rec->tsc_lo = lo;
    rec->tsc_hi = hi;
    rec->ax = f->ax;
    rec->bx = f->bx;
    rec->cx = f->cx;
    rec->dx = f->dx;
    rec->si = f->si;
    rec->di = f->di;
    rec->bp = f->bp;
    rec->sp = sp;
    rec->flags = f->flags;
    rec->ret_addr = word;
    orvik_ring_publish(rec, n);
}
