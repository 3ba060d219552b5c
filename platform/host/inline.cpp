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
// the patch safe from the whole image; otherwise it stays a trap. The
// file itself, its ring and the agent's questions are agent_file.cpp's.
//
// The analysis plans a function's patches together (patch::plan_function):
// the entry's, and its exits' when its returns are wanted, none meeting
// another or any patch already in the space (every site's bytes, the
// padding of short jumps, the calls made calls of stubs). Where five bytes
// do not fit, the entry takes a short jump into dead padding nearby (a
// site of its own, `Site::pad`), or keeps its int3 while each direct call
// of the function calls its stub instead (sites `Site::call`). These go
// with their entry: dropped with it (`Site::exits`).
//
// Returns are caught at their function's exits where every exit can be
// patched, else at their return sites as with traps: the agent asks the
// tracer (its one int3, a stop) the first time a return address is seen,
// and the tracer catches returns there before the call goes on.
#include <cstring>
#include <deque>
#include <set>
#include <tuple>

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

// The mapping of s (tid's process) that holds addr. While the space is
// held for its patches, the mappings are read once for all of them.
[[maybe_unused]] bool region_of(Space *s, pid_t tid, uint32_t addr, Region *out) {
    if (!s->held_maps)
        s->held_maps = std::make_shared<const std::vector<MapsEntry>>(read_maps(tid));
    for (const MapsEntry &e : *s->held_maps)
        if (addr >= e.start && addr < e.end) {
            *out = e;
            return true;
        }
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
    c.push_back(0x68), put32(c, a->ring_at());                    // push $ring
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
    std::vector<uint8_t> bytes; // the function's, as the program has them
    patch::Extent mapping;      // the file's mapping that holds it
};

// The plans of functions, by file, made once for every process that runs
// the file: planning decodes the whole function and asks the file's index,
// the same work in each process. A plan depends on the function's bytes as
// the process has them (each process's own are read and compared: one
// whose bytes differ gets a plan of its own), on the bytes other patches
// hold, and on where the file is mapped only by a shift of every address
// in it. Which of those patches matter: a jump's, a short jump's and the
// exits' bytes lie within the function or within a short jump's reach of
// it (`PlanCache::REACH`), and a tactic is taken only when those before it
// failed, so a plan that lies there whole depends on the patches there
// alone. A refusal (trying the call sites asks of patches anywhere) is
// kept with every patch of the function's mapping, and reused only where
// the file is mapped at the same place (its reason names addresses).
struct Impl::PlanCache {
    struct Key {
        const patch::CodeFile *file;
        uint32_t link; // the site, in the file's addresses
        bool exits;
        bool operator<(const Key &o) const {
            return std::tie(file, link, exits) < std::tie(o.file, o.link, o.exits);
        }
    };
    struct Made {
        std::shared_ptr<const patch::CodeFile> file; // keeps `Key::file` what it was
        uint32_t bias = 0;
        patch::Extent function; // in the file's addresses
        std::vector<uint8_t> bytes;
        // Near the function (or, `wide`, in its whole mapping), in the
        // file's addresses, sorted.
        bool wide = false;
        std::vector<patch::Extent> taken;
        patch::FunctionPlan plan;
    };
    // A few variants a site (processes whose bytes or patches differ).
    static constexpr size_t VARIANTS = 4;
    // Around the function: where its plans' bytes and their padding lie.
    static constexpr uint32_t REACH = 256;
    std::map<Key, std::deque<Made>> made;
};

