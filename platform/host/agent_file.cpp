// The agent's file in a traced process: made by system calls injected into
// a stopped thread (memfd_create, mmap2, mprotect, close), its registers
// restored afterwards; its ring drained, each record run as the hit of its
// thread; the agent's questions at its one int3 answered. The stubs that
// write the records are placed by inline.cpp.
//
// Whose hit a record is. A record names its thread by a key: the thread
// pointer (%gs:8), registered here at the thread's first stop where it
// can be read (its TLS descriptor), or at its first question; or, for a
// thread whose key would not tell it (no TLS, a selector of its own, a
// TLS block another live thread shares: a clone without CLONE_SETTLS, a
// clone(CLONE_VM) process), by its thread id, which the tracer gives it
// at each hit (a stop: the agent asks for every hit of those). Keys only
// change owner at stops that are ordered behind the ring (a clone, an
// exit), or where no record of theirs can be waiting. A vfork child runs
// with its parent's thread pointer until it execs or exits: meanwhile
// that key names the child.
//
// The ring is the program's memory: the reader (ring_reader.h) trusts
// none of it, and a ring found written over ends the tracing of that
// process (agent_end_tracing), with a word for the user at the end
// (World::ring_losses).
//
// Whether the tracer lives is the ring's alive word, on the tracer
// thread's own robust futex list (TracerMark): the kernel marks it
// FUTEX_OWNER_DIED when that thread dies, and it does so in the thread's
// exit before the thread's tracees are let go. It must be the thread that
// traces (the one that called PTRACE_SEIZE): a word owned by another
// thread of the tracer is marked whenever that thread happens to die,
// which may be after the tracees were let go (measured: about one kill
// in three then left a program at the int3 with nobody to take it). What
// no word can cover: a thread that trapped and whose stop the dying
// tracer had not yet taken gets its SIGTRAP (threads that ask at every
// hit are the exposed ones).
//
// A thread stopped between reserving its slot and publishing it (a
// signal, a group stop) has its record finished here (agent_finish_record)
// before anything else, so a signal handler's own hits never wait behind
// it; the agent's rdtsc, where the program may not read the counter, is
// read for it (agent_rdtsc_fault). A tracer that takes a process a killed
// one had patched takes the old jumps out first (agent_adopt).
#include <algorithm>
#include <asm/ldt.h>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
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

// ---------------------------------------------------------------------
// The tracer thread's robust futex list. Its head and entries are the
// tracer's own memory (an entry is the private page just before the
// tracer's mapping of a file's header, at a fixed distance from its alive
// word: one futex_offset for all); only the words are in the files the
// programs can write, so a program can at most lie to itself.

struct RobustEntry {
    RobustEntry *next;
};
struct RobustHead {
    RobustEntry list;
    long futex_offset;
    RobustEntry *pending;
};

constexpr size_t ENTRY_PAGE = 4096;
constexpr long WORD_FROM_ENTRY = long(ENTRY_PAGE + offsetof(orvik_ring, alive));

std::mutex marks_lock; // every TracerMark's list
thread_local TracerMark *this_threads_mark = nullptr;

} // namespace

struct TracerMark {
    RobustHead head;
    uint32_t tid;
};

