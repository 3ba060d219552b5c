// Probes by trap. A site is an int3 at an address of a space: at a probe
// address (an entry probe, or the function entry of a return probe), and
// at the return site of every open call of a return probe (the address
// its return address names, shared by every call that returns there,
// counted, taken out when no call needs it). Nothing on the stack is
// rewritten: the return that fires is the open call of that thread whose
// return address was held in exactly the slot the return popped (the
// stack pointer at the return site is the slot + 4 + what its function's
// `ret $N` pops, read from its code: calls.h, exits.h), so unwinders,
// backtrace(), exceptions and stack-switching code see the program's own
// return addresses.
//
// A hit stops the thread with SIGTRAP; the tracer runs the module's
// handlers as that thread with its registers, then emulates the displaced
// instruction (emulate.h) and resumes after it: one stop per hit, and the
// int3 never leaves the text. An instruction the emulator does not take
// is stepped with its byte put back while every other thread of the
// space is held, and signals sent to the thread wait queued until the
// step is done (start_step).
//
// Calls whose return cannot come any more (longjmp, an exception or a
// cancellation unwinding past them, pthread_exit) stay open until a new
// call stores its return address in the same slot, or the thread exits or
// execs; they never give a line; a tail call returns with the call it
// jumped out of (calls.h).
//
// No thread is let go with one of our int3s' SIGTRAPs still queued for it
// (take_trap_in_flight), and no fork child with one of our int3s in its
// copy of the text (restore_text): either would die of the SIGTRAP.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <unistd.h>

#include "host/exits.h"
#include "host/internal.h"
#include "kernel/timer.h"
#include "kernel/uprobes.h"
#include "kernel/utrace.h"

#ifdef ORVIK_HOST_PATCH
#include "host/patch/patch.h"
#endif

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
    // Every site is out while detaching: none may come back (a hit still
    // in a ring, run now, would leave its return site's int3 behind).
    if (detaching)
        return -EBUSY;
    if (s->abandoned)
        return 0; // its tracing ended (agent_file.cpp): nothing goes in
    Site *site = add_site(s, addr);
    if (!site)
        return -EFAULT;
    if (entry && site->entry_refs++ == 0) {
        placed.fetch_add(1);
        if (site->is_inline)
            inline_sites++;
        else if (inline_wanted() && !s->agent_failed)
            queue_upgrade(s, addr); // counts the way it takes
        else {
            trap_sites++;
            note_way(addr, symbol_at(s, addr), false,
                     inline_wanted()       ? "no agent in the process"
                     : cfg.inline_probes   ? "inline probes are not built in here"
                                           : "--probes=trap");
        }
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
    if (detaching)
        return;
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
    std::optional<Calls::Call> c = t->calls.close(slot);
    if (!c)
        return;
    kernel::uprobe_drop_instances_at(&t->task, slot);
    if (!c->at_exits)
        if (Space *s = space_of(t))
            drop_site(s, c->ret, false);
}

void Impl::drop_returns(Thread *t) {
    Space *s = space_of(t);
    for (const Calls::Call &c : t->calls.clear())
        if (s && !c.at_exits)
            drop_site(s, c.ret, false);
    kernel::uprobe_drop_instances(&t->task);
}

