// The agent's file in a traced process: made by system calls injected into
// a stopped thread (memfd_create, mmap2, mprotect, close), its registers
// restored afterwards; its ring drained, each record run as the hit of its
// thread; the agent's questions at its one int3 answered. The stubs that
// write the records are placed by inline.cpp.
//
// The first hit of each thread asks (a stop) who it is: its thread pointer
// then names it. A vfork child runs with its parent's thread pointer until
// it execs or exits: meanwhile that key names the child.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/agent_file.h"
#include "host/internal.h"
#include "kernel/regset.h"
#include "kernel/relay.h"
#include "kernel/timer.h"
#include "kernel/utrace.h"

namespace host {

namespace {

bool table_add(volatile uint32_t *table, uint32_t v) {
    uint32_t i = orvik_table_hash(v);
    for (uint32_t n = 0; n < ORVIK_TABLE_SIZE; ++n, i = (i + 1) & (ORVIK_TABLE_SIZE - 1)) {
        uint32_t e = __atomic_load_n(&table[i], __ATOMIC_RELAXED);
        if (e == v)
            return true;
        if (e == 0 || e == ORVIK_TABLE_REMOVED) {
            __atomic_store_n(&table[i], v, __ATOMIC_RELEASE);
            return true;
        }
    }
    return false;
}

void table_remove(volatile uint32_t *table, uint32_t v) {
    uint32_t i = orvik_table_hash(v);
    for (uint32_t n = 0; n < ORVIK_TABLE_SIZE; ++n, i = (i + 1) & (ORVIK_TABLE_SIZE - 1)) {
        uint32_t e = __atomic_load_n(&table[i], __ATOMIC_RELAXED);
        if (e == 0)
            return;
        if (e == v) {
            __atomic_store_n(&table[i], ORVIK_TABLE_REMOVED, __ATOMIC_RELEASE);
            return;
        }
    }
}

} // namespace

Space::Space() = default;

Space::~Space() {
    for (auto &c : pool)
        delete c.pg;
    if (memfd >= 0)
        ::close(memfd);
}

void set_site_kind(Space *s, const Site &site) {
    if (!s->agent || site.number < 0)
        return;
    uint8_t kind = 0;
    if (site.exit)
        kind = ORVIK_HIT_EXIT;
    else
        kind = (site.entry_refs ? ORVIK_HIT_ENTRY : 0) | (site.exits_caught ? ORVIK_OWN_EXITS : 0) |
               (site.return_refs || site.pinned ? ORVIK_HIT_RETURN : 0);
    __atomic_store_n(&s->agent->ring->kinds[site.number], kind, __ATOMIC_RELEASE);
}
// System call nr(args) run by the stopped thread t, at an `int $0x80` of
// its vDSO; its registers are as they were afterwards.
bool Impl::inject(Thread *t, long nr, const std::array<uint32_t, 6> &args, long *result) {
    tracer_only();
    if (!t->stopped || !fetch_regs(t))
        return false;
    Space *s = space_of(t);
    uint32_t int80 = 0;
    for (const MapsEntry &e : read_maps(t->tid)) {
        if (e.path != "[vdso]")
            continue;
        std::vector<uint8_t> code(e.end - e.start);
        if (s->read(e.start, code.data(), code.size()))
            for (size_t i = 0; i + 1 < code.size() && !int80; ++i)
                if (code[i] == 0xcd && code[i + 1] == 0x80)
                    int80 = e.start + uint32_t(i);
        break;
    }
    if (!int80) {
        HDBG("%d: no int $0x80 in the vdso\n", t->tid);
        return false;
    }
    store_regs(t);
    kernel::pt_regs saved = t->regs;
    kernel::pt_regs r = saved;
    r.ax = uint32_t(nr);
    r.bx = args[0], r.cx = args[1], r.dx = args[2], r.si = args[3], r.di = args[4],
    r.bp = args[5];
    r.orig_ax = 0xffffffffu; // no system call to restart on the way out
    r.ip = int80;
    iovec iov{&r, sizeof r};
    bool ok = false;
    for (int tries = 0; tries < 100; ++tries) {
        // Set again at each try: a stop inside a system call (an exec's)
        // writes its result into %eax on the way out, after our registers.
        iov = {&r, sizeof r};
        if (::ptrace(PTRACE_SETREGSET, t->tid, (void *)(uintptr_t)kernel::NT_PRSTATUS, &iov) < 0 ||
            ::ptrace(PTRACE_SINGLESTEP, t->tid, nullptr, nullptr) < 0)
            break;
        WaitResult w = wait_traced(t->tid, false);
        if (w.tid != t->tid)
            break;
        if (w.status.dead() || (w.status.type() == WaitStatus::PTRACE_EVENT &&
                                !w.status.interrupt_stop()) ||
            w.status.type() == WaitStatus::GROUP_STOP) {
            // Killed, exiting or stopped by job control meanwhile: its own
            // registers back, and that stop is dispatched as any other.
            if (!w.status.dead()) {
                iov = {&saved, sizeof saved};
                ::ptrace(PTRACE_SETREGSET, t->tid, (void *)(uintptr_t)kernel::NT_PRSTATUS, &iov);
            }
            t->regs = saved;
            t->regs_valid = false;
            t->regs_dirty = false;
            t->stopped = false;
            t->deferred = true;
            deferred.push_back({t->tid, w.status, 0});
            return false;
        }
        if (w.status.type() == WaitStatus::SIGNAL_STOP && w.status.stop_sig() != SIGTRAP) {
            if (!t->pending_sig)
                t->pending_sig = w.status.stop_sig(); // in after us
            continue;
        }
        kernel::pt_regs after;
        iovec ai{&after, sizeof after};
        if (::ptrace(PTRACE_GETREGSET, t->tid, (void *)(uintptr_t)kernel::NT_PRSTATUS, &ai) < 0)
            break;
        if (after.ip == int80) // stopped before it ran (an interrupt, a system call's exit)
            continue;
        *result = long(int32_t(after.ax));
        ok = true;
        break;
    }
    iov = {&saved, sizeof saved};
    ::ptrace(PTRACE_SETREGSET, t->tid, (void *)(uintptr_t)kernel::NT_PRSTATUS, &iov);
    t->regs = saved;
    t->regs_valid = true;
    t->regs_dirty = false;
    HDBG("%d: system call %ld -> %ld%s\n", t->tid, nr, ok ? *result : 0, ok ? "" : " (failed)");
    return ok;
}

// The shared file of space s, made by one of its stopped threads.
bool Impl::make_agent(Space *s) {
#ifdef ORVIK_HOST_AGENT
    Thread *t = nullptr;
    for (Thread *m : s->members)
        if (m->stopped && !m->listening && !m->exit_reported && !m->step_sent) {
            t = m;
            break;
        }
    if (!t || !fetch_regs(t))
        return false;
    // The file's name, on the stack below everything the thread uses.
    const char name[] = "orvik-ring";
    uint32_t name_at = (t->regs.sp - 512) & ~15u;
    uint8_t under[sizeof name];
    if (!s->read(name_at, under, sizeof name) || !s->write(name_at, name, sizeof name))
        return false;
    long rfd = -1;
    bool ok = inject(t, NR_memfd_create, {name_at, 1 /* MFD_CLOEXEC */, 0, 0, 0, 0}, &rfd);
    s->write(name_at, under, sizeof name);
    if (!ok || rfd < 0)
        return false;
    auto a = std::make_unique<Agent>();
    a->fd = ::open(("/proc/" + std::to_string(t->tid) + "/fd/" + std::to_string(rfd)).c_str(),
                   O_RDWR | O_CLOEXEC);
    long base = -1, rc = -1;
    bool mapped = a->fd >= 0 && ::ftruncate(a->fd, FILE_SIZE) == 0 &&
                  inject(t, NR_mmap2,
                         {0, FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, uint32_t(rfd), 0},
                         &base) &&
                  uint32_t(base) != 0 && uint32_t(base) < 0xfffff000u; // not an error
    if (mapped && !(inject(t, NR_mprotect, {uint32_t(base), CODE_SIZE, PROT_READ | PROT_EXEC, 0, 0, 0},
                           &rc) &&
                    rc == 0)) {
        inject(t, NR_munmap, {uint32_t(base), FILE_SIZE, 0, 0, 0, 0}, &rc);
        mapped = false;
    }
    inject(t, NR_close, {uint32_t(rfd), 0, 0, 0, 0, 0}, &rc);
    if (!mapped)
        return false;
    void *local = ::mmap(nullptr, FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, a->fd, 0);
    if (local == MAP_FAILED) {
        inject(t, NR_munmap, {uint32_t(base), FILE_SIZE, 0, 0, 0, 0}, &rc);
        return false;
    }
    a->local = static_cast<uint8_t *>(local);
    a->remote = uint32_t(base);
    std::memcpy(a->local, agent_image, agent_image_size);
    a->stub_next = uint32_t((agent_image_size + 15) & ~size_t(15));
    a->ring = reinterpret_cast<orvik_ring *>(a->local + CODE_SIZE);
    a->records = reinterpret_cast<orvik_record *>(a->local + CODE_SIZE + HEADER_SIZE);
    a->reader_ = std::make_unique<RingReader>(a->ring, a->records);
    orvik_ring *r = a->ring;
    r->magic = ORVIK_RING_MAGIC;
    r->version = ORVIK_RING_VERSION;
    r->capacity = RING_CAPACITY;
    r->records = HEADER_SIZE;
    r->tracer_pid = uint32_t(::getpid());
    r->trap = a->remote + TRAP_OFFSET;
    HDBG("agent in %d at %#x\n", t->task.tgid, a->remote);
    s->agent = std::move(a);
    return true;
#else
    (void)s;
    return false;
#endif
}
// Runs the whole records of s's ring that were there when it began, oldest
// first, each as the hit of its thread.
bool Impl::drain(Space *s, bool force) {
    Agent *a = s ? s->agent.get() : nullptr;
    if (!a)
        return false;
    bool any = false;
    // One pass takes what was recorded when it began: threads that record
    // as fast as the handlers run would otherwise keep the tracer here for
    // ever, and with it every command, stop and detach behind the pass.
    const uint32_t until = ring_head(s);
    for (unsigned n = 0; !ring_reached(s, until); ++n) {
        // The module's output must not outrun its reader: a hit waits in
        // the ring (its time is in the record) rather than lose its line,
        // as long as the reader reads; a reader stuck for long lets the
        // module drop what does not fit (and count it), so that the
        // program is not held for ever.
        if (!force && n % 32 == 0 && reader_behind()) {
            relay_waiting = true;
            break;
        }
        const orvik_record *rec = a->reader_->peek();
        if (!rec)
            break;
        any = true;
        run_record(s, *rec);
        a->reader_->pop();
        if (!s->agent) // the handlers let the space go
            return true;
    }
    if (any)
        a->reader_->wake_writers();
    return any;
}

// One record as the hit of its thread.
void Impl::run_record(Space *s, const orvik_record &rec) {
    Agent *a = s->agent.get();
    uint32_t site = rec.what & 0xffffff, hit = rec.what >> 24;
    auto k = a->keys.find(rec.key);
    if (k == a->keys.end() || site >= s->numbered.size()) {
        HDBG("record of an unknown thread %#x dropped\n", rec.key);
        return;
    }
    Thread *t = k->second;
    kernel::pt_regs at = t->regs; // segment registers as last seen
    at.ax = rec.ax, at.bx = rec.bx, at.cx = rec.cx, at.dx = rec.dx, at.si = rec.si,
    at.di = rec.di, at.bp = rec.bp, at.sp = rec.sp, at.flags = rec.flags;
    at.ip = s->numbered[site];
    if (t->comm_jiffy != kernel::jiffies.load()) {
        t->comm_jiffy = kernel::jiffies.load();
        refresh_comm(t);
    }
    hit_tsc = uint64_t(rec.tsc_hi) << 32 | rec.tsc_lo;
    if (hit & ORVIK_HIT_RETURN)
        hit_return(t, s, at);
    if (hit & ORVIK_HIT_ENTRY)
        hit_entry(t, s, at, rec.ret_addr);
    if (hit & ORVIK_HIT_EXIT)
        hit_exit(t, s, at, rec.ret_addr); // at its ret: the slot it pops is rec.sp
    hit_tsc = 0;
}

bool Impl::reader_behind() {
    size_t read = 0;
    auto now = std::chrono::steady_clock::now();
    if (!kernel::relay_backlogged(&read) || read != reader_read) {
        reader_read = read;
        reader_progress = now;
        return kernel::relay_backlogged();
    }
    return now - reader_progress < std::chrono::milliseconds(250);
}

uint32_t Impl::ring_head(Space *s) {
    Agent *a = s ? s->agent.get() : nullptr;
    return a ? __atomic_load_n(&a->ring->head, __ATOMIC_ACQUIRE) : 0;
}

bool Impl::ring_reached(Space *s, uint32_t head) {
    Agent *a = s ? s->agent.get() : nullptr;
    return !a || int32_t(a->reader_->tail() - head) >= 0;
}

bool Impl::drain_all() {
    relay_waiting = false;
    std::vector<Space *> with;
    {
        kernel::table_guard g(spaces_lock);
        for (auto &[tgid, mm] : spaces)
            if (space_of(mm)->agent)
                with.push_back(space_of(mm));
    }
    bool any = false;
    for (Space *s : with)
        any |= drain(s);
    return any;
}

bool Impl::rings_empty() {
    kernel::table_guard g(spaces_lock);
    for (auto &[tgid, mm] : spaces)
        if (Agent *a = space_of(mm)->agent.get())
            if (!a->reader_->empty())
                return false;
    return true;
}

// The agent's int3: a question of a thread (agent/ring.h).
bool Impl::on_agent_trap(Thread *t) {
    Space *s = space_of(t);
    if (!s || !s->agent || !fetch_regs(t) || t->regs.ip - 1 != s->agent->remote + TRAP_OFFSET)
        return false;
    Agent *a = s->agent.get();
    uint32_t q = t->regs.ax, arg = t->regs.cx, frame = t->regs.dx, what = t->regs.si,
             addr = t->regs.di;
    uint32_t answer = 1;
    if (q == ORVIK_ASK_THREAD) {
        if (t->key && t->key != arg)
            a->keys.erase(t->key);
        if (arg && table_add(a->ring->threads, arg)) {
            a->keys[arg] = t;
            t->key = arg;
            HDBG("%d: thread pointer %#x\n", t->tid, arg);
            if (Thread *p = t->vfork_parent ? (threads.count(t->vfork_parent)
                                                   ? threads[t->vfork_parent]
                                                   : nullptr)
                                            : nullptr)
                p->key = arg; // the same thread pointer, the parent's own
        } else {
            // No thread pointer to name it by (no thread-local storage),
            // or no room: this hit is run now, from the stub's frame, and
            // not recorded.
            uint32_t f[9];
            if (s->read(frame, f, sizeof f)) {
                kernel::pt_regs at = t->regs;
                at.di = f[0], at.si = f[1], at.bp = f[2], at.sp = f[3] + 4, at.bx = f[4],
                at.dx = f[5], at.cx = f[6], at.ax = f[7], at.flags = f[8];
                at.ip = addr;
                refresh_comm(t);
                uint32_t hit = what >> 24;
                uint32_t ret_addr = 0;
                s->read(remote_ptr<uint32_t>(at.sp), &ret_addr);
                HitClock at_the_hit;
                if (hit & ORVIK_HIT_RETURN)
                    hit_return(t, s, at);
                if (hit & ORVIK_HIT_ENTRY)
                    hit_entry(t, s, at, ret_addr);
                if (hit & ORVIK_HIT_EXIT)
                    hit_exit(t, s, at, ret_addr);
            }
            answer = 0;
        }
    } else if (q == ORVIK_ASK_RETURN) {
        // Returns to arg are caught from now on: an int3 at once, a jump
        // when the space can be held; the agent is told before it goes on.
        catch_returns_at(s, arg);
        table_add(a->ring->returns, arg);
    } else {
        answer = 0;
    }
    t->regs.ax = answer;
    t->regs_dirty = true;
    return true;
}

void Impl::agent_forget_thread(Thread *t) {
    Space *s = space_of(t);
    if (!s || !s->agent || !t->key)
        return;
    auto it = s->agent->keys.find(t->key);
    if (it != s->agent->keys.end() && it->second == t) {
        s->agent->keys.erase(it);
        if (!t->vfork_parent)
            table_remove(s->agent->ring->threads, t->key);
    }
}

// A vfork child runs with its parent's thread pointer: from the parent's
// vfork on (begin) that key names the child, and after the child's exec
// or exit the parent again.
void Impl::agent_vfork(Thread *parent, Thread *child, bool begin) {
    Space *s = space_of(begin ? parent : child);
    if (begin) {
        child->vfork_parent = parent->tid;
        if (s && s->agent && parent->key) {
            child->key = parent->key;
            s->agent->keys[parent->key] = child;
        }
        return;
    }
    if (s && s->agent && child->key) {
        auto it = s->agent->keys.find(child->key);
        if (it != s->agent->keys.end() && it->second == child) {
            if (parent)
                it->second = parent;
            else
                s->agent->keys.erase(it);
        }
    }
    child->key = 0;
    child->vfork_parent = 0;
}

// A fork child's copy of its parent's file mapping goes before it runs:
// it would write into the parent's ring.
void Impl::agent_clean_child(Thread *child) {
    if (!child->agent_clean || !child->stopped)
        return;
    child->agent_clean = false;
    long rc = -1;
    inject(child, NR_munmap, {child->agent_clean_at, child->agent_clean_size, 0, 0, 0, 0}, &rc);
    HDBG("%d: parent's agent unmapped (%ld)\n", child->tid, rc);
}

// Detaching: every recorded hit runs, writers stop recording (and waiting),
// every jump comes out. The file stays mapped in the process (a thread may
// be inside a stub still).
void Impl::agent_detach(Space *s) {
    if (!s->agent)
        return;
    drain(s, true);
    orvik_ring *r = s->agent->ring;
    __atomic_store_n(&r->dead, 1u, __ATOMIC_SEQ_CST);
    ::syscall(SYS_futex, &r->tail, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
    for (auto &[addr, site] : s->sites)
        if (site.is_inline)
            unpatch_inline(s, site);
}

void Impl::heartbeat() {
    kernel::table_guard g(spaces_lock);
    for (auto &[tgid, mm] : spaces)
        if (Agent *a = space_of(mm)->agent.get())
            __atomic_fetch_add(&a->ring->heartbeat, 1u, __ATOMIC_RELAXED);
}

bool agent_owns(Space *s, uint32_t ip) {
    return s && s->agent && s->agent->in_code(ip);
}

uint32_t agent_region(Space *s, uint32_t *size) {
    if (!s || !s->agent)
        return 0;
    *size = FILE_SIZE;
    return s->agent->remote;
}

} // namespace host
