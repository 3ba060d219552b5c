// Probes inline. A site's first instructions are replaced by a jump into a
// stub in a file mapped into the process (agent/ring.h); the stub calls
// the agent (agent/agent.c), which appends a record of the hit (thread,
// registers, return address, time-stamp counter) to a ring shared with
// the tracer, then runs the displaced instructions, relocated, and jumps
// back. No stop per hit: the tracer drains the rings and runs the module's
// handlers from each record as that thread, with the record's registers,
// and with the kernel layer's clock reading the hit's own counter.
//
// Every site starts as an int3 (safe to write while threads run) and is
// made a jump once its space is held (every thread stopped: at the exec
// stop of a command, an attach, a fork child's first stop, or by
// interrupting them), and only where the patch analysis (patch/) shows
// the patch safe; otherwise it stays a trap. The file is made by system
// calls injected into a stopped thread (memfd_create, mmap2, mprotect,
// close), its registers restored afterwards.
//
// Returns are caught at their return sites as with traps: the agent asks
// the tracer (its one int3, a stop) the first time a return address is
// seen, and the tracer catches returns there before the call goes on;
// the same for the first hit of each thread, whose thread pointer then
// names it. A vfork child runs with its parent's thread pointer until it
// execs or exits: meanwhile that key names the child.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/agent/ring.h"
#include "host/internal.h"
#include "host/ring_reader.h"
#include "kernel/regset.h"
#include "kernel/relay.h"
#include "kernel/timer.h"
#include "kernel/utrace.h"

#ifdef ORVIK_HOST_PATCH
#include <algorithm>
#include <capstone/capstone.h>

#include "host/patch/patch.h"
#endif

namespace host {

#ifdef ORVIK_HOST_AGENT
extern const uint8_t agent_image[];
extern const size_t agent_image_size;
#endif

namespace {

constexpr uint32_t CODE_SIZE = 64 * 1024;       // the agent and the stubs
constexpr uint32_t RING_CAPACITY = 16384;        // records
constexpr uint32_t HEADER_SIZE = (sizeof(orvik_ring) + 4095) & ~4095u;
constexpr uint32_t FILE_SIZE = CODE_SIZE + HEADER_SIZE + RING_CAPACITY * sizeof(orvik_record);
constexpr uint32_t TRAP_OFFSET = 5; // the agent's int3 (agent.c: agent_image, agent_trap)

static_assert(sizeof(orvik_record) == 64);
static_assert((RING_CAPACITY & (RING_CAPACITY - 1)) == 0);

// i386 system call numbers (all but munmap are the agent's: unused in a
// build without it).
[[maybe_unused]] constexpr long NR_close = 6, NR_munmap = 91, NR_mprotect = 125, NR_mmap2 = 192,
               NR_memfd_create = 356;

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

[[maybe_unused]] void put32(std::vector<uint8_t> &c, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        c.push_back(uint8_t(v >> (8 * i)));
}

using Region = MapsEntry;

// The mapping of tid's process that holds addr.
[[maybe_unused]] bool region_of(pid_t tid, uint32_t addr, Region *out) {
    for (MapsEntry &e : read_maps(tid))
        if (addr >= e.start && addr < e.end) {
            *out = std::move(e);
            return true;
        }
    return false;
}

// Where the ELF file is mapped relative to its own addresses: the address
// of file offset 0 in the process minus the lowest loadable address.
[[maybe_unused]] bool load_bias(pid_t tid, const Region &r, uint32_t *bias) {
    std::string img = read_file(r.path);
    if (img.size() < 52 || img.compare(0, 4, "\177ELF") != 0 || img[4] != 1)
        return false;
    auto u32 = [&](size_t o) {
        uint32_t v;
        std::memcpy(&v, img.data() + o, 4);
        return v;
    };
    auto u16 = [&](size_t o) {
        uint16_t v;
        std::memcpy(&v, img.data() + o, 2);
        return v;
    };
    uint32_t phoff = u32(28);
    uint16_t phentsize = u16(42), phnum = u16(44);
    for (uint16_t i = 0; i < phnum; ++i) {
        size_t ph = phoff + size_t(i) * phentsize;
        if (ph + 32 > img.size() || u32(ph) != 1 /* PT_LOAD */)
            continue;
        uint32_t p_offset = u32(ph + 4), p_vaddr = u32(ph + 8);
        // The segment this region maps: same page offset.
        if ((p_offset & ~4095u) != r.offset)
            continue;
        *bias = r.start - (p_vaddr & ~4095u);
        return true;
    }
    (void)tid;
    return false;
}

} // namespace

struct Agent {
    int fd = -1;              // the tracer's descriptor of the process's file
    uint8_t *local = nullptr; // the tracer's mapping of it
    uint32_t remote = 0;      // where the process has it
    uint32_t stub_next = 0;   // first free byte of the code part
    orvik_ring *ring = nullptr;
    orvik_record *records = nullptr;
    std::unique_ptr<RingReader> reader_;
    std::unordered_map<uint32_t, Thread *> keys; // thread pointer -> thread

