// Deciding what may be patched: every instruction of the function decoded
// with Capstone, the instructions at the probed address sorted by what
// running them elsewhere does to them, and the bytes a patch covers
// checked against everything the image's index knows to arrive there.
#include <algorithm>
#include <cstring>
#include <vector>

#include "host/patch/decode.h"
#include "host/patch/patch.h"

namespace host::patch {

using detail::Capstone;
using detail::Decoded;
using detail::format;
using detail::is_branch;
using detail::Kind;

namespace {

// Why `d` cannot be displaced at all, or "".
std::string unrunnable(const Decoded &d) {
    if (d.kind == Kind::stop || d.kind == Kind::far_jump)
        return format("%s at 0x%x cannot run elsewhere", d.mnemonic, d.addr);
    // relocate() writes a branch anew from its opcode and target, without prefixes, so a prefix
    // that changes its meaning would be lost.
    if (is_branch(d.kind) && (d.size_prefix || d.odd_prefix))
        return format("prefixed %s at 0x%x", d.mnemonic, d.addr);
    return {};
}

Insn to_insn(const Decoded &d) {
    Insn i;
    i.addr = d.addr;
    i.size = d.size;
    i.target = d.target;
    i.cond = d.cond;
    switch (d.kind) {
    case Kind::jmp: i.op = Op::jmp; break;
    case Kind::jcc: i.op = Op::jcc; break;
    case Kind::call: i.op = Op::call; break;
    case Kind::call_indirect: i.op = Op::call_indirect; break;
    case Kind::loop: i.op = Op::loop; break;
    // plain and ret run from their own bytes, and so does an indirect jmp, which plan_one()
    // accepts. stop and far_jump do not get here: both planners call unrunnable() first.
    default: i.op = Op::copy; break;
    }
    return i;
}

Planned refuse(std::string why) {
    Planned r;
    r.why = std::move(why);
    return r;
}

bool decode_function(const uint8_t *code, Extent f, std::vector<Decoded> *out,
                     std::string *why) {
    Capstone cs;
    if (!cs.ready()) {
        *why = "no disassembler";
        return false;
    }
    out->clear();
    for (uint32_t a = f.start; a < f.end;) {
        Decoded d;
        if (!cs.decode(code + (a - f.start), f.end - a, a, &d)) {
            *why = format("cannot decode at 0x%x", a);
            return false;
        }
        out->push_back(d);
        a += d.size;
    }
    return true;
}

bool meets(const Extent &a, const Extent &b) { return a.start < b.end && b.start < a.end; }

bool meets_any(const Plan &p, const std::vector<Extent> &taken) {
    for (const Extent &e : taken)
        if (p.meets(e))
            return true;
    return false;
}

// The function decoded once, for every plan made in it.
struct Function_ {
    const uint8_t *code;
    Extent f;
    const Index *index;
    uint32_t bias;
    std::vector<Decoded> insns;
    std::string why; // it cannot be planned in at all

    Function_(const uint8_t *c, Extent fn, const Index *ix, uint32_t b)
        : code(c), f(fn), index(ix), bias(b) {
        if (!decode_function(code, f, &insns, &why))
            return;
        for (const Decoded &d : insns) {
            if (d.kind == Kind::far_jump) {
                why = format("indirect jump at 0x%x", d.addr);
                return;
            }
            if (d.kind == Kind::jmp_indirect && !index) {
                why = format("indirect jump at 0x%x", d.addr);
                return;
            }
            if (is_branch(d.kind) && d.size_prefix) {
                why = format("%s with a size prefix at 0x%x", d.mnemonic, d.addr);
                return;
            }
        }
        if (index) {
            if (auto j = index->unknown_jump_in(f.start - bias, f.end - bias))
                why = format("indirect jump at 0x%x (its targets are unknown)", *j + bias);
        }
    }

    // The instruction starting at addr, or null.
    const Decoded *at(uint32_t addr, size_t *i = nullptr) const {
        auto it = std::lower_bound(insns.begin(), insns.end(), addr,
                                   [](const Decoded &d, uint32_t a) { return d.addr < a; });
        if (it == insns.end() || it->addr != addr)
            return nullptr;
        if (i)
            *i = size_t(it - insns.begin());
        return &*it;
    }