namespace {

// The calling thread's list, registered with the kernel the first time.
// NOTE: this replaces the list glibc registered for the thread, which
// holds only robust mutexes the thread locks; the tracer thread locks
// none. Never freed (the kernel reads it when the thread dies, which may
// be after static destructors ran): kept in a table that is never freed
// either.
TracerMark *mark_of_this_thread() {
    if (this_threads_mark)
        return this_threads_mark;
    static auto *every_mark = new std::vector<std::unique_ptr<TracerMark>>;
    auto *m = new TracerMark;
    m->head.list.next = &m->head.list;
    m->head.futex_offset = WORD_FROM_ENTRY;
    m->head.pending = nullptr;
    if (::syscall(SYS_set_robust_list, &m->head, sizeof m->head) != 0) {
        HDBG("no robust futex list (%s): no inline probes\n", std::strerror(errno));
        delete m;
        return nullptr;
    }
    m->tid = uint32_t(::syscall(SYS_gettid));
    this_threads_mark = m;
    {
        std::lock_guard<std::mutex> g(marks_lock);
        every_mark->emplace_back(m);
    }
    return m;
}

void put_on(TracerMark *m, RobustEntry *e) {
    std::lock_guard<std::mutex> g(marks_lock);
    __atomic_store_n(&m->head.pending, e, __ATOMIC_SEQ_CST);
    __atomic_store_n(&e->next, m->head.list.next, __ATOMIC_SEQ_CST);
    __atomic_store_n(&m->head.list.next, e, __ATOMIC_SEQ_CST);
    __atomic_store_n(&m->head.pending, nullptr, __ATOMIC_SEQ_CST);
}

void take_off(TracerMark *m, RobustEntry *e) {
    std::lock_guard<std::mutex> g(marks_lock);
    __atomic_store_n(&m->head.pending, e, __ATOMIC_SEQ_CST);
    for (RobustEntry *p = &m->head.list; p->next != &m->head.list; p = p->next)
        if (p->next == e) {
            __atomic_store_n(&p->next, e->next, __ATOMIC_SEQ_CST);
            break;
        }
    __atomic_store_n(&m->head.pending, nullptr, __ATOMIC_SEQ_CST);
}

// Whether u runs in s (an exited thread is no longer a member).
bool member_of(Space *s, Thread *u) {
    return std::find(s->members.begin(), s->members.end(), u) != s->members.end();
}

void mark_ambiguous(Agent *a, uint32_t key) {
    if (a->ambiguous.insert(key).second)
        table_remove(a->ring->threads, key);
}

} // namespace

Agent::~Agent() {
    if (mark && area)
        take_off(mark, reinterpret_cast<RobustEntry *>(area));
    if (area)
        ::munmap(area, ENTRY_PAGE + layout.data);
    if (local)
        ::munmap(local, layout.code);
    if (fd >= 0)
        ::close(fd);
}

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
    __atomic_store_n(&s->agent->kinds[site.number], kind, __ATOMIC_RELEASE);
    // What its records may say from now on (a record on its way says what
    // the site was when it was hit).
    std::vector<uint8_t> &allowed = s->agent->allowed;
    if (size_t(site.number) >= allowed.size())
        allowed.resize(size_t(site.number) + 1, 0);
    allowed[size_t(site.number)] |=
        uint8_t(site.exit ? ORVIK_HIT_EXIT : ORVIK_HIT_ENTRY | ORVIK_HIT_RETURN);
    // The patch and the bytes it covers, for a tracer that comes after a
    // killed one (agent_adopt).
    if (site.is_inline && uint32_t(site.number) < s->agent->layout.sites &&
        site.length <= ORVIK_PATCH_BYTES) {
        orvik_patch &p = s->agent->patches[site.number];
        std::memcpy(p.orig, site.orig, site.length);
        p.length = site.length;
        __atomic_store_n(&p.addr, site.addr, __ATOMIC_RELEASE);
    }
}