namespace {

// The code of the image at addr in tid's process: its file (kept, with its
// index, while it stays the same), where it is mapped, the function there.
bool code_at(Space *s, pid_t tid, uint32_t addr, Code *code, std::string *why) {
    Region reg;
    if (!region_of(s, tid, addr, &reg) || reg.path.empty() || reg.path[0] != '/') {
        *why = "not in a file";
        return false;
    }
    code->file = patch::CodeFile::open(reg.path, why);
    if (!code->file)
        return false;
    if (!code->file->bias_of(reg.start, reg.offset, &code->bias)) {
        *why = "not in a file";
        return false;
    }
    auto fn = code->file->function_at(addr, code->bias);
    if (!fn) {
        *why = "no function extent (no sized symbol, no frame information)";
        return false;
    }
    code->fn = *fn;
    code->mapping = {reg.start, reg.end};
    patch::Extent at = patch::plan_bytes(fn->extent);
    code->bytes.resize(at.size());
    if (!s->read_original(at.start, code->bytes.data(), code->bytes.size())) {
        *why = "unreadable";
        return false;
    }
    return true;
}

// Every address of p moved by delta (the same code mapped elsewhere).
void shift(patch::Plan &p, uint32_t delta) {
    p.addr += delta;
    if (p.tactic == patch::Tactic::short_jump)
        p.pad += delta;
    for (uint32_t &c : p.calls)
        c += delta;
    for (size_t i = 0; i < p.count; ++i) {
        patch::Insn &in = p.insns[i];
        in.addr += delta;
        if (in.op != patch::Op::copy && in.op != patch::Op::call_indirect)
            in.target += delta;
    }
}

bool within(const patch::Plan &p, patch::Extent e) {
    for (const patch::Extent &c : p.covers())
        if (c.start < e.start || c.end > e.end)
            return false;
    return true;
}

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

} // namespace
#endif

void Impl::note_way(uint32_t addr, const std::string &name, bool inline_, const std::string &how) {
    ProbeSite &p = probe_sites[addr];
    p.addr = addr;
    if (!name.empty() || p.name.empty())
        p.name = name;
    p.inline_ = inline_;
    p.how = how;
}

std::string Impl::symbol_at(Space *s, uint32_t addr) {
#ifdef ORVIK_HOST_PATCH
    for (Thread *m : s->members) {
        if (m->exit_reported)
            continue;
        // Read afresh: the space need not be held here, and a held space's
        // mappings are kept only while it is.
        Region reg;
        bool found = false;
        for (const MapsEntry &e : read_maps(m->tid))
            if (addr >= e.start && addr < e.end) {
                reg = e;
                found = true;
                break;
            }
        std::string why;
        uint32_t bias = 0;
        if (!found || reg.path.empty() || reg.path[0] != '/')
            return "";
        auto file = patch::CodeFile::open(reg.path, &why);
        if (!file || !file->bias_of(reg.start, reg.offset, &bias))
            return "";
        return file->name_at(addr, bias);
    }
#else
    (void)s;
    (void)addr;
#endif
    return "";
}