    // Why something arrives strictly inside `e` (which starts at an
    // instruction boundary), or "".
    std::string arrives(Extent e) const {
        for (const Decoded &d : insns)
            if ((is_branch(d.kind) || d.other_relative) && d.target > e.start && d.target < e.end)
                return format("branch at 0x%x lands inside", d.addr);
        if (!index)
            return {};
        auto a = index->arrival_in(e.start + 1 - bias, e.end - bias);
        if (!a)
            return {};
        const uint32_t from = a->from + bias, target = a->target + bias;
        switch (a->why) {
        case Index::Why::branch: return format("branch at 0x%x lands inside", from);
        case Index::Why::table:
            return format("jump table of 0x%x leads inside, to 0x%x", from, target);
        case Index::Why::symbol: return format("symbol at 0x%x inside", target);
        case Index::Why::frame: return format("frame description starts inside, at 0x%x", target);
        case Index::Why::landing_pad: return format("exception landing pad at 0x%x inside", target);
        case Index::Why::pattern:
            return format("bytes at 0x%x that do not decode may branch inside", from);
        }
        return {};
    }

    // Whether the indirect jump at addr goes through a table read whole
    // whose every entry is in the function.
    bool stays_inside(uint32_t addr) const {
        if (!index)
            return false;
        std::vector<uint32_t> entries = index->table_of(addr - bias);
        for (uint32_t e : entries)
            if (!f.contains(e + bias))
                return false;
        return !entries.empty();
    }

    // Whether a call returns to addr (a return site may be wanted there).
    bool returned_to(uint32_t addr) const {
        for (const Decoded &d : insns)
            if (d.calls && d.addr + d.size == addr)
                return true;
        return index && index->after_call(addr - bias);
    }

    // The jump over the instructions from addr.
    Planned jump(uint32_t addr) const {
        if (!f.contains(addr))
            return refuse(format("0x%x is outside the function", addr));
        if (!why.empty())
            return refuse(why);
        size_t first = 0;
        if (!at(addr, &first))
            return refuse(format("0x%x is not an instruction boundary", addr));
        Planned r;
        Plan &p = r.plan;
        p.addr = addr;
        size_t length = 0;
        size_t i = first;
        for (; length < JUMP_SIZE; ++i) {
            if (i == insns.size())
                return refuse(format("the function ends %zu bytes after 0x%x", length, addr));
            const Decoded &d = insns[i];
            std::string bad = unrunnable(d);
            if (!bad.empty())
                return refuse(bad);
            p.insns[p.count++] = to_insn(d);
            length += d.size;
        }
        p.length = static_cast<uint8_t>(length);
        memcpy(p.bytes.data(), code + (addr - f.start), length);

        // Only the last displaced instruction may call or end the flow.
        for (size_t k = first; k + 1 < i; ++k) {
            const Decoded &d = insns[k];
            if (d.kind == Kind::call || d.kind == Kind::call_indirect)
                return refuse(
                    format("call at 0x%x is not the last displaced instruction", d.addr));
            if (d.kind == Kind::jmp || d.kind == Kind::jmp_indirect || d.kind == Kind::ret)
                return refuse(format("%s at 0x%x is not the last displaced instruction",
                                     d.mnemonic, d.addr));
        }
        std::string in = arrives({addr, p.resume()});
        if (!in.empty())
            return refuse(in);
        if (!relocate(p, 0).ok)
            return refuse(format("an instruction at 0x%x does not relocate", addr));
        return r;
    }

