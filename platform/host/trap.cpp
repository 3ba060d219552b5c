// Probes by trap. A site is an int3 at an address of a space: at a probe
// address (an entry probe, or the function entry of a return probe), and
// at the return site of every open call of a return probe (the address
// its return address names, shared by every call that returns there,
// counted, taken out when no call needs it). Nothing on the stack is
// rewritten: the return that fires is the open call of that thread whose
// return address was held in exactly the slot the return popped (stack
// pointer at the return site = the entry's stack pointer + 4), so
// unwinders, backtrace(), exceptions and stack-switching code see the
// program's own return addresses.
//
// A hit stops the thread with SIGTRAP; the tracer runs the module's
// handlers as that thread with its registers, then emulates the displaced
// instruction (emulate.h) and resumes after it: one stop per hit, and the
// int3 never leaves the text. An instruction the emulator does not take
// is stepped with its byte put back while every other thread of the
// space is held.
//
// Calls whose return cannot come any more (longjmp, an exception or a
// cancellation unwinding past them, pthread_exit) stay open until a new
// call stores its return address in the same slot, or the thread exits or
// execs; they never give a line. A function entered with the slot of an
// open call still holding that call's return address, where the
// instruction before it is a direct call of the open call's function, was
// reached by a jump out of it (a tail call): that call is not over, it
// returns with this one, through the same slot (the newest first).
#include <cstring>
#include <sys/ptrace.h>
#include <sys/uio.h>

#include "host/internal.h"
#include "kernel/timer.h"
#include "kernel/uprobes.h"
#include "kernel/utrace.h"