// A process patched by a tracer that is gone (killed: a tracer that lets
// go takes its patches out): its file's header lists each patch with the
// bytes it covers, and each one still in the text, still a jump into
// that file's code, is taken out as unpatch_inline takes one out (an int3
// first: a thread that meets it is traced by now, stops, and runs what is
// there once it is back). A thread in one of the old stubs finishes
// there (the file stays mapped, its agent records nothing) and jumps back
// to original text. Everything read from the old header is checked.
unsigned Impl::agent_adopt(Space *s, pid_t pid) {
    unsigned restored = 0;
    orvik_ring old;
    for (const MapsEntry &e : read_maps(pid)) {
        if (e.path.find("orvik-ring") == std::string::npos || e.perms[1] != 'w' ||
            !s->read(e.start, &old, sizeof old) || old.magic != ORVIK_RING_MAGIC ||
            old.version != ORVIK_RING_VERSION || old.code == 0 || old.code % 4096 != 0 ||
            old.code > e.start || old.base != e.start - old.code || old.sites > ORVIK_SITES_MAX ||
            uint64_t(old.patches) + uint64_t(old.sites) * sizeof(orvik_patch) > e.end - e.start)
            continue;
        uint32_t base = old.base, code = old.code;
        s->write(remote_ptr<uint32_t>(e.start + offsetof(orvik_ring, alive)), ORVIK_GONE);
        std::vector<orvik_patch> patches(std::min<uint32_t>(old.sites, 1024));
        for (uint32_t from = 0; from < old.sites; from += uint32_t(patches.size())) {
            uint32_t n = std::min<uint32_t>(old.sites - from, uint32_t(patches.size()));
            if (!s->read(e.start + old.patches + from * uint32_t(sizeof(orvik_patch)), patches.data(),
                         n * sizeof(orvik_patch)))
                break;
            for (uint32_t i = 0; i < n; ++i) {
                const orvik_patch &p = patches[i];
                uint8_t now[5];
                int32_t rel;
                if (p.addr == 0 || p.length != 5 || !s->read(p.addr, now, sizeof now) ||
                    now[0] != 0xe9)
                    continue;
                std::memcpy(&rel, now + 1, 4);
                uint32_t to = p.addr + 5 + uint32_t(rel);
                if (to - base >= code)
                    continue;
                s->ever.insert(p.addr);
                s->write(p.addr, &INT3, 1);
                s->write(p.addr + 1, p.orig + 1, p.length - 1u);
                s->write(p.addr, p.orig, 1);
                ++restored;
                HDBG("%d: patch at %#x of an earlier tracer taken out\n", pid, p.addr);
            }
        }
    }
    return restored;
}
// System call nr(args) run by the stopped thread t, at an `int $0x80` of
// its vDSO; its registers are as they were afterwards.
bool Impl::inject(Thread *t, long nr, const std::array<uint32_t, 6> &args, long *result) {
    tracer_only();
    if (!t->stopped || !fetch_regs(t))
        return false;
    // Under seccomp the call would be the filter's to judge (strict mode
    // kills for any of these): none is made for the program.
    std::string sc = status_field(t->tid, "Seccomp");
    if (!sc.empty() && sc != "0") {
        HDBG("%d: seccomp mode %s: no system call made in it\n", t->tid, sc.c_str());
        return false;
    }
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
    // Without the tracer thread's robust list nothing could tell the agent
    // that its tracer died: no file, and the space keeps traps.
    TracerMark *mark = mark_of_this_thread();
    if (!mark)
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
    // Sized for the probes the space has and has queued (each a site now,
    // or one to be made a jump), with room for their exits and return
    // sites.
    size_t planned = s->sites.size();
    for (const HoldOp &q : s->hold_queue)
        planned += q.kind == HoldOp::UPGRADE;
    const Layout l = layout_for(planned, agent_image_size);
    a->layout = l;
    a->fd = ::open(("/proc/" + std::to_string(t->tid) + "/fd/" + std::to_string(rfd)).c_str(),
                   O_RDWR | O_CLOEXEC);
    long base = -1, rc = -1;
    bool mapped = a->fd >= 0 && ::ftruncate(a->fd, l.file()) == 0 &&
                  inject(t, NR_mmap2,
                         {0, l.file(), PROT_READ | PROT_WRITE, MAP_SHARED, uint32_t(rfd), 0},
                         &base) &&
                  uint32_t(base) != 0 && uint32_t(base) < 0xfffff000u; // not an error
    if (mapped && !(inject(t, NR_mprotect, {uint32_t(base), l.code, PROT_READ | PROT_EXEC, 0, 0, 0},
                           &rc) &&
                    rc == 0)) {
        inject(t, NR_munmap, {uint32_t(base), l.file(), 0, 0, 0, 0}, &rc);
        mapped = false;
    }
    inject(t, NR_close, {uint32_t(rfd), 0, 0, 0, 0, 0}, &rc);
    if (!mapped)
        return false;
    // The tracer's view: its robust entry's private page, then the file
    // from the header on; the code apart.
    void *area = ::mmap(nullptr, ENTRY_PAGE + l.data, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *code = ::mmap(nullptr, l.code, PROT_READ | PROT_WRITE, MAP_SHARED, a->fd, 0);
    if (area == MAP_FAILED || code == MAP_FAILED ||
        ::mmap(static_cast<uint8_t *>(area) + ENTRY_PAGE, l.data, PROT_READ | PROT_WRITE,
               MAP_SHARED | MAP_FIXED, a->fd, off_t(l.code)) == MAP_FAILED) {
        if (area != MAP_FAILED)
            ::munmap(area, ENTRY_PAGE + l.data);
        if (code != MAP_FAILED)
            ::munmap(code, l.code);
        inject(t, NR_munmap, {uint32_t(base), l.file(), 0, 0, 0, 0}, &rc);
        return false;
    }
    a->area = static_cast<uint8_t *>(area);
    a->local = static_cast<uint8_t *>(code);
    a->remote = uint32_t(base);
    std::memcpy(a->local, agent_image, agent_image_size);
    a->stub_next = uint32_t((agent_image_size + 15) & ~size_t(15));
    a->ring = reinterpret_cast<orvik_ring *>(a->area + ENTRY_PAGE);
    uint8_t *header = a->area + ENTRY_PAGE;
    a->kinds = header + l.kinds;
    a->patches = reinterpret_cast<orvik_patch *>(header + l.patches);
    a->records = reinterpret_cast<orvik_record *>(header + l.records);
    a->reader_ = std::make_unique<RingReader>(a->ring, a->records, RING_CAPACITY);
    orvik_ring *r = a->ring;
    r->magic = ORVIK_RING_MAGIC;
    r->version = ORVIK_RING_VERSION;
    r->capacity = RING_CAPACITY;
    r->records = l.records;
    r->code = l.code;
    r->patches = l.patches;
    r->sites = l.sites;
    r->kinds = l.kinds;
    r->tracer_pid = uint32_t(::getpid());
    r->trap = a->remote + agent_trap_at;
    r->tsc_khz = kernel::tsc_khz;
    r->wait_ms = WAIT_MS;
    r->base = a->remote;
    // Alive from here on: the word names the tracer thread, and is on its
    // list (so marked when it dies) before any stub can read it.
    a->mark = mark;
    __atomic_store_n(&r->alive, mark->tid, __ATOMIC_SEQ_CST);
    put_on(mark, reinterpret_cast<RobustEntry *>(a->area));
    HDBG("agent in %d at %#x: %u site numbers, %u bytes of code\n", t->task.tgid, a->remote, l.sites, l.code);
    s->agent = std::move(a);
    // The keys of the threads there are (every one is stopped: the space
    // is held), so that a key two of them share is known before either
    // records with it.
    std::vector<Thread *> members(s->members.begin(), s->members.end());
    for (Thread *m : members)
        if (m->stopped && !m->listening)
            agent_note_thread(m);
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
    if (!a || !a->reader_->sound())
        return false;
    bool any = false;
    // One pass takes what was recorded when it began: threads that record
    // as fast as the handlers run would otherwise keep the tracer here for
    // ever, and with it every command, stop and detach behind the pass.
    const uint32_t until = a->reader_->head();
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
        if (!s->agent) // the handlers let the space go
            return true;
        if (!a->reader_->sound())
            break;
        a->reader_->pop();
    }
    a->reader_->flush();
    count_losses(s);
    if (!a->reader_->corrupt().empty())
        agent_end_tracing(s);
    return any;
}