    ~Agent() {
        if (local)
            ::munmap(local, FILE_SIZE);
        if (fd >= 0)
            ::close(fd);
    }
    bool in_code(uint32_t ip) const { return ip >= remote && ip < remote + CODE_SIZE; }
};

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

bool Impl::inline_wanted() const {
#if defined(ORVIK_HOST_AGENT) && defined(ORVIK_HOST_PATCH)
    return cfg.inline_probes;
#else
    return false;
#endif
}

bool inline_available() {
#if defined(ORVIK_HOST_AGENT) && defined(ORVIK_HOST_PATCH)
    return true;
#else
    return false;
#endif
}

void Impl::queue_upgrade(Space *s, uint32_t addr) {
    if (!inline_wanted() || s->agent_failed)
        return;
    HoldOp op{HoldOp::UPGRADE};
    op.addr = addr;
    s->hold_queue.push_back(op);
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

#ifdef ORVIK_HOST_PATCH
namespace {

// The record sequence of a stub: save the registers, call the agent with
// the site's number and address, restore them. `at`: where it starts.
std::vector<uint8_t> record_sequence(const Agent *a, uint32_t at, uint32_t addr, int number) {
    std::vector<uint8_t> c = {0x9c, 0x60, 0xfc, 0x89, 0xe0, 0x50}; // pushfl pushal cld; push frame
    c.push_back(0x68), put32(c, addr);                            // push $addr
    c.push_back(0x68), put32(c, uint32_t(number));                // push $site
    c.push_back(0x68), put32(c, a->remote + CODE_SIZE);           // push $ring
    c.push_back(0xe8), put32(c, a->remote - (at + uint32_t(c.size()) + 4)); // call agent_hit
    c.insert(c.end(), {0x83, 0xc4, 0x10, 0x61, 0x9d}); // add $16,%esp; popal; popfl
    return c;
}

} // namespace

// The function around an address, its original bytes and its file.
struct Code {
    std::shared_ptr<const patch::CodeFile> file;
    patch::Function fn;
    uint32_t bias = 0;
    patch::Extent bytes_at;
    std::vector<uint8_t> bytes;
    const uint8_t *func() const { return bytes.data() + (fn.extent.start - bytes_at.start); }
};
#endif

// Makes the int3 site at op.addr a jump into a stub, the space held; an
// entry whose function has return probes gets its function's exits
// patched too where it can (then no return site is ever needed).
bool Impl::run_upgrade(Space *s, HoldOp &op) {
#ifdef ORVIK_HOST_PATCH
    auto it = s->sites.find(op.addr);
    if (it == s->sites.end() || it->second.is_inline || !it->second.live())
        return true;
    Site &site = it->second;
    auto fallback = [&](const std::string &why) {
        HDBG("site %#x stays a trap: %s\n", op.addr, why.c_str());
        if (site.entry_refs)
            trap_sites++;
        return true;
    };
    if (!s->agent && !s->agent_failed && !make_agent(s))
        s->agent_failed = true;
    if (!s->agent)
        return fallback("no agent in the process");
    Thread *any = nullptr;
    for (Thread *m : s->members)
        if (!m->exit_reported) {
            any = m;
            break;
        }
    if (!any)
        return true;
    Code code;
    Region reg;
    if (!region_of(any->tid, op.addr, &reg) || reg.path.empty() || reg.path[0] != '/' ||
        !load_bias(any->tid, reg, &code.bias))
        return fallback("not in a file");
    std::string err;
    code.file = patch::CodeFile::open(reg.path, &err);
    if (!code.file)
        return fallback(err);
    auto fn = code.file->function_at(op.addr, code.bias);
    if (!fn)
        return fallback("no function extent");
    code.fn = *fn;
    code.bytes_at = patch::plan_bytes(fn->extent);
    code.bytes.resize(code.bytes_at.size());
    if (!s->read_original(code.bytes_at.start, code.bytes.data(), code.bytes.size()))
        return fallback("unreadable");
    patch::Planned pl = patch::plan(code.func(), fn->extent, op.addr, code.file.get(), code.bias);
    if (!pl.ok())
        return fallback(pl.why);
    std::string why;
    switch (patchable(s, pl.plan, op)) {
    case Patchable::later:
        return false;
    case Patchable::no:
        return fallback("a thread stays inside, or another site");
    case Patchable::yes:
        break;
    }
    // Exits first (they need nothing of the entry), so that the entry's
    // first hit already knows its returns are caught there.
    bool exits = site.entry_refs && returns_probed(s, op.addr) && catch_exits(s, site, code, op);
    patch::Relocated rel;
    std::vector<uint8_t> stub;
    Agent *a = s->agent.get();
    uint32_t at = a->remote + a->stub_next;
    int number = int(s->numbered.size());
    if (number >= int(ORVIK_SITES_MAX))
        return fallback("too many sites");
    stub = record_sequence(a, at, op.addr, number);
    rel = patch::relocate(pl.plan, at + uint32_t(stub.size()));
    stub.insert(stub.end(), rel.code.begin(), rel.code.end());
    if (!install(s, site, pl.plan, stub, number))
        return fallback("no room for stubs, or unwritable");
    site.exits_caught = exits;
    set_site_kind(s, site);
    if (site.entry_refs)
        inline_sites++;
    HDBG("site %#x inline, stub %#x (%u bytes displaced%s)\n", op.addr, site.stub, pl.plan.length,
         exits ? ", exits caught" : "");
    return true;
#else
    (void)s;
    (void)op;
    return true;
#endif
}

#ifdef ORVIK_HOST_PATCH
// Whether every thread of the held space s allows the patch now.
Impl::Patchable Impl::patchable(Space *s, const patch::Plan &p, HoldOp &op) {
    for (auto &[addr, other] : s->sites)
        if (addr != p.addr && addr < p.resume() && addr + other.length > p.addr)
            return Patchable::no;
    for (Thread *m : s->members) {
        if (!m->stopped || m->exit_reported || !fetch_regs(m))
            continue;
        if (p.inside(m->regs.ip))
            return ++op.tries < 20 ? Patchable::later : Patchable::no;
    }
    return Patchable::yes;
}

// The stub goes into the space's code, then the jump over the displaced
// bytes (every thread is stopped: it goes in whole).
bool Impl::install(Space *s, Site &site, const patch::Plan &p, const std::vector<uint8_t> &stub,
                   int number) {
    Agent *a = s->agent.get();
    if (a->stub_next + stub.size() > CODE_SIZE || site.avail < patch::JUMP_SIZE)
        return false;
    uint32_t at = a->remote + a->stub_next;
    std::memcpy(a->local + a->stub_next, stub.data(), stub.size());
    uint8_t jmp[5] = {0xe9};
    uint32_t rel32 = at - (p.addr + 5);
    std::memcpy(jmp + 1, &rel32, 4);
    if (!s->write(p.addr, jmp, sizeof jmp)) {
        s->write(p.addr, site.orig, 1);
        if (site.live() && !site.is_inline)
            s->write(p.addr, &INT3, 1);
        return false;
    }
    a->stub_next = (a->stub_next + uint32_t(stub.size()) + 15) & ~15u;
    s->numbered.push_back(p.addr);
    site.number = number;
    site.is_inline = true;
    site.length = 5;
    site.stub = at;
    return true;
}

bool Impl::returns_probed(Space *s, uint32_t addr) {
    std::set<pid_t> tgids;
    for (Thread *m : s->members)
        tgids.insert(m->task.tgid);
    for (pid_t tgid : tgids)
        if (kernel::uprobe_has_return_probe(tgid, addr))
            return true;
    return false;
}

// Returns of the function caught at its exits: each `ret` with the
// instructions before it is patched with a stub that runs them, records
// the return (the stack pointer at the ret is the return address's
// slot), and returns. Only when every exit can be (no tail jump out of
// the function, no part of it elsewhere): otherwise none is, and returns
// are caught at their return sites.
bool Impl::catch_exits(Space *s, Site &entry, const Code &code, HoldOp &op) {
    const patch::Extent f = code.fn.extent;
    if (!code.fn.name.empty() && code.file->function_named(code.fn.name + ".cold", code.bias))
        return false;
    csh cs;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &cs) != CS_ERR_OK)
        return false;
    cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
    std::vector<uint32_t> starts, rets;
    std::vector<uint8_t> ret_len;
    bool ok = true;
    {
        const uint8_t *p = code.func();
        size_t left = f.size();
        uint64_t at = f.start;
        cs_insn *insn = cs_malloc(cs);
        while (left && ok) {
            uint32_t here = uint32_t(at);
            if (!cs_disasm_iter(cs, &p, &left, &at, insn)) {
                ok = false;
                break;
            }
            starts.push_back(here);
            if (insn->id == X86_INS_RET) {
                rets.push_back(here);
                ret_len.push_back(uint8_t(insn->size));
            } else if (insn->id == X86_INS_RETF || insn->id == X86_INS_IRET ||
                       insn->id == X86_INS_IRETD) {
                ok = false;
            } else if (insn->id == X86_INS_JMP) {
                const cs_x86 &x = insn->detail->x86;
                if (x.op_count != 1 || x.operands[0].type != X86_OP_IMM ||
                    !f.contains(uint32_t(x.operands[0].imm)))
                    ok = false; // a tail jump (or one through a register)
            }
        }
        cs_free(insn, 1);
    }
    cs_close(&cs);
    if (!ok || rets.empty())
        return false;
    // A plan for each: the latest instruction start from which the
    // displaced bytes end with the ret.
    std::vector<patch::Plan> plans;
    for (size_t i = 0; i < rets.size(); ++i) {
        uint32_t end = rets[i] + ret_len[i];
        auto r = std::lower_bound(starts.begin(), starts.end(), rets[i]);
        bool found = false;
        for (auto b = r; b != starts.begin() && !found && r - b < 6;) {
            --b;
            if (end - *b < patch::JUMP_SIZE)
                continue;
            patch::Planned pl = patch::plan(code.func(), f, *b, code.file.get(), code.bias);
            if (pl.ok() && pl.plan.resume() == end && pl.plan.addr != entry.addr &&
                patchable(s, pl.plan, op) == Patchable::yes) {
                plans.push_back(pl.plan);
                found = true;
            }
        }
        if (!found)
            return false;
    }
    for (size_t i = 0; i < plans.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (plans[i].addr < plans[j].resume() && plans[j].addr < plans[i].resume())
                return false;
    // Each exit: its relocated instructions up to the ret, the record, the
    // ret itself (the relocated code's jump back after it is never reached).
    for (const patch::Plan &p : plans) {
        Site *site = add_site_inline(s, p.addr);
        if (!site)
            return false;
        Agent *a = s->agent.get();
        uint32_t at = a->remote + a->stub_next;
        int number = int(s->numbered.size());
        if (number >= int(ORVIK_SITES_MAX))
            return false;
        patch::Relocated rel = patch::relocate(p, at);
        size_t ret_at = rel.starts[p.count - 1];
        std::vector<uint8_t> stub(rel.code.begin(), rel.code.begin() + long(ret_at));
        std::vector<uint8_t> rec = record_sequence(a, at + uint32_t(stub.size()), p.addr, number);
        stub.insert(stub.end(), rec.begin(), rec.end());
        size_t ret_size = p.insns[p.count - 1].size;
        stub.insert(stub.end(), rel.code.begin() + long(ret_at),
                    rel.code.begin() + long(ret_at + ret_size));
        if (!install(s, *site, p, stub, number)) {
            s->sites.erase(p.addr);
            return false;
        }
        site->exit = true;
        site->pinned = true;
        set_site_kind(s, *site);
        entry.exits.push_back(p.addr);
        HDBG("exit at %#x caught (stub %#x)\n", p.addr, site->stub);
    }
    return true;
}
#endif

// The jump comes out while threads may run: an int3 first (a thread that
// meets it stops and runs the original), then the bytes after it, then
// the first byte. A thread inside the stub finishes there and jumps back
// to original text.
void Impl::unpatch_inline(Space *s, Site &site) {
    s->write(site.addr, &INT3, 1);
    s->write(site.addr + 1, site.orig + 1, site.length - 1u);
    s->write(site.addr, site.orig, 1);
    if (s->agent && site.number >= 0)
        __atomic_store_n(&s->agent->ring->kinds[site.number], uint8_t(0), __ATOMIC_RELEASE);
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
    if (hit & ORVIK_HIT_EXIT) {
        // As the return will find it: back in the caller, the return
        // address popped.
        at.ip = rec.ret_addr;
        at.sp = rec.sp + 4;
        hit_return(t, s, at);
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
                if (hit & ORVIK_HIT_EXIT) {
                    at.ip = ret_addr;
                    at.sp += 4;
                    hit_return(t, s, at);
                }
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