    // A jmp rel8 over the one instruction at addr, into dead bytes that
    // hold the long jump.
    Planned short_jump(uint32_t addr, const std::vector<Extent> &taken) const {
        if (!index)
            return refuse("no index of the image");
        if (!f.contains(addr))
            return refuse(format("0x%x is outside the function", addr));
        if (!why.empty())
            return refuse(why);
        const Decoded *d = at(addr);
        if (!d)
            return refuse(format("0x%x is not an instruction boundary", addr));
        if (d->size < SHORT_JUMP_SIZE)
            return refuse(format("%s at 0x%x has fewer than 2 bytes", d->mnemonic, addr));
        std::string bad = unrunnable(*d);
        if (!bad.empty())
            return refuse(bad);
        Planned r;
        Plan &p = r.plan;
        p.addr = addr;
        p.length = d->size;
        p.count = 1;
        p.insns[0] = to_insn(*d);
        p.tactic = Tactic::short_jump;
        memcpy(p.bytes.data(), code + (addr - f.start), d->size);
        std::string in = arrives({addr, p.resume()});
        if (!in.empty())
            return refuse(in);
        if (!relocate(p, 0).ok)
            return refuse(format("%s at 0x%x does not relocate", d->mnemonic, addr));
        // rel8 reaches [next - 128, next + 127]: the slot starts there.
        const uint32_t next = addr + SHORT_JUMP_SIZE;
        const uint32_t lo = next >= 128 ? next - 128 : 0;
        const uint32_t hi = next + 127 + JUMP_SIZE;
        for (const Extent &e : index->padding_in(lo - bias, hi - bias)) {
            for (uint32_t s = e.start + bias; s + JUMP_SIZE <= e.end + bias; ++s) {
                if (s - lo > 255)
                    break;
                p.pad = s;
                if (!meets_any(p, taken) && !meets({s, s + uint32_t(JUMP_SIZE)}, {addr, p.resume()}))
                    return r;
            }
        }
        return refuse(format("no dead bytes within reach of 0x%x", addr));
    }

    // The calls of the function made calls of the stub; the entry keeps
    // its breakpoint.
    Planned call_sites(uint32_t addr, const std::vector<Extent> &taken) const {
        if (!index)
            return refuse("no index of the image");
        if (addr != f.start)
            return refuse("not a function's entry");
        const uint32_t link = addr - bias;
        if (!index->is_thunk(link) && !index->only_called(link))
            return refuse("not only ever called directly");
        const Decoded *d = at(addr);
        if (!d)
            return refuse(format("cannot decode at 0x%x", addr));
        std::string bad = unrunnable(*d);
        if (!bad.empty())
            return refuse(bad);
        Planned r;
        Plan &p = r.plan;
        p.addr = addr;
        p.length = d->size;
        p.count = 1;
        p.insns[0] = to_insn(*d);
        p.tactic = Tactic::call_sites;
        memcpy(p.bytes.data(), code + (addr - f.start), d->size);
        if (!relocate(p, 0).ok)
            return refuse(format("%s at 0x%x does not relocate", d->mnemonic, addr));
        for (uint32_t c : index->calls_of(link)) {
            // A call that is also a return address may be wanted as a
            // return site: it keeps its call of the function (and the
            // entry's breakpoint sees it).
            if (index->after_call(c) || index->arrival_in(c + 1, c + uint32_t(JUMP_SIZE)))
                continue;
            const Extent e{c + bias, c + bias + uint32_t(JUMP_SIZE)};
            bool free = true;
            for (const Extent &t : taken)
                free = free && !meets(e, t);
            if (free)
                p.calls.push_back(c + bias);
        }
        if (p.calls.empty())
            return refuse("no call of it can be rewritten");
        return r;
    }

