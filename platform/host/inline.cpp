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
// the patch safe; otherwise it stays a trap. The file itself, its ring
// and the agent's questions are agent_file.cpp's.
//
// Returns are caught at their function's exits where every exit can be
// patched, else at their return sites as with traps: the agent asks the
// tracer (its one int3, a stop) the first time a return address is seen,
// and the tracer catches returns there before the call goes on.
#include <cstring>
#include <set>

#include "host/agent_file.h"
#include "host/internal.h"
#include "kernel/uprobes.h"

#ifdef ORVIK_HOST_PATCH
#include <algorithm>
#include <capstone/capstone.h>

#include "host/patch/patch.h"
#endif

namespace host {

namespace {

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
} // namespace host