// One record (the reader's copy) as the hit of its thread.
void Impl::run_record(Space *s, const orvik_record &rec) {
    Agent *a = s->agent.get();
    if (!record_sound(rec, a->allowed.data(), std::min(a->allowed.size(), s->numbered.size()))) {
        a->reader_->reject("a record of no site the tracer made");
        return;
    }
    uint32_t site = rec.what & 0xffffff, hit = (rec.what >> 24) & ~ORVIK_HIT_BY_TID;
    Thread *t = nullptr;
    if (rec.what & (ORVIK_HIT_BY_TID << 24)) {
        auto it = threads.find(pid_t(rec.key));
        if (rec.key <= uint32_t(INT32_MAX) && it != threads.end() && space_of(it->second) == s)
            t = it->second;
    } else if (auto k = a->keys.find(rec.key); k != a->keys.end()) {
        t = k->second;
    }
    if (!t) {
        HDBG("record of an unknown thread %#x%s: lost\n", rec.key,
             rec.what & (ORVIK_HIT_BY_TID << 24) ? " (by id)" : "");
        ++lost_here;
        return;
    }
    kernel::pt_regs at = t->regs; // segment registers as last seen
    at.ax = rec.ax, at.bx = rec.bx, at.cx = rec.cx, at.dx = rec.dx, at.si = rec.si,
    at.di = rec.di, at.bp = rec.bp, at.sp = rec.sp, at.flags = rec.flags;
    at.ip = s->numbered[site];
    if (t->comm_jiffy != kernel::jiffies.load()) {
        t->comm_jiffy = kernel::jiffies.load();
        refresh_comm(t);
    }
    hit_tsc = uint64_t(rec.tsc_hi) << 32 | rec.tsc_lo;
    {
        HitWatch seen(*this, t);
        if (hit & ORVIK_HIT_RETURN)
            hit_return(t, s, at);
        if (hit & ORVIK_HIT_ENTRY)
            hit_entry(t, s, at, rec.ret_addr);
        if (hit & ORVIK_HIT_EXIT)
            hit_exit(t, s, at, rec.ret_addr); // at its ret: the slot it pops is rec.sp
    }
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
    return a ? a->reader_->head() : 0;
}