#ifdef ORVIK_HOST_PATCH
// The plan of the function in `code` for its site at addr: one made for
// another process of the same file when everything it depends on is the
// same here, else a new one (kept for the next process).
patch::FunctionPlan Impl::plan_of(Space *s, const Code &code, uint32_t addr,
                                  const patch::PlanOptions &options) {
    const uint32_t bias = code.bias;
    // The patches of [from, to), but the site's own, in the file's
    // addresses (sites are kept by address: a range, in order).
    auto patches_in = [&](uint32_t from, uint32_t to) {
        std::vector<patch::Extent> v;
        for (auto it = s->sites.lower_bound(from >= SITE_MAX ? from - uint32_t(SITE_MAX) : 0);
             it != s->sites.end() && it->first < to; ++it)
            if (it->first != addr && it->first + it->second.length > from)
                v.push_back({it->first - bias, it->first + it->second.length - bias});
        return v;
    };
    const patch::Extent around = {
        std::max(code.mapping.start,
                 code.fn.extent.start - std::min(code.fn.extent.start, PlanCache::REACH)),
        std::min(code.mapping.end, code.fn.extent.end + PlanCache::REACH)};
    std::vector<patch::Extent> near = patches_in(around.start, around.end), wide;
    bool have_wide = false;
    const patch::Extent function = {code.fn.extent.start - bias, code.fn.extent.end - bias};
    if (!plan_cache)
        plan_cache = std::make_shared<PlanCache>();
    PlanCache::Key key{code.file.get(), addr - bias, options.exits};
    auto &variants = plan_cache->made[key];
    for (const PlanCache::Made &m : variants) {
        if (m.function != function || m.bytes != code.bytes)
            continue;
        if (m.wide) {
            if (m.bias != bias)
                continue;
            if (!have_wide) {
                wide = patches_in(code.mapping.start, code.mapping.end);
                have_wide = true;
            }
            if (m.taken != wide)
                continue;
        } else if (m.taken != near) {
            continue;
        }
        // Elsewhere in memory: only a plan whose words name no address (a
        // reason exits were refused may) moves with the code.
        if (m.bias != bias && m.plan.no_exits.find("0x") != std::string::npos)
            continue;
        patch::FunctionPlan fp = m.plan;
        if (uint32_t delta = bias - m.bias) {
            shift(fp.entry.plan, delta);
            for (patch::Plan &x : fp.exits)
                shift(x, delta);
        }
        ++plans_reused;
        return fp;
    }
    // Every byte another patch of the space holds.
    std::vector<patch::Extent> taken;
    for (auto &[at, other] : s->sites)
        if (at != addr)
            taken.push_back({at, at + other.length});
    patch::FunctionPlan fp = patch::plan_function(code.bytes.data(), code.fn.extent, addr,
                                                  &code.file->index(), bias, options, taken);
    ++plans_made;
    HDBG("plan of %#x made (%zu made, %zu reused; %zu variants here)\n", addr, plans_made,
         plans_reused, variants.size());
    PlanCache::Made m{code.file, bias, function, code.bytes, false, {}, fp};
    bool near_enough = fp.entry.ok() && within(fp.entry.plan, around), in_mapping = true;
    for (const patch::Plan &x : fp.exits)
        near_enough = near_enough && within(x, around);
    // A plan with bytes outside the mapping (calls from another part of
    // the file) is not kept: the patches the key holds are the mapping's.
    if (fp.entry.ok() && !within(fp.entry.plan, code.mapping))
        in_mapping = false;
    for (const patch::Plan &x : fp.exits)
        in_mapping = in_mapping && within(x, code.mapping);
    if (!in_mapping)
        return fp;
    if (near_enough) {
        m.taken = std::move(near);
    } else {
        m.wide = true;
        m.taken = have_wide ? std::move(wide) : patches_in(code.mapping.start, code.mapping.end);
    }
    if (variants.size() >= PlanCache::VARIANTS)
        variants.pop_front();
    variants.push_back(std::move(m));
    return fp;
}
#endif