namespace {

// The target of the direct call (e8 rel32) that ends at `ret`, if the
// instruction before it is one.
std::optional<uint32_t> call_before(Space *s, uint32_t ret) {
    uint8_t call[5];
    if (!s->read_original(ret - 5, call, sizeof call) || call[0] != 0xe8)
        return std::nullopt;
    int32_t rel;
    std::memcpy(&rel, call + 1, sizeof rel);
    return ret + uint32_t(rel);
}

#ifdef ORVIK_HOST_PATCH
// Where the ELF file of the mapping `r` lies relative to its own
// addresses: the address of the segment r maps less its own address.
bool file_bias(const MapsEntry &r, uint32_t *bias) {
    int fd = ::open(r.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t eh[52];
    bool ok = false;
    if (::pread(fd, eh, sizeof eh, 0) == ssize_t(sizeof eh) && std::memcmp(eh, "\177ELF", 4) == 0 &&
        eh[4] == 1) {
        uint32_t phoff;
        uint16_t phentsize, phnum;
        std::memcpy(&phoff, eh + 28, 4);
        std::memcpy(&phentsize, eh + 42, 2);
        std::memcpy(&phnum, eh + 44, 2);
        for (uint16_t i = 0; i < phnum && !ok && phentsize >= 32; ++i) {
            uint32_t ph[8];
            if (::pread(fd, ph, sizeof ph, off_t(phoff) + off_t(i) * phentsize) != ssize_t(sizeof ph))
                break;
            // PT_LOAD whose file offset is the one r maps.
            if (ph[0] == 1 && (ph[1] & ~4095u) == r.offset) {
                *bias = r.start - (ph[2] & ~4095u);
                ok = true;
            }
        }
    }
    ::close(fd);
    return ok;
}
#endif

// The functions of the files mapped in process `tid` as they are now.
FindFunction functions_of(pid_t tid) {
#ifdef ORVIK_HOST_PATCH
    auto maps = std::make_shared<std::vector<MapsEntry>>(read_maps(tid));
    return [maps](uint32_t addr) -> std::optional<FunctionCode> {
        for (const MapsEntry &r : *maps) {
            if (addr < r.start || addr >= r.end)
                continue;
            uint32_t bias = 0;
            if (r.path.empty() || r.path[0] != '/' || !file_bias(r, &bias))
                return std::nullopt;
            std::shared_ptr<const patch::CodeFile> file = patch::CodeFile::open(r.path);
            std::optional<patch::Function> fn = file ? file->function_at(addr, bias) : std::nullopt;
            if (!fn)
                return std::nullopt;
            FunctionCode f;
            f.start = fn->extent.start;
            f.end = fn->extent.end;
            f.bytes = file->read(fn->extent, bias);
            return f;
        }
        return std::nullopt;
    };
#else
    (void)tid;
    return [](uint32_t) -> std::optional<FunctionCode> { return std::nullopt; };
#endif
}

} // namespace

// How the returns of the function entered at `entry` pop: read from its
// code once per space (a fork child starts with its parent's).
std::shared_ptr<const Pops> Impl::pops_of(Thread *t, Space *s, uint32_t entry) {
    auto it = s->pops.find(entry);
    if (it != s->pops.end())
        return it->second;
    std::shared_ptr<const Pops> pops;
#ifdef ORVIK_HOST_PATCH
    // Read from the file: the same in every process of it, as long as the
    // functions followed are all in the entry's own mapping (elsewhere, a
    // library lies where it happens to).
    std::optional<MapsEntry> home;
    for (MapsEntry &r : read_maps(t->tid))
        if (entry >= r.start && entry < r.end)
            home = std::move(r);
    uint32_t bias = 0;
    std::shared_ptr<const patch::CodeFile> file;
    if (home && !home->path.empty() && home->path[0] == '/' && file_bias(*home, &bias))
        file = patch::CodeFile::open(home->path);
    auto key = std::make_pair(file.get(), entry - bias);
    if (file)
        if (auto k = pops_by_file.find(key); k != pops_by_file.end())
            pops = k->second.second;
    if (!pops) {
        bool away = false;
        FindFunction inner = functions_of(t->tid);
        FindFunction find = [&](uint32_t a) {
            away |= !home || a < home->start || a >= home->end;
            return inner(a);
        };
        pops = std::make_shared<const Pops>(exit_pops(entry, find));
        if (file && !away)
            pops_by_file[key] = {file, pops};
    }
#else
    pops = std::make_shared<const Pops>(exit_pops(entry, functions_of(t->tid)));
#endif
    HDBG("%#x returns popping %zu ways%s\n", entry, pops->n.size(),
         pops->unknown ? " and unknown others" : "");
    s->pops[entry] = pops;
    return pops;
}

// What the ret that ends the exit site at `site` pops: its stub runs the
// displaced instructions up to and with that ret, from the site on.
uint16_t Impl::exit_pop(Space *s, uint32_t site) {
    auto it = s->exit_pops.find(site);
    if (it != s->exit_pops.end())
        return it->second;
    uint16_t pop = 0;
    if (Site *x = site_at(s, site))
        pop = first_ret_pop(x->orig, x->avail, site).value_or(0);
    s->exit_pops[site] = pop;
    return pop;
}

// The call at `slot` returned: its handlers run (the call's, and those of
// calls tail-jumped into from it, each once: a look for one more would
// pass every open call of the thread, a deep recursion's, at each of its
// returns), as at `at`, back in the caller.
void Impl::end_call(Thread *t, Space *s, kernel::pt_regs at, uint32_t slot) {
    std::optional<Calls::Call> c = t->calls.close(slot);
    if (!c)
        return;
    kernel::task_struct *k = &t->task;
    k->regs = &at;
    {
        kernel::AsTask as(k, 0);
        for (unsigned i = 0;
             i < std::max(c->instances, 1u) && kernel::uretprobe_handle_return_at(k, &at, slot) != 0;
             ++i) {
        }
    }
    k->regs = &t->regs;
    if (!c->at_exits)
        drop_site(s, c->ret, false);
}

// A return site hit: the call of the thread whose slot the return popped,
// if it is one of them (calls.h).
void Impl::hit_return(Thread *t, Space *s, kernel::pt_regs at) {
    if (std::optional<uint32_t> slot = t->calls.returning(at.ip, at.sp))
        end_call(t, s, at, *slot);
}

void Impl::hit_exit(Thread *t, Space *s, kernel::pt_regs at, uint32_t ret_addr) {
    uint32_t slot = at.sp;
    if (!t->calls.exiting(slot, ret_addr))
        return;
    // As the return leaves it: back in the caller, the slot and what the
    // ret pops gone.
    at.sp = slot + 4 + exit_pop(s, at.ip);
    at.ip = ret_addr;
    end_call(t, s, at, slot);
}

// Entry probes at at.ip: the return address is read, never replaced; a
// return probe there opens a call, caught at its return site or at its
// function's exits.
void Impl::hit_entry(Thread *t, Space *s, kernel::pt_regs at, uint32_t ret_addr) {
    kernel::task_struct *k = &t->task;
    const uint32_t slot = at.sp;
    const bool tail =
        t->calls.tail(slot, at.ip, ret_addr, [s](uint32_t ret) { return call_before(s, ret); });
    if (!tail)
        take_return(t, slot); // a new call in that slot: the old frame is gone
    Site *entry = site_at(s, at.ip);
    bool at_exits = entry && entry->exits_caught;
    size_t before = kernel::uprobe_pending_returns(k);
    k->regs = &at;
    {
        kernel::AsTask as(k, 0);
        kernel::uprobe_handle_hit(k, at.ip, &at, ret_addr, slot);
    }
    k->regs = &t->regs;
    size_t opened = kernel::uprobe_pending_returns(k) - before;
    if (opened == 0)
        return;
    std::shared_ptr<const Pops> pops = pops_of(t, s, at.ip);
    if (tail) {
        t->calls.join(slot, unsigned(opened), pops);
        // Caught as the open call's return is, unless that was at its own
        // exits and this function has none caught: then at the return
        // site.
        const Calls::Call *c = t->calls.at(slot);
        if (c && c->at_exits && !at_exits) {
            if (place_site(s, ret_addr, false) == 0)
                t->calls.set_at_exits(slot, false);
            else
                take_return(t, slot); // no way to see them return
        }
        return;
    }
    Calls::Call c;
    c.slot = slot;
    c.ret = ret_addr;
    c.callee = at.ip;
    c.instances = unsigned(opened);
    c.at_exits = at_exits;
    c.pops = std::move(pops);
    if (at_exits || place_site(s, ret_addr, false) == 0)
        t->calls.open(c);
    else
        kernel::uprobe_drop_instances_at(k, slot); // no way to see it return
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
    if (site->loader)
        on_rendezvous(t, s); // loader.cpp
    refresh_comm(t); // the name at the hit (prctl renames)
    {
        HitClock at_the_hit;
        HitWatch seen(*this, t);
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
    Site *site = site_at(s, t->stepping);
    if (site)
        s->write(t->stepping, site->orig, 1);
    // What runs is what the text holds now (the site may have gone since
    // the hit, its byte back already).
    uint8_t insn[2] = {};
    t->step_pushf = s->read(t->stepping, insn, 2) &&
                    (insn[0] == 0x9c || (insn[0] == 0x66 && insn[1] == 0x9c));
    // Signals wait, queued, until the step is done: one taken at a stop of
    // the step could be handed in only later, at another stop, where the
    // kernel makes it a new one without its siginfo (sender, code, value),
    // and two would leave room for one. Not those an instruction raises
    // (the step's own SIGTRAP among them): the kernel forces a blocked one
    // through and resets its handler, which the program would see. A
    // system call (int $0x80, sysenter) keeps the program's mask: it may
    // read it.
    bool syscall = site && ((site->orig[0] == 0xcd && site->orig[1] == 0x80) ||
                            (site->orig[0] == 0x0f && site->orig[1] == 0x34));
    uint64_t raised = 0;
    for (int sig : {SIGTRAP, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS})
        raised |= 1ull << (sig - 1);
    t->step_masked = false;
    if (!syscall &&
        ::ptrace(PTRACE_GETSIGMASK, t->tid, (void *)sizeof t->step_mask, &t->step_mask) == 0) {
        uint64_t held = t->step_mask | ~raised;
        t->step_masked = ::ptrace(PTRACE_SETSIGMASK, t->tid, (void *)sizeof held, &held) == 0;
    }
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
    if (t->step_masked) {
        t->step_masked = false;
        ::ptrace(PTRACE_SETSIGMASK, t->tid, (void *)sizeof t->step_mask, &t->step_mask);
    }
    if (!s)
        return;
    if (Site *site = site_at(s, addr); site && !site->is_inline)
        s->write(addr, &INT3, 1);
    // pushf stored the trap flag the step set: the program's flags never
    // had it. Its site may be gone by now (the probes or every site taken
    // out while the step ran): the flags on the stack are wrong all the
    // same.
    if (t->step_pushf && t->stopped && fetch_regs(t)) {
        uint32_t fl = 0;
        if (s->read(remote_ptr<uint32_t>(t->regs.sp), &fl) && (fl & 0x100)) {
            fl &= ~0x100u;
            s->write(remote_ptr<uint32_t>(t->regs.sp), fl);
        }
    }
    t->step_pushf = false;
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

// A fork child's copy of the text keeps none of the parent's patches:
// every address the parent ever had one at gets its original bytes back
// where the copy differs. Not only the sites of now: the copy was made
// when the fork ran, and a site may have gone from the parent since (its
// other threads run meanwhile; a detach takes out every site before the
// fork is seen), which leaves the copy its int3, which the child, its
// own space knowing nothing of it, would die of.
void Impl::restore_text(Space *child, Space *parent) {
    constexpr size_t PATCH_MAX = 5; // an int3, or a jump
    for (uint32_t addr : parent->ever) {
        uint8_t orig[PATCH_MAX], now[PATCH_MAX];
        size_t n = PATCH_MAX;
        while (n > 0 && !(parent->read_original(addr, orig, n) && child->read(addr, now, n)))
            --n;
        for (size_t i = 0; i < n; ++i)
            if (now[i] != orig[i])
                child->write(addr + uint32_t(i), &orig[i], 1);
    }
}

// A SIGTRAP that an int3 of ours raised waits in the thread's own queue
// when another stop came first (the kernel reports an interrupt or a
// group stop before it dequeues a signal): its stop is still to come. Let
// go now, the thread would take it untraced and die of it; so it runs to
// that stop first, where the hit is taken (or, its site gone, the
// instruction runs again as the program's own), and is let go from there.
bool Impl::take_trap_in_flight(Thread *t) {
    if (!t->stopped || t->pending_sig || t->step_sent || t->stepping)
        return false;
    Space *s = space_of(t);
    if (!s || !fetch_regs(t))
        return false;
    uint32_t at = t->regs.ip - 1;
    if (!s->ever.count(at) && !agent_owns(s, at))
        return false;
    __ptrace_peeksiginfo_args q{};
    q.off = 0;
    q.flags = 0; // the thread's own queue, where a fault's signal goes
    q.nr = 8;
    siginfo_t queued[8];
    long n = ::ptrace(PTRACE_PEEKSIGINFO, t->tid, &q, queued);
    bool due = false;
    for (long i = 0; i < n && !due; ++i)
        due = queued[i].si_signo == SIGTRAP && queued[i].si_code == SI_KERNEL;
    if (!due)
        return false;
    HDBG("%d: a trap at %#x is on its way: taken before the thread goes\n", t->tid, at);
    store_regs(t);
    t->regs_valid = false;
    t->stopped = false;
    t->listening = false;
    t->quiesced = false;
    t->trap_due = true;
    ::ptrace(PTRACE_CONT, t->tid, nullptr, nullptr);
    return true;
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