namespace host {

namespace {

// Memory as the thread's own instructions would reach it: these calls
// honour page protections (a store to read-only memory fails, and the
// emulator then leaves the instruction to the processor, which faults as
// it would have untraced).
MemAccess user_memory(pid_t tid) {
    return {[tid](uint32_t a, void *b, size_t n) {
                iovec l{b, n}, r{reinterpret_cast<void *>(uintptr_t(a)), n};
                return ::process_vm_readv(tid, &l, 1, &r, 1, 0) == ssize_t(n);
            },
            [tid](uint32_t a, const void *b, size_t n) {
                iovec l{const_cast<void *>(b), n}, r{reinterpret_cast<void *>(uintptr_t(a)), n};
                return ::process_vm_writev(tid, &l, 1, &r, 1, 0) == ssize_t(n);
            }};
}

Site *site_at(Space *s, uint32_t addr) {
    auto it = s->sites.find(addr);
    return it == s->sites.end() ? nullptr : &it->second;
}

// An int3 at addr in s (a new site, or one more user of an old one);
// null when the text cannot be read or written.
Site *add_site(Space *s, uint32_t addr) {
    if (Site *site = site_at(s, addr))
        return site;
    Site site;
    site.addr = addr;
    while (site.avail < SITE_MAX &&
           s->read_original(addr + uint32_t(site.avail), &site.orig[site.avail], 1))
        ++site.avail;
    if (site.avail == 0 || !s->write(addr, &INT3, 1))
        return nullptr;
    s->ever.insert(addr);
    return &(s->sites[addr] = site);
}

} // namespace

int Impl::place_site(pid_t tgid, uint32_t addr, bool entry) {
    tracer_only();
    kernel::mm_struct *mm = get_space(tgid);
    if (!mm)
        return -ESRCH;
    int rc = place_site(space_of(mm), addr, entry);
    kernel::mmput(mm);
    return rc;
}

// An entry probe (or one more open call returning at addr): an int3 now,
// which is safe while the space's threads run; inline probes patch it
// with a jump once the space can be held.
int Impl::place_site(Space *s, uint32_t addr, bool entry) {
    tracer_only();
    if (s->abandoned)
        return 0; // its tracing ended (agent_file.cpp): nothing goes in
    Site *site = add_site(s, addr);
    if (!site)
        return -EFAULT;
    if (entry && site->entry_refs++ == 0) {
        placed.fetch_add(1);
        if (site->is_inline)
            inline_sites++;
        else if (inline_wanted())
            queue_upgrade(s, addr); // counts the way it takes
        else
            trap_sites++;
        set_site_kind(s, *site);
    }
    if (!entry)
        site->return_refs++;
    HDBG("site at %#x (entry %u, returns %u)\n", addr, site->entry_refs, site->return_refs);
    return 0;
}

void Impl::drop_site(Space *s, uint32_t addr, bool entry) {
    Site *site = site_at(s, addr);
    if (!site)
        return;
    unsigned &refs = entry ? site->entry_refs : site->return_refs;
    if (refs)
        --refs;
    if (site->live()) {
        set_site_kind(s, *site);
        return;
    }
    std::vector<uint32_t> exits = std::move(site->exits);
    if (site->is_inline)
        unpatch_inline(s, *site);
    else
        s->write(addr, site->orig, 1);
    s->sites.erase(addr);
    // Its function's exits served its return probes only.
    for (uint32_t e : exits)
        if (Site *x = site_at(s, e)) {
            unpatch_inline(s, *x);
            s->sites.erase(e);
        }
}

Site *Impl::add_site_inline(Space *s, uint32_t addr) {
    if (s->sites.count(addr))
        return nullptr;
    Site site;
    site.addr = addr;
    while (site.avail < SITE_MAX &&
           s->read_original(addr + uint32_t(site.avail), &site.orig[site.avail], 1))
        ++site.avail;
    if (site.avail == 0)
        return nullptr;
    s->ever.insert(addr);
    return &(s->sites[addr] = site);
}

// Returns to addr are caught from now on, for as long as the space is
// traced (the agent was told so, and asks no more): an int3 now, a jump
// once the space can be held.
void Impl::catch_returns_at(Space *s, uint32_t addr) {
    Site *site = add_site(s, addr);
    if (!site)
        return;
    site->pinned = true;
    if (site->is_inline)
        set_site_kind(s, *site);
    else
        queue_upgrade(s, addr);
}

// The open calls at `slot` are over (their frame is gone): no line.
void Impl::take_return(Thread *t, uint32_t slot) {
    auto it = t->returns.find(slot);
    if (it == t->returns.end())
        return;
    uint32_t ret = it->second;
    t->returns.erase(it);
    t->callees.erase(slot);
    t->opened.erase(slot);
    kernel::uprobe_drop_instances_at(&t->task, slot);
    if (!t->exit_returns.erase(slot))
        if (Space *s = space_of(t))
            drop_site(s, ret, false);
}

void Impl::drop_returns(Thread *t) {
    Space *s = space_of(t);
    for (auto &[slot, ret] : t->returns)
        if (s && !t->exit_returns.count(slot))
            drop_site(s, ret, false);
    t->returns.clear();
    t->callees.clear();
    t->exit_returns.clear();
    t->opened.clear();
    kernel::uprobe_drop_instances(&t->task);
}

// Whether the entry of `entry` with the return address `ret_addr` in
// `slot` is a tail jump out of the call open there: the slot still holds
// that call's return address, and the call that stored it called another
// function directly. Anything else (the same function again, a call
// through a pointer) is a new call, the old frame gone.
bool Impl::tail_called(Thread *t, Space *s, uint32_t slot, uint32_t entry, uint32_t ret_addr) {
    auto r = t->returns.find(slot);
    auto c = t->callees.find(slot);
    if (r == t->returns.end() || r->second != ret_addr || c == t->callees.end() ||
        c->second == entry)
        return false;
    uint8_t call[5];
    if (!s->read_original(ret_addr - 5, call, sizeof call) || call[0] != 0xe8)
        return false;
    int32_t rel;
    std::memcpy(&rel, call + 1, sizeof rel);
    return ret_addr + uint32_t(rel) == c->second;
}

// A return through one of the thread's open calls: the calls whose return
// address sat just below the stack pointer, returning here (more than one
// after tail calls, the newest first).
void Impl::hit_return(Thread *t, Space *s, kernel::pt_regs at) {
    uint32_t popped = at.sp - 4, addr = at.ip;
    auto r = t->returns.find(popped);
    if (r == t->returns.end() || r->second != addr)
        return;
    t->returns.erase(r);
    t->callees.erase(popped);
    // The instances open at the slot (the call's, and those of calls
    // tail-jumped into from it), each taken once: a look for one more
    // would pass every open call of the thread (a deep recursion's, at
    // each of its returns).
    unsigned calls = 1;
    if (auto o = t->opened.find(popped); o != t->opened.end()) {
        calls = o->second;
        t->opened.erase(o);
    }
    kernel::task_struct *k = &t->task;
    k->regs = &at;
    {
        kernel::AsTask as(k, 0);
        for (unsigned i = 0; i < calls && kernel::uretprobe_handle_return_at(k, &at, popped) != 0;
             ++i) {
        }
    }
    k->regs = &t->regs;
    if (!t->exit_returns.erase(popped))
        drop_site(s, addr, false);
}

// Entry probes at at.ip: the return address is read, never replaced; a
// return probe there opens a call, caught at its return site.
void Impl::hit_entry(Thread *t, Space *s, kernel::pt_regs at, uint32_t ret_addr) {
    kernel::task_struct *k = &t->task;
    const bool tail = tail_called(t, s, at.sp, at.ip, ret_addr);
    if (!tail)
        take_return(t, at.sp); // a new call in that slot: the old frame is gone
    Site *entry = site_at(s, at.ip);
    bool at_exits = entry && entry->exits_caught;
    size_t before = kernel::uprobe_pending_returns(k);
    k->regs = &at;
    {
        kernel::AsTask as(k, 0);
        kernel::uprobe_handle_hit(k, at.ip, &at, ret_addr, at.sp);
    }
    k->regs = &t->regs;
    if (kernel::uprobe_pending_returns(k) > before && tail) {
        t->opened[at.sp] += unsigned(kernel::uprobe_pending_returns(k) - before);
        // Caught as the open call's return is, unless that was at its own
        // exits and this function has none caught: then at the return
        // site.
        if (t->exit_returns.count(at.sp) && !at_exits) {
            if (place_site(s, ret_addr, false) == 0)
                t->exit_returns.erase(at.sp);
            else
                take_return(t, at.sp); // no way to see them return
        }
    } else if (kernel::uprobe_pending_returns(k) > before) {
        t->opened[at.sp] = unsigned(kernel::uprobe_pending_returns(k) - before);
        // Caught at the function's exits, or at its return site.
        if (at_exits) {
            t->returns[at.sp] = ret_addr;
            t->callees[at.sp] = at.ip;
            t->exit_returns.insert(at.sp);
        } else if (place_site(s, ret_addr, false) == 0) {
            t->returns[at.sp] = ret_addr;
            t->callees[at.sp] = at.ip;
        } else {
            kernel::uprobe_drop_instances_at(k, at.sp); // no way to see it return
            t->opened.erase(at.sp);
        }
    }
}

// An int3 of ours: a return through one of the thread's open calls, the
// entry probes there, then the displaced instruction.
bool Impl::on_breakpoint(Thread *t) {
    if (!fetch_regs(t))
        return false;
    Space *s = space_of(t);
    if (!s)
        return false;
    uint32_t addr = t->regs.ip - 1;
    Site *site = site_at(s, addr);
    if (!site || site->is_inline) {
        if (!s->ever.count(addr))
            return false;
        // Taken out (or made a jump) while this hit was on its way: run
        // what is there now.
        uint8_t now = 0;
        s->read(addr, &now, 1);
        HDBG("%d: hit at %#x after its site went (%s, byte %#x, %zu sites)\n", t->tid, addr,
             site ? "inline" : "none", now, s->sites.size());
        t->regs.ip = addr;
        t->regs_dirty = true;
        return true;
    }
    kernel::pt_regs at = t->regs;
    at.ip = addr;
    refresh_comm(t); // the name at the hit (prctl renames)
    {
        HitClock at_the_hit;
        hit_return(t, s, at);
        site = site_at(s, addr);
        if (site && site->entry_refs) {
            uint32_t ret_addr = 0;
            s->read(remote_ptr<uint32_t>(at.sp), &ret_addr);
            hit_entry(t, s, at, ret_addr);
        }
    }

    // The displaced instruction. The handlers may have taken the probes
    // out: then the original is back in place and runs there.
    site = site_at(s, addr);
    if (!site || site->is_inline) {
        t->regs = at;
        t->regs_dirty = true;
        return true;
    }
    kernel::pt_regs after = at;
    MemAccess mem = user_memory(t->tid);
    if (emulate_insn(site->orig, std::min(site->avail, EMULATE_MAX), &after, &mem)) {
        t->regs = after;
        t->regs_dirty = true;
        return true;
    }
    // Not emulated: step it with the original byte back in place while
    // every other thread of the space is held.
    t->regs = at;
    t->regs_dirty = true;
    queue_step(s, t, addr);
    return true;
}

void Impl::queue_step(Space *s, Thread *t, uint32_t addr) {
    t->stepping = addr;
    HoldOp op{HoldOp::STEP};
    op.tid = t->tid;
    s->hold_queue.push_back(op);
}

// The front of s's queue steps once every other thread of s is stopped
// (service() interrupts them and calls this when they are).
void Impl::start_step(Space *s) {
    tracer_only();
    pid_t tid = s->hold_queue.front().tid;
    s->hold_queue.pop_front();
    auto it = threads.find(tid);
    if (it == threads.end())
        return;
    Thread *t = it->second;
    s->holder = tid;
    HDBG("%d: steps %#x, the space held\n", tid, t->stepping);
    if (Site *site = site_at(s, t->stepping))
        s->write(t->stepping, site->orig, 1);
    store_regs(t);
    t->regs_valid = false;
    t->stopped = false;
    t->quiesced = false;
    t->step_sent = true;
    ::ptrace(PTRACE_SINGLESTEP, t->tid, nullptr, nullptr);
}

// The stepped instruction ran (or the thread is gone): the int3 goes back,
// and the space's other threads may run again.
void Impl::step_done(Thread *t) {
    Space *s = space_of(t);
    uint32_t addr = t->stepping;
    t->stepping = 0;
    t->step_sent = false;
    HDBG("%d: stepped %#x\n", t->tid, addr);
    if (!s)
        return;
    if (Site *site = site_at(s, addr); site && !site->is_inline) {
        s->write(addr, &INT3, 1);
        // pushf stored the trap flag the step set: the program's flags
        // never had it.
        bool pushf = site->orig[0] == 0x9c || (site->orig[0] == 0x66 && site->orig[1] == 0x9c);
        if (pushf && t->stopped && fetch_regs(t)) {
            uint32_t fl = 0;
            if (s->read(remote_ptr<uint32_t>(t->regs.sp), &fl) && (fl & 0x100)) {
                fl &= ~0x100u;
                s->write(remote_ptr<uint32_t>(t->regs.sp), fl);
            }
        }
    }
    if (s->holder == t->tid)
        s->holder = 0;
    std::vector<Thread *> others(s->members.begin(), s->members.end());
    for (Thread *o : others)
        if (o != t && threads.count(o->tid))
            settle(o);
}

// Whether a SIGTRAP came from an int3 of ours: the byte before ip holds
// (or held) one. NOTE: the registers decide, not the siginfo; a SIGTRAP
// sent by kill() to a thread that just passed one of our addresses would
// be taken for a hit, which spares every hit a call.
bool Impl::our_int3(Thread *t) {
    Space *s = space_of(t);
    if (!s || !fetch_regs(t))
        return false;
    return s->ever.count(t->regs.ip - 1) > 0;
}

// A fork child's copy of the text keeps none of the parent's int3s.
void Impl::restore_text(Space *child, Space *parent, const std::map<uint32_t, uint32_t> *) {
    for (auto &[addr, site] : parent->sites)
        child->write(addr, site.orig, site.length);
}

// The uprobe hooks run in whatever thread registers; the work is the
// tracer's.
int Impl::register_hook(const kernel::uprobe *u, kernel::uprobe_type) {
    Impl *w = the_impl;
    if (!w)
        return -ESRCH;
    if (u->vaddr > 0xffffffffUL)
        return -EINVAL;
    int rc = 0;
    pid_t tgid = u->pid;
    uint32_t vaddr = uint32_t(u->vaddr);
    w->call([&] { rc = w->place_site(tgid, vaddr, true); });
    return rc;
}

namespace {

// Runs fn(space) in the tracer on the space of process tgid, if any.
template <typename Fn> void with_space_of(pid_t tgid, Fn fn) {
    Impl *w = the_impl;
    if (!w)
        return;
    w->call([&] {
        kernel::mm_struct *mm = w->get_space(tgid);
        if (!mm)
            return;
        fn(w, space_of(mm));
        kernel::mmput(mm);
    });
}

} // namespace

// Before probes of a process go, the hits it already recorded are run.
void Impl::flush_hook(pid_t tgid) {
    with_space_of(tgid, [](Impl *w, Space *s) { w->drain(s, true); });
}

void Impl::unregister_hook(pid_t tgid, unsigned long vaddr, bool) {
    with_space_of(tgid, [vaddr](Impl *w, Space *s) { w->drop_site(s, uint32_t(vaddr), true); });
}

} // namespace host