// Makes the int3 site at op.addr a jump into a stub, the space held; an
// entry whose function has return probes gets its function's exits
// patched too where it can (then no return site is ever needed).
bool Impl::run_upgrade(Space *s, HoldOp &op) {
#ifdef ORVIK_HOST_PATCH
    auto it = s->sites.find(op.addr);
    if (it == s->sites.end() || it->second.is_inline || it->second.number >= 0 ||
        !it->second.live())
        return true;
    Site &site = it->second;
    std::string name;
    auto fallback = [&](const std::string &why) {
        HDBG("site %#x stays a trap: %s\n", op.addr, why.c_str());
        if (site.entry_refs) {
            trap_sites++;
            note_way(op.addr, name, false, why);
        }
        return true;
    };
    if (!s->agent && !s->agent_failed) {
        if (!make_agent(s))
            s->agent_failed = true;
        s->hold_text(); // the agent's file is mapped now
    }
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
    std::string err;
    bool found = code_at(s, any->tid, op.addr, &code, &err);
    if (code.file)
        name = code.file->name_at(op.addr, code.bias);
    if (!found)
        return fallback(err);

    patch::PlanOptions options;
    options.exits = site.entry_refs && returns_probed(s, op.addr) &&
                    !(!code.fn.name.empty() &&
                      code.file->function_named(code.fn.name + ".cold", code.bias));
    patch::FunctionPlan fp = plan_of(s, code, op.addr, options);
    if (!fp.entry.ok())
        return fallback(fp.entry.why);
    const patch::Plan &entry = fp.entry.plan;
    switch (patchable(s, entry, op)) {
    case Patchable::later:
        return false;
    case Patchable::no:
        return fallback("a thread stays inside");
    case Patchable::yes:
        break;
    }
    for (const patch::Plan &x : fp.exits)
        if (patchable(s, x, op) != Patchable::yes) {
            fp.exits.clear();
            fp.no_exits = "a thread inside an exit";
            break;
        }

    Agent *a = s->agent.get();
    // Site numbers (the ring's table of kinds) go to entries first: exits
    // only while there are numbers for them, this entry and every site
    // still queued.
    const uint32_t sites_max = a->layout.sites, code_size = a->layout.code;
    if (s->numbered.size() >= sites_max)
        return fallback("too many sites (" + std::to_string(sites_max) + " in a process)");
    size_t queued = 0;
    for (const HoldOp &q : s->hold_queue)
        queued += q.kind == HoldOp::UPGRADE;
    if (s->numbered.size() + fp.exits.size() + 1 + queued > sites_max) {
        fp.exits.clear();
        fp.no_exits = "too many sites";
    }
    // And room for the stubs: the entry's, then its exits' (a stub is a
    // record sequence and relocated code, aligned: at most stub_max).
    const uint32_t stub_max =
        (uint32_t(record_sequence(a, 0, 0, 0).size() + patch::RELOCATED_MAX) + 15) & ~15u;
    if (a->stub_next + stub_max > code_size)
        return fallback("no room for stubs");
    if (a->stub_next + stub_max * (fp.exits.size() + 1) > code_size) {
        fp.exits.clear();
        fp.no_exits = "no room for their stubs";
    }
    // Exits first (they need nothing of the entry), so that the entry's
    // first hit already knows its returns are caught there.
    bool exits = !fp.exits.empty() && install_exits(s, site, fp.exits);
    int number = int(s->numbered.size());
    uint32_t at = a->remote + a->stub_next;
    std::vector<uint8_t> stub = record_sequence(a, at, op.addr, number);
    patch::Relocated rel = patch::relocate(entry, at + uint32_t(stub.size()));
    stub.insert(stub.end(), rel.code.begin(), rel.code.end());
    // The entry not placed after all: its exits go too.
    auto not_placed = [&](const std::string &why) {
        for (uint32_t e : site.exits)
            if (auto x = s->sites.find(e); x != s->sites.end()) {
                unpatch_inline(s, x->second);
                s->sites.erase(x);
            }
        site.exits.clear();
        return fallback(why);
    };
    std::string how;
    switch (entry.tactic) {
    case patch::Tactic::jump:
        if (!install(s, site, entry, stub, number))
            return not_placed("no room for stubs, or unwritable");
        how = "a jump over " + std::to_string(entry.length) + " bytes";
        break;
    case patch::Tactic::short_jump:
        if (!install_short(s, site, entry, stub, number))
            return not_placed("no room for stubs, or unwritable");
        how = "a short jump to padding at " + hex(entry.pad);
        break;
    case patch::Tactic::call_sites: {
        unsigned n = install_calls(s, site, entry, stub, number);
        if (!n)
            return not_placed("no call could be rewritten");
        how = "its " + std::to_string(n) + " call" + (n == 1 ? "" : "s") +
              " made calls of its stub, a breakpoint for any other way in";
        break;
    }
    }
    site.exits_caught = exits;
    set_site_kind(s, site);
    if (site.entry_refs) {
        inline_sites++;
        if (exits)
            how += ", returns at its " + std::to_string(fp.exits.size()) + " exit" +
                   (fp.exits.size() == 1 ? "" : "s");
        else if (options.exits)
            how += ", returns at return sites (" + fp.no_exits + ")";
        note_way(op.addr, name, true, how);
    }
    HDBG("site %#x inline, stub %#x: %s\n", op.addr, site.stub, how.c_str());
    return true;
#else
    (void)s;
    (void)op;
    return true;
#endif
}