// A ring that is not read any more (corrupt, or let go) has nothing a stop
// must wait for.
bool Impl::ring_reached(Space *s, uint32_t head) {
    Agent *a = s ? s->agent.get() : nullptr;
    return !a || !a->reader_->sound() || int32_t(a->reader_->tail() - head) >= 0;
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

// ---------------------------------------------------------------------
// Whose records are whose

namespace {

// Whether key now names t alone (then it is in the agent's table); false
// when t's hits must give its id instead.
bool register_key(Impl *w, Space *s, Thread *t, uint32_t key) {
    Agent *a = s->agent.get();
    if (key <= ORVIK_TABLE_REMOVED)
        return false;
    t->key = key;
    if (a->ambiguous.count(key))
        return false;
    auto it = a->keys.find(key);
    if (it != a->keys.end() && it->second != t && member_of(s, it->second) &&
        t->vfork_parent != it->second->tid && it->second->vfork_parent != t->tid) {
        // Two live threads with one key: the older one's records already
        // in the ring stay its own; from now on both give their ids.
        HDBG("%d: thread pointer %#x is %d's too: by thread id from now on\n", t->tid, key,
             it->second->tid);
        mark_ambiguous(a, key);
        return false;
    }
    a->keys[key] = t;
    if (!table_add(a->ring->threads, key))
        return false;
    if (!a->ring->tls_sel && w->fetch_regs(t))
        __atomic_store_n(&a->ring->tls_sel, t->regs.gs & 0xffff, __ATOMIC_RELEASE);
    HDBG("%d: thread pointer %#x\n", t->tid, key);
    return true;
}

} // namespace

// The key of a stopped thread, from its TLS descriptor: the word at 8 of
// the block %gs names (what the agent reads). Looked for once the thread
// has a %gs of the GDT's (a thread that has none yet is looked at again).
void Impl::agent_note_thread(Thread *t) {
    Space *s = space_of(t);
    Agent *a = s ? s->agent.get() : nullptr;
    if (!a || t->key_noted || t->vfork_parent || t->exit_reported || s->abandoned ||
        !t->stopped || !fetch_regs(t))
        return;
    uint32_t gs = t->regs.gs & 0xffff;
    if ((gs & 0xfffc) == 0)
        return;
    t->key_noted = true;
    if (gs & 4)
        return; // an LDT selector: the program's own; its hits ask
    user_desc d{};
    uint32_t key = 0;
    if (::ptrace(PTRACE_GET_THREAD_AREA, t->tid, (void *)uintptr_t(gs >> 3), &d) != 0 ||
        d.seg_not_present || !s->read(remote_ptr<uint32_t>(d.base_addr + 8), &key))
        return;
    uint32_t sel = __atomic_load_n(&a->ring->tls_sel, __ATOMIC_ACQUIRE);
    if (sel && sel != gs)
        return;
    register_key(this, s, t, key);
}

// A clone of parent that shares its mm. Without CLONE_SETTLS the child
// runs on its parent's TLS block: their key names neither of them.
void Impl::agent_clone(Thread *parent, Thread *child, unsigned long flags) {
    Space *s = space_of(parent);
    Agent *a = s ? s->agent.get() : nullptr;
    if (!a || (flags & CLONE_VFORK))
        return;
    agent_note_thread(parent);
    if (!(flags & CLONE_SETTLS) && parent->key) {
        HDBG("%d: cloned without its own TLS from %d: thread pointer %#x by thread id\n",
             child->tid, parent->tid, parent->key);
        child->key = parent->key;
        child->key_noted = true;
        mark_ambiguous(a, parent->key);
    }
}

// The agent's int3: a question of a thread (agent/ring.h), answered at
// once: nothing in the ring is waited for (a thread's own slot may be in
// it, not yet published, under a signal handler that asks).
bool Impl::on_agent_trap(Thread *t) {
    Space *s = space_of(t);
    if (!s || !s->agent || !fetch_regs(t) || t->regs.ip - 1 != s->agent->remote + agent_trap_at)
        return false;
    Agent *a = s->agent.get();
    uint32_t q = t->regs.ax, arg = t->regs.cx;
    uint32_t answer = ORVIK_ANSWER_SKIP;
    if (detaching || s->abandoned || !a->reader_->sound()) {
        answer = ORVIK_ANSWER_SKIP;
    } else if (q == ORVIK_ASK_THREAD) {
        if (register_key(this, s, t, arg)) {
            answer = ORVIK_ANSWER_KEY;
            if (Thread *p = t->vfork_parent ? (threads.count(t->vfork_parent)
                                                   ? threads[t->vfork_parent]
                                                   : nullptr)
                                            : nullptr)
                p->key = arg; // the same thread pointer, the parent's own
        } else {
            answer = ORVIK_ANSWER_TID;
            t->regs.cx = uint32_t(t->tid);
        }
    } else if (q == ORVIK_ASK_RETURN) {
        // Returns to arg are caught from now on: an int3 at once, a jump
        // when the space can be held; the agent is told before it goes on.
        catch_returns_at(s, arg);
        table_add(a->ring->returns, arg);
        answer = ORVIK_ANSWER_CAUGHT;
    }
    t->regs.ax = answer;
    t->regs_dirty = true;
    return true;
}

bool Impl::agent_own_stop(Thread *t, WaitStatus st) {
    Space *s = space_of(t);
    return s && s->agent && st.type() == WaitStatus::SIGNAL_STOP && st.stop_sig() == SIGTRAP &&
           fetch_regs(t) && t->regs.ip - 1 == s->agent->remote + agent_trap_at;
}

// A thread that stopped (a signal on its way, a group stop, an interrupt)
// between taking a slot and publishing it: the record is finished here
// from its draft, and the thread goes on after its publication. A signal
// handler that then hits a probe, or a stop of any length, never holds
// the ring back. What its registers say is checked as any ring content is.
void Impl::agent_finish_record(Thread *t, bool at_fault) {
    Space *s = space_of(t);
    Agent *a = s ? s->agent.get() : nullptr;
    if (!a || !a->reader_->sound() || !fetch_regs(t) || (at_fault && agent_rdtsc_at(t)))
        return;
    uint32_t to = a->remote + agent_published_at;
    uint32_t seq = held_slot({t->regs.ip, t->regs.flags, t->regs.bx, t->regs.cx},
                             a->remote + agent_reserved_at, to, a->ring_at(),
                             a->reader_->tail(), RING_CAPACITY),
             n = seq - 1;
    orvik_record draft;
    if (!seq || !s->read(t->regs.si, &draft, sizeof draft))
        return;
    orvik_record &rec = a->records[n & (RING_CAPACITY - 1)];
    constexpr size_t skip = offsetof(orvik_record, what);
    std::memcpy(reinterpret_cast<uint8_t *>(&rec) + skip, reinterpret_cast<uint8_t *>(&draft) + skip,
                sizeof rec - skip);
    uint64_t now = tsc_now();
    rec.tsc_lo = uint32_t(now);
    rec.tsc_hi = uint32_t(now >> 32);
    __atomic_store_n(&rec.seq, seq, __ATOMIC_RELEASE);
    t->regs.ip = to;
    t->regs_dirty = true;
    HDBG("%d: stopped inside its record %u: finished for it\n", t->tid, n);
}

// Whether the thread stands at one of the agent's rdtsc instructions.
bool Impl::agent_rdtsc_at(Thread *t) {
    Space *s = space_of(t);
    Agent *a = s ? s->agent.get() : nullptr;
    if (!a || !fetch_regs(t) || t->regs.ip < a->remote ||
        t->regs.ip - a->remote + 2 > agent_image_size)
        return false;
    const uint8_t *at = a->local + (t->regs.ip - a->remote);
    return at[0] == 0x0f && at[1] == 0x31;
}

// The agent's rdtsc faulted: the thread may not read the time-stamp
// counter (seccomp's strict mode turns it off, as prctl(PR_SET_TSC) can).
// The tracer reads it for it and the program never sees the fault.
bool Impl::agent_rdtsc_fault(Thread *t) {
    siginfo_t si{};
    if (!agent_rdtsc_at(t) || ::ptrace(PTRACE_GETSIGINFO, t->tid, nullptr, &si) != 0 ||
        si.si_code <= 0)
        return false;
    uint64_t now = tsc_now();
    t->regs.ax = uint32_t(now);
    t->regs.dx = uint32_t(now >> 32);
    t->regs.ip += 2;
    t->regs_dirty = true;
    return true;
}

// A thread let run untraced: its record finished if it holds one, and not
// left between the alive word and the int3 (the word said alive, and no
// tracer would take the trap).
void Impl::agent_let_go(Thread *t) {
    Space *s = space_of(t);
    Agent *a = s ? s->agent.get() : nullptr;
    if (!a || !fetch_regs(t))
        return;
    agent_finish_record(t, false);
    uint32_t ip = t->regs.ip;
    if (ip >= a->remote + agent_ask_at && ip <= a->remote + agent_trap_at) {
        t->regs.ip = a->remote + agent_skipped_at;
        t->regs_dirty = true;
    }
}

void Impl::agent_forget_thread(Thread *t) {
    Space *s = space_of(t);
    Agent *a = s ? s->agent.get() : nullptr;
    if (!a)
        return;
    for (auto it = a->keys.begin(); it != a->keys.end();)
        if (it->second == t) {
            if (!t->vfork_parent && !a->ambiguous.count(it->first))
                table_remove(a->ring->threads, it->first);
            it = a->keys.erase(it);
        } else {
            ++it;
        }
    // A key shared no longer (the clone that shared it is gone) names its
    // one thread again.
    if (t->key && a->ambiguous.count(t->key)) {
        Thread *only = nullptr;
        int users = 0;
        for (Thread *m : s->members)
            if (m != t && m->key == t->key && !m->exit_reported) {
                only = m;
                ++users;
            }
        if (users <= 1) {
            a->ambiguous.erase(t->key);
            if (only) {
                a->keys[t->key] = only;
                table_add(a->ring->threads, t->key);
            }
        }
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
    if (!s->agent)
        return;
    count_losses(s);
    {
        kernel::table_guard g(lock);
        hits_lost += lost_here;
        lost_here = 0;
    }
    __atomic_store_n(&s->agent->ring->alive, ORVIK_GONE, __ATOMIC_SEQ_CST);
    s->agent->reader_->close();
    for (auto &[addr, site] : s->sites)
        if (site.is_inline)
            unpatch_inline(s, site);
}

// The process wrote over its ring: nothing more is read from it, its
// agent records nothing more, every probe comes out of it and none goes
// in again; its threads run on, still followed (their ends are the
// session's to see). Other processes are traced on.
void Impl::agent_end_tracing(Space *s) {
    Agent *a = s->agent.get();
    if (!a || s->abandoned)
        return;
    std::string why = a->reader_->corrupt();
    std::set<pid_t> tgids;
    for (Thread *m : s->members)
        tgids.insert(m->task.tgid);
    pid_t first = tgids.empty() ? 0 : *tgids.begin();
    HDBG("%d: its ring is corrupt: %s; tracing ends\n", first, why.c_str());
    {
        kernel::table_guard g(lock);
        if (rings_corrupt++ == 0)
            ring_corrupt_why = "process " + std::to_string(first) + ": " + why;
    }
    __atomic_store_n(&a->ring->alive, ORVIK_GONE, __ATOMIC_SEQ_CST);
    s->abandoned = true;
    for (pid_t tgid : tgids)
        kernel::uprobe_forget_process(tgid);
    for (auto &[addr, site] : s->sites) {
        if (site.is_inline)
            unpatch_inline(s, site);
        else
            s->write(addr, site.orig, 1);
    }
    s->sites.clear();
    std::erase_if(s->hold_queue, [](const HoldOp &op) { return op.kind == HoldOp::UPGRADE; });
    std::vector<Thread *> members(s->members.begin(), s->members.end());
    for (Thread *m : members)
        drop_returns(m);
}

namespace {

// Whether every thread of s is gone or on its way: each one's exit seen,
// or the process a zombie, gone, or with a SIGKILL pending (a process
// killed stops for its exit only once the tracer lets it).
bool dying(const Space *s) {
    pid_t tgid = 0;
    bool exited = true;
    for (const Thread *m : s->members)
        if (!m->exit_reported) {
            exited = false;
            tgid = m->task.tgid;
        }
    if (exited)
        return true;
    std::string state = status_field(tgid, "State");
    if (state.empty() || state[0] == 'Z' || state[0] == 'X')
        return true;
    for (const char *set : {"ShdPnd", "SigPnd"}) {
        std::string mask = status_field(tgid, set);
        if (!mask.empty() && (std::strtoull(mask.c_str(), nullptr, 16) >> (SIGKILL - 1) & 1))
            return true;
    }
    return false;
}

} // namespace

// Hits the agent dropped (the ring full for too long) and slots the
// reader gave up, since they were last counted; the count is the
// session's once heartbeat() or the detach hands it on.
void Impl::count_losses(Space *s) {
    Agent *a = s ? s->agent.get() : nullptr;
    if (!a)
        return;
    uint32_t dropped = __atomic_load_n(&a->ring->dropped, __ATOMIC_RELAXED);
    if (int32_t(dropped - a->dropped_seen) > 0)
        lost_here += dropped - a->dropped_seen;
    a->dropped_seen = dropped;
    // A slot given up in a process that is dying was being written when
    // the kill came: that hit dies with the process (as a breakpoint's
    // stop that a kill overtakes shows none); the tracer lost nothing.
    uint32_t skipped = a->reader_->skipped();
    if (skipped != a->skipped_seen && !dying(s))
        lost_here += skipped - a->skipped_seen;
    a->skipped_seen = skipped;
}

// Every jiffy: what the rings lost so far becomes the session's count, and
// while the drains hold records back for the trace's reader (it is behind,
// and reads), the rings' writers are told to keep waiting.
void Impl::heartbeat() {
    std::vector<Space *> with;
    {
        kernel::table_guard g(spaces_lock);
        for (auto &[tgid, mm] : spaces)
            if (space_of(mm)->agent)
                with.push_back(space_of(mm));
    }
    for (Space *s : with) {
        count_losses(s);
        if (relay_waiting)
            __atomic_fetch_add(&s->agent->ring->vouched, 1u, __ATOMIC_RELEASE);
    }
    if (lost_here) {
        kernel::table_guard g(lock);
        hits_lost += lost_here;
        lost_here = 0;
    }
}

bool agent_owns(Space *s, uint32_t ip) {
    return s && s->agent && s->agent->in_code(ip);
}

uint32_t agent_region(Space *s, uint32_t *size) {
    if (!s || !s->agent)
        return 0;
    *size = s->agent->layout.file();
    return s->agent->remote;
}

RingLosses World::ring_losses() const {
    kernel::table_guard g(impl_->lock);
    return {impl_->hits_lost, impl_->rings_corrupt, impl_->ring_corrupt_why};
}

} // namespace host