    // The exits: for each ret, the jump over the instructions that end
    // with it, all or none.
    std::vector<Plan> exits(const Plan &entry, const std::vector<Extent> &taken,
                            std::string *no) const {
        if (!why.empty()) {
            *no = why;
            return {};
        }
        std::vector<size_t> rets;
        for (size_t i = 0; i < insns.size(); ++i) {
            const Decoded &d = insns[i];
            if (d.kind == Kind::ret)
                rets.push_back(i);
            else if (d.kind == Kind::jmp_indirect && stays_inside(d.addr))
                continue; // a switch within the function
            else if (d.kind == Kind::jmp_indirect || d.kind == Kind::far_jump) {
                *no = format("%s at 0x%x may leave the function", d.mnemonic, d.addr);
                return {};
            } else if ((d.kind == Kind::jmp || d.kind == Kind::jcc || d.kind == Kind::loop) &&
                       !f.contains(d.target)) {
                *no = format("tail jump at 0x%x", d.addr);
                return {};
            } else if (d.kind == Kind::stop && (std::strcmp(d.mnemonic, "retf") == 0 ||
                                                std::strncmp(d.mnemonic, "iret", 4) == 0)) {
                *no = format("%s at 0x%x", d.mnemonic, d.addr);
                return {};
            }
        }
        if (rets.empty()) {
            *no = "no ret";
            return {};
        }
        std::vector<Plan> plans;
        for (size_t r : rets) {
            const uint32_t end = insns[r].addr + insns[r].size;
            std::string last;
            bool found = false;
            for (size_t b = r + 1; b-- > 0 && !found && r - b < 6;) {
                if (end - insns[b].addr < JUMP_SIZE)
                    continue;
                // An exit's stub records the exit only: a return site at
                // its first byte would never be seen.
                // The reason given is the first candidate's (the closest).
                auto why_not = [&](std::string w) {
                    if (last.empty())
                        last = std::move(w);
                };
                if (returned_to(insns[b].addr)) {
                    why_not(format("the exit at 0x%x is a return address", insns[b].addr));
                    continue;
                }
                Planned pl = jump(insns[b].addr);
                if (!pl.ok()) {
                    why_not(pl.why);
                    continue;
                }
                if (pl.plan.resume() != end) {
                    why_not(format("no jump ends with the ret at 0x%x", insns[r].addr));
                    break;
                }
                // The entry's own byte too: with call sites, its breakpoint.
                bool clash = meets_any(pl.plan, taken) ||
                             pl.plan.meets({entry.addr, entry.addr + 1});
                for (const Extent &e : entry.covers())
                    clash = clash || pl.plan.meets(e);
                for (const Plan &o : plans)
                    for (const Extent &e : o.covers())
                        clash = clash || pl.plan.meets(e);
                if (clash) {
                    why_not(format("the exit at 0x%x meets another patch", insns[b].addr));
                    continue;
                }
                plans.push_back(pl.plan);
                found = true;
            }
            if (!found) {
                *no = last.empty() ? format("the ret at 0x%x has too little before it",
                                            insns[r].addr)
                                   : last;
                return {};
            }
        }
        return plans;
    }
};

} // namespace

bool Plan::inside(uint32_t ip) const {
    switch (tactic) {
    case Tactic::jump:
        return ip > addr && ip < resume();
    case Tactic::short_jump:
        return (ip > addr && ip < resume()) || (ip > pad && ip < pad + JUMP_SIZE);
    case Tactic::call_sites:
        for (uint32_t c : calls)
            if (ip > c && ip < c + JUMP_SIZE)
                return true;
        return false;
    }
    return false;
}

std::vector<Extent> Plan::covers() const {
    switch (tactic) {
    case Tactic::jump:
        return {{addr, resume()}};
    case Tactic::short_jump:
        return {{addr, resume()}, {pad, pad + uint32_t(JUMP_SIZE)}};
    case Tactic::call_sites: {
        std::vector<Extent> v;
        for (uint32_t c : calls)
            v.push_back({c, c + uint32_t(JUMP_SIZE)});
        return v;
    }
    }
    return {};
}

// As covers() says, without making its list: the placement asks this of
// every patch of a space for each new one.
bool Plan::meets(Extent e) const {
    auto meets_one = [&e](uint32_t start, uint32_t end) { return start < e.end && e.start < end; };
    switch (tactic) {
    case Tactic::jump:
        return meets_one(addr, resume());
    case Tactic::short_jump:
        return meets_one(addr, resume()) || meets_one(pad, pad + uint32_t(JUMP_SIZE));
    case Tactic::call_sites:
        for (uint32_t c : calls)
            if (meets_one(c, c + uint32_t(JUMP_SIZE)))
                return true;
        return false;
    }
    return false;
}

Extent plan_bytes(Extent function) { return function; }

// Enough bytes for the longest instruction, cut at the end of the function when addr lies in it.
// Near the top of the address space the sum wraps below addr and is clamped.
Extent plan_one_bytes(uint32_t addr, std::optional<Extent> function) {
    uint32_t end = addr + static_cast<uint32_t>(INSN_MAX);
    if (end < addr)
        end = UINT32_MAX;
    if (function && function->contains(addr) && function->end < end)
        end = function->end;
    return {addr, end};
}

Planned plan(const uint8_t *code, Extent f, uint32_t addr, const Index *index, uint32_t bias) {
    if (!f.contains(addr))
        return refuse(format("0x%x is outside the function", addr));
    return Function_(code, f, index, bias).jump(addr);
}

Planned plan(const uint8_t *code, Extent f, uint32_t addr, const CodeFile *file, uint32_t bias) {
    return plan(code, f, addr, file ? &file->index() : nullptr, bias);
}

FunctionPlan plan_function(const uint8_t *code, Extent f, uint32_t addr, const Index *index,
                           uint32_t bias, const PlanOptions &o, const std::vector<Extent> &taken) {
    FunctionPlan fp;
    if (!f.contains(addr)) {
        fp.entry = refuse(format("0x%x is outside the function", addr));
        return fp;
    }
    Function_ fn(code, f, index, bias);
    Planned jump = fn.jump(addr);
    if (jump.ok() && meets_any(jump.plan, taken))
        jump = refuse(format("the jump at 0x%x meets another patch", addr));
    std::string why = jump.why;
    auto shorter = [&]() -> Planned {
        if (!o.short_jumps)
            return refuse(why);
        Planned s = fn.short_jump(addr, taken);
        if (s.ok() && meets_any(s.plan, taken))
            s = refuse(format("the short jump at 0x%x meets another patch", addr));
        return s;
    };
    if (jump.ok()) {
        fp.entry = jump;
    } else if (Planned s = shorter(); s.ok()) {
        fp.entry = s;
    } else {
        Planned c = o.call_sites ? fn.call_sites(addr, taken) : refuse("not tried");
        if (c.ok()) {
            fp.entry = c;
        } else {
            // The first tactic's reason, with the others' when they were tried.
            std::string all = why;
            if (o.short_jumps && !s.why.empty())
                all += "; short jump: " + s.why;
            if (o.call_sites && !c.why.empty())
                all += "; call sites: " + c.why;
            fp.entry = refuse(all);
            return fp;
        }
    }
    if (!o.exits)
        return fp;
    fp.exits = fn.exits(fp.entry.plan, taken, &fp.no_exits);
    // A jump over the entry that leaves no room for an exit: a short one
    // may.
    if (fp.exits.empty() && fp.entry.plan.tactic == Tactic::jump && o.short_jumps) {
        Planned s = shorter();
        std::string no;
        if (s.ok()) {
            std::vector<Plan> exits = fn.exits(s.plan, taken, &no);
            if (!exits.empty()) {
                fp.entry = s;
                fp.exits = std::move(exits);
                fp.no_exits.clear();
            }
        }
    }
    return fp;
}

Planned plan_one(const uint8_t *code, size_t n, uint32_t addr) {
    Capstone cs;
    if (!cs.ready())
        return refuse("no disassembler");
    Decoded d;
    if (!cs.decode(code, n, addr, &d))
        return refuse(format("cannot decode at 0x%x", addr));
    std::string bad = unrunnable(d);
    if (!bad.empty())
        return refuse(bad);
    Planned r;
    r.plan.addr = addr;
    r.plan.length = d.size;
    r.plan.count = 1;
    r.plan.insns[0] = to_insn(d);
    memcpy(r.plan.bytes.data(), code, d.size);
    if (!relocate(r.plan, 0).ok)
        return refuse(format("%s at 0x%x does not relocate", d.mnemonic, addr));
    return r;
}

} // namespace host::patch