#ifdef ORVIK_HOST_PATCH
// Whether every thread of the held space s allows the patch now, and no
// other site meets it.
Impl::Patchable Impl::patchable(Space *s, const patch::Plan &p, HoldOp &op) {
    // Only a site that starts less than SITE_MAX bytes before a byte of the
    // plan can meet it.
    for (const patch::Extent &c : p.covers())
        for (auto it = s->sites.lower_bound(c.start >= SITE_MAX ? c.start - uint32_t(SITE_MAX) : 0);
             it != s->sites.end() && it->first < c.end; ++it)
            if (it->first != op.addr && p.meets({it->first, it->first + it->second.length}))
                return Patchable::no;
    for (Thread *m : s->members) {
        if (!m->stopped || m->exit_reported || !fetch_regs(m))
            continue;
        if (p.inside(m->regs.ip))
            return ++op.tries < 20 ? Patchable::later : Patchable::no;
    }
    return Patchable::yes;
}

namespace {

// The stub goes into the space's code; false when there is no room.
bool put_stub(Agent *a, const std::vector<uint8_t> &stub, uint32_t *at) {
    if (a->stub_next + stub.size() > a->layout.code)
        return false;
    *at = a->remote + a->stub_next;
    std::memcpy(a->local + a->stub_next, stub.data(), stub.size());
    a->stub_next = (a->stub_next + uint32_t(stub.size()) + 15) & ~15u;
    return true;
}

} // namespace

// The stub goes into the space's code, then the jump over the displaced
// bytes (every thread is stopped: it goes in whole).
bool Impl::install(Space *s, Site &site, const patch::Plan &p, const std::vector<uint8_t> &stub,
                   int number) {
    Agent *a = s->agent.get();
    if (a->stub_next + stub.size() > a->layout.code || site.avail < patch::JUMP_SIZE)
        return false;
    uint8_t jmp[5] = {0xe9};
    uint32_t rel32 = (a->remote + a->stub_next) - (p.addr + 5);
    std::memcpy(jmp + 1, &rel32, 4);
    if (!s->write(p.addr, jmp, sizeof jmp)) {
        s->write(p.addr, site.orig, 1);
        if (site.live() && !site.is_inline)
            s->write(p.addr, &INT3, 1);
        return false;
    }
    uint32_t at = 0;
    put_stub(a, stub, &at);
    s->numbered.push_back(p.addr);
    site.number = number;
    site.is_inline = true;
    site.length = 5;
    site.stub = at;
    return true;
}

// A short jump: the long jump to the stub in the padding (a site of its
// own, which goes with this one), then the jmp rel8 to it.
bool Impl::install_short(Space *s, Site &site, const patch::Plan &p,
                         const std::vector<uint8_t> &stub, int number) {
    Agent *a = s->agent.get();
    if (a->stub_next + stub.size() > a->layout.code || site.avail < patch::SHORT_JUMP_SIZE)
        return false;
    Site *pad = add_site_inline(s, p.pad);
    if (!pad || pad->avail < patch::JUMP_SIZE)
        return false;
    uint8_t jmp[5] = {0xe9};
    uint32_t rel32 = (a->remote + a->stub_next) - (p.pad + 5);
    std::memcpy(jmp + 1, &rel32, 4);
    const uint8_t shrt[2] = {0xeb, uint8_t(p.pad - (p.addr + 2))};
    if (!s->write(p.pad, jmp, sizeof jmp)) {
        s->sites.erase(p.pad);
        return false;
    }
    pad->is_inline = true;
    pad->pad = true;
    pad->length = 5;
    if (!s->write(p.addr, shrt, sizeof shrt)) {
        s->write(p.addr, site.orig, 1);
        if (site.live() && !site.is_inline)
            s->write(p.addr, &INT3, 1);
        s->write(p.pad, pad->orig, 5);
        s->sites.erase(p.pad);
        return false;
    }
    uint32_t at = 0;
    put_stub(a, stub, &at);
    s->numbered.push_back(p.addr);
    site.number = number;
    site.is_inline = true;
    site.length = 2;
    site.stub = at;
    site.exits.push_back(p.pad);
    return true;
}

// The call sites: the entry keeps its int3 (any other way in stops there)
// and gets a stub, which each call of it calls instead (its return
// address is the call's own). A call whose bytes are not the direct call
// of the entry, or that another site holds, is left as it is. How many
// calls were rewritten.
unsigned Impl::install_calls(Space *s, Site &entry, const patch::Plan &p,
                             const std::vector<uint8_t> &stub, int number) {
    Agent *a = s->agent.get();
    if (a->stub_next + stub.size() > a->layout.code)
        return 0;
    const uint32_t at = a->remote + a->stub_next;
    unsigned n = 0;
    for (uint32_t c : p.calls) {
        uint8_t orig[5];
        uint32_t rel = 0;
        if (s->sites.count(c) || !s->read_original(c, orig, sizeof orig) || orig[0] != 0xe8 ||
            (std::memcpy(&rel, orig + 1, 4), c + 5 + rel != p.addr))
            continue;
        Site *call = add_site_inline(s, c);
        if (!call)
            continue;
        uint8_t bytes[5] = {0xe8};
        uint32_t rel32 = at - (c + 5);
        std::memcpy(bytes + 1, &rel32, 4);
        if (call->avail < 5 || !s->write(c, bytes, sizeof bytes)) {
            s->sites.erase(c);
            continue;
        }
        call->is_inline = true;
        call->length = 5;
        entry.exits.push_back(c);
        ++n;
    }
    if (!n)
        return 0;
    uint32_t put = 0;
    put_stub(a, stub, &put);
    s->numbered.push_back(p.addr);
    entry.number = number;
    entry.stub = at;
    return n;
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
// slot), and returns. All or none (the plan has them all).
bool Impl::install_exits(Space *s, Site &entry, const std::vector<patch::Plan> &plans) {
    std::vector<uint32_t> done;
    auto undo = [&] {
        for (uint32_t e : done)
            if (auto it = s->sites.find(e); it != s->sites.end()) {
                unpatch_inline(s, it->second);
                s->sites.erase(it);
            }
        entry.exits.clear();
        return false;
    };
    // Each exit: its relocated instructions up to the ret, the record, the
    // ret itself (the relocated code's jump back after it is never reached).
    for (const patch::Plan &p : plans) {
        Site *site = add_site_inline(s, p.addr);
        if (!site)
            return undo();
        Agent *a = s->agent.get();
        uint32_t at = a->remote + a->stub_next;
        int number = int(s->numbered.size());
        if (uint32_t(number) >= a->layout.sites) {
            s->sites.erase(p.addr);
            return undo();
        }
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
            return undo();
        }
        site->exit = true;
        site->pinned = true;
        set_site_kind(s, *site);
        entry.exits.push_back(p.addr);
        done.push_back(p.addr);
        HDBG("exit at %#x caught (stub %#x)\n", p.addr, site->stub);
    }
    return true;
}
#endif

// The jump comes out while threads may run: an int3 first (a thread that
// meets it stops and runs the original), then the bytes after it, then
// the first byte. A thread inside the stub finishes there and jumps back
// to original text. The long jump of a short one stays in its padding
// unless every thread is stopped outside it: a thread that took the short
// jump just now would run on into the padding (dead bytes, and the stub
// stays mapped, recording nothing).
void Impl::unpatch_inline(Space *s, Site &site) {
    if (site.pad) {
        for (Thread *m : s->members)
            if (!m->exit_reported &&
                (!m->stopped || !fetch_regs(m) ||
                 (m->regs.ip >= site.addr && m->regs.ip < site.addr + site.length)))
                return;
        s->write(site.addr, site.orig, site.length);
        return;
    }
    s->write(site.addr, &INT3, 1);
    s->write(site.addr + 1, site.orig + 1, site.length - 1u);
    s->write(site.addr, site.orig, 1);
    if (s->agent && site.number >= 0)
        __atomic_store_n(&s->agent->kinds[site.number], uint8_t(0), __ATOMIC_RELEASE);
}
} // namespace host
