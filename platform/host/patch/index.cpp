// Where control may arrive in an image's code: a linear sweep of every
// executable section, restarted at each known boundary, with the jump
// tables read where their form and address can be worked out.
//
// The sweep decodes each run of bytes between two boundaries (section
// starts and ends, symbols, the starts and ends of sized functions and
// frame descriptions) from its first byte. Compiled code decodes cleanly
// this way; a run that does not (data in the text, bytes only reached by
// a computed jump) counts every branch pattern in it from where decoding
// failed, and whatever indirect jump it may hold as one of unknown
// targets: both err towards refusing a patch.
//
// Jump tables: a run with an indirect jump is decoded a second time,
// following what the registers hold in straight-line code (reset at every
// address a branch of the run lands on, and for the caller-saved ones at
// each call): a get-pc thunk's result plus a constant (the GOT address),
// an entry loaded from a table at a known address (absolute, or indexed
// from such a constant), and such an entry plus a constant. A jump through
// a table at a known address reads its entries while they point into the
// text (more than the jump uses errs towards refusing, never the other
// way: a real entry always points into the text).
#include <algorithm>
#include <map>
#include <mutex>

#include "host/patch/decode.h"
#include "host/patch/patch.h"

namespace host::patch {

using detail::Capstone;
using detail::Decoded;
using detail::is_branch;
using detail::Kind;
using detail::le32;

namespace {

// Most entries read from one table.
constexpr uint32_t TABLE_MAX = 1u << 16;

struct Unknown {
    uint32_t jump = 0;
    Extent region; // the function (or run) it is in
};

// What a register holds, as far as the tables are concerned.
struct Value {
    enum Kind : uint8_t {
        unknown,
        constant,   // c
        scaled,     // an unknown index times 4
        entry,      // the 4-byte entry at table + 4 * index (an absolute address)
        entry_plus, // such an entry plus c
    } kind = unknown;
    uint32_t table = 0;
    uint32_t c = 0;
};

// The general-purpose register a Capstone register is part of (-1: none).
int gpr(unsigned reg) {
    switch (reg) {
    case X86_REG_EAX: case X86_REG_AX: case X86_REG_AL: case X86_REG_AH: return 0;
    case X86_REG_ECX: case X86_REG_CX: case X86_REG_CL: case X86_REG_CH: return 1;
    case X86_REG_EDX: case X86_REG_DX: case X86_REG_DL: case X86_REG_DH: return 2;
    case X86_REG_EBX: case X86_REG_BX: case X86_REG_BL: case X86_REG_BH: return 3;
    case X86_REG_ESP: case X86_REG_SP: case X86_REG_SPL: return 4;
    case X86_REG_EBP: case X86_REG_BP: case X86_REG_BPL: return 5;
    case X86_REG_ESI: case X86_REG_SI: case X86_REG_SIL: return 6;
    case X86_REG_EDI: case X86_REG_DI: case X86_REG_DIL: return 7;
    default: return -1;
    }
}

bool full(unsigned reg) {
    switch (reg) {
    case X86_REG_EAX: case X86_REG_ECX: case X86_REG_EDX: case X86_REG_EBX: case X86_REG_ESP:
    case X86_REG_EBP: case X86_REG_ESI: case X86_REG_EDI:
        return true;
    default:
        return false;
    }
}

} // namespace

struct Index::Impl {
    std::vector<Bytes> sections; // sorted by address
    std::vector<Arrival> arrivals; // sorted by target, then why, then from
    std::vector<Unknown> unknowns; // sorted by jump
    struct Pad {
        Extent bytes;
        bool bounded = false; // ends at a boundary of the sweep (else at an instruction)
    };
    std::vector<Pad> padding;      // sorted
    std::vector<std::pair<uint32_t, uint32_t>> calls; // (target, call), sorted
    std::vector<uint32_t> call_ends; // return addresses, sorted
    std::vector<Extent> functions;   // sorted by start
    uint32_t got = 0;
    Counts counts;

    mutable std::mutex only_lock;
    mutable std::map<uint32_t, bool> only; // only_called's answers (only_lock)

    const Bytes *section_of(uint32_t a, uint32_t n = 1) const {
        auto it = std::upper_bound(sections.begin(), sections.end(), a,
                                   [](uint32_t v, const Bytes &b) { return v < b.addr; });
        if (it == sections.begin())
            return nullptr;
        --it;
        if (a - it->addr < it->size && it->size - (a - it->addr) >= n)
            return &*it;
        return nullptr;
    }
    bool in_text(uint32_t a) const {
        const Bytes *b = section_of(a);
        return b && b->exec;
    }
    bool read32(uint32_t a, uint32_t *v) const {
        const Bytes *b = section_of(a, 4);
        if (!b)
            return false;
        *v = static_cast<uint32_t>(le32(b->data + (a - b->addr)));
        return true;
    }
    // The thunk register of `target`, or -1.
    int thunk_reg(uint32_t target) const {
        const Bytes *b = section_of(target, 4);
        if (!b || !b->exec)
            return -1;
        const uint8_t *p = b->data + (target - b->addr);
        if (p[0] != 0x8b || (p[1] & 0xc7) != 0x04 || p[2] != 0x24 || p[3] != 0xc3)
            return -1;
        int reg = (p[1] >> 3) & 7;
        return reg == 4 ? -1 : reg;
    }
    Extent region_of(uint32_t a, Extent run) const {
        std::optional<Extent> best;
        for (const Extent &f : functions) {
            if (f.start > a)
                break;
            if (f.contains(a) && (!best || f.size() < best->size()))
                best = f;
        }
        return best.value_or(run);
    }

    void add(uint32_t target, uint32_t from, Why why) {
        if (in_text(target))
            arrivals.push_back({target, from, why});
    }
    void sweep(Capstone &cs, const Bytes &s, Extent run, bool *after_end);
    void patterns(const Bytes &s, uint32_t from, uint32_t end);
    void tables(Capstone &cs, const Bytes &s, Extent run, const std::vector<uint32_t> &joins);
    bool read_table(uint32_t table, uint32_t plus, uint32_t jump);
};

// Every branch pattern in [from, end) of s: a call, jmp or jcc, rel8 or
// rel32, wherever it starts.
void Index::Impl::patterns(const Bytes &s, uint32_t from, uint32_t end) {
    for (uint32_t a = from; a < end; ++a) {
        const uint8_t *p = s.data + (a - s.addr);
        const uint32_t left = s.addr + s.size - a;
        if ((p[0] == 0xe8 || p[0] == 0xe9) && left >= 5)
            add(a + 5 + static_cast<uint32_t>(le32(p + 1)), a, Why::pattern);
        else if (p[0] == 0x0f && left >= 6 && (p[1] & 0xf0) == 0x80)
            add(a + 6 + static_cast<uint32_t>(le32(p + 2)), a, Why::pattern);
        if ((p[0] == 0xeb || (p[0] & 0xf0) == 0x70 || (p[0] >= 0xe0 && p[0] <= 0xe3)) && left >= 2)
            add(a + 2 + static_cast<uint32_t>(static_cast<int8_t>(p[1])), a, Why::pattern);
    }
    counts.undecoded_bytes += end - from;
}

// One run [run.start, run.end) of s, decoded from its start. `after_end`:
// the instruction before the run ended the flow (in and out).
void Index::Impl::sweep(Capstone &cs, const Bytes &s, Extent run, bool *after_end) {
    const size_t first_arrival = arrivals.size();
    bool indirect = false;
    uint32_t pad_start = 0;
    bool in_pad = false;
    uint32_t a = run.start;
    const uint32_t end = s.addr + s.size;
    while (a < run.end) {
        Decoded d;
        if (!cs.decode(s.data + (a - s.addr), end - a, a, &d)) {
            patterns(s, a, run.end);
            unknowns.push_back({a, region_of(a, run)});
            *after_end = false;
            if (in_pad)
                padding.push_back({{pad_start, a}, false});
            in_pad = false;
            break;
        }
        ++counts.instructions;
        if (d.nop && (*after_end || in_pad)) {
            if (!in_pad)
                pad_start = a;
            in_pad = true;
        } else if (in_pad) {
            padding.push_back({{pad_start, a}, false});
            in_pad = false;
        }
        if (is_branch(d.kind))
            add(d.target, a, Why::branch);
        if (d.kind == Kind::call) {
            calls.push_back({d.target, a});
            call_ends.push_back(a + d.size);
        } else if (d.kind == Kind::call_indirect ||
                   (d.kind == Kind::stop && std::strcmp(d.mnemonic, "call") == 0)) {
            call_ends.push_back(a + d.size);
        } else if (d.kind == Kind::jmp_indirect) {
            indirect = true;
        }
        if (!d.nop)
            *after_end = detail::ends_flow(d);
        a += d.size;
    }
    if (in_pad)
        padding.push_back({{pad_start, std::min(a, run.end)}, a == run.end});
    // The tables of the jumps decoded (up to where decoding failed).
    if (indirect) {
        std::vector<uint32_t> joins;
        for (size_t i = first_arrival; i < arrivals.size(); ++i)
            if (run.contains(arrivals[i].target))
                joins.push_back(arrivals[i].target);
        std::sort(joins.begin(), joins.end());
        tables(cs, s, run, joins);
    }
}

bool Index::Impl::read_table(uint32_t table, uint32_t plus, uint32_t jump) {
    uint32_t n = 0;
    for (uint32_t v; n < TABLE_MAX && read32(table + 4 * n, &v) && in_text(v + plus); ++n)
        add(v + plus, jump, Why::table);
    if (n) {
        ++counts.tables;
        counts.table_entries += n;
    }
    return n > 0;
}

// The run again, following the registers, for the tables of its indirect
// jumps.
void Index::Impl::tables(Capstone &cs, const Bytes &s, Extent run,
                         const std::vector<uint32_t> &joins) {
    Value regs[8];
    auto reset = [&] {
        for (Value &v : regs)
            v = Value{};
    };
    auto konst = [&](int r) -> const Value * {
        return r >= 0 && regs[r].kind == Value::constant ? &regs[r] : nullptr;
    };
    const uint32_t end = s.addr + s.size;
    for (uint32_t a = run.start; a < run.end;) {
        if (std::binary_search(joins.begin(), joins.end(), a))
            reset();
        Decoded d;
        if (!cs.decode(s.data + (a - s.addr), end - a, a, &d))
            return;
        const cs_insn &in = cs.insn();
        const cs_x86 &x = in.detail->x86;
        const cs_x86_op *o0 = x.op_count > 0 ? &x.operands[0] : nullptr;
        const cs_x86_op *o1 = x.op_count > 1 ? &x.operands[1] : nullptr;
        const int r0 = o0 && o0->type == X86_OP_REG ? gpr(o0->reg) : -1;
        const bool r0_full = o0 && o0->type == X86_OP_REG && full(o0->reg);
        auto clobber = [&] {
            cs_regs rd, wr;
            uint8_t nrd = 0, nwr = 0;
            if (cs_regs_access(cs.handle(), &in, rd, &nrd, wr, &nwr) != CS_ERR_OK) {
                reset();
                return;
            }
            for (uint8_t i = 0; i < nwr; ++i)
                if (int r = gpr(wr[i]); r >= 0)
                    regs[r] = Value{};
        };
        Value result;
        bool tracked = false;
        if (d.kind == Kind::call) {
            int r = thunk_reg(d.target);
            regs[0] = regs[1] = regs[2] = Value{};
            if (r >= 0)
                regs[r] = Value{Value::constant, 0, a + d.size};
        } else if (d.kind == Kind::call_indirect || d.kind == Kind::stop) {
            regs[0] = regs[1] = regs[2] = Value{};
            clobber();
        } else if (d.kind == Kind::jmp_indirect) {
            bool known = false;
            if (o0 && o0->type == X86_OP_REG && gpr(o0->reg) >= 0 && full(o0->reg)) {
                const Value &v = regs[gpr(o0->reg)];
                if (v.kind == Value::entry)
                    known = read_table(v.table, 0, a);
                else if (v.kind == Value::entry_plus)
                    known = read_table(v.table, v.c, a);
            } else if (o0 && o0->type == X86_OP_MEM && o0->mem.segment == X86_REG_INVALID &&
                       o0->mem.scale == 4 && gpr(o0->mem.index) >= 0) {
                const uint32_t disp = static_cast<uint32_t>(o0->mem.disp);
                if (o0->mem.base == X86_REG_INVALID)
                    known = read_table(disp, 0, a);
                else if (const Value *b = konst(gpr(o0->mem.base)))
                    known = read_table(b->c + disp, 0, a);
            }
            if (!known) {
                unknowns.push_back({a, region_of(a, run)});
                ++counts.unknown_jumps;
            }
            reset();
        } else if (r0 >= 0 && r0_full && o1 && x.op_count == 2) {
            switch (in.id) {
            case X86_INS_ADD:
                if (o1->type == X86_OP_IMM && regs[r0].kind == Value::constant) {
                    result = Value{Value::constant, 0,
                                   regs[r0].c + static_cast<uint32_t>(o1->imm)};
                    tracked = true;
                } else if (o1->type == X86_OP_REG && full(o1->reg)) {
                    const Value &dst = regs[r0], &src = regs[gpr(o1->reg)];
                    if (dst.kind == Value::entry && src.kind == Value::constant)
                        result = Value{Value::entry_plus, dst.table, src.c}, tracked = true;
                    else if (dst.kind == Value::constant && src.kind == Value::entry)
                        result = Value{Value::entry_plus, src.table, dst.c}, tracked = true;
                }
                break;
            case X86_INS_SHL:
                if (o1->type == X86_OP_IMM && o1->imm == 2)
                    result = Value{Value::scaled, 0, 0}, tracked = true;
                break;
            case X86_INS_LEA:
                if (o1->type == X86_OP_MEM && o1->mem.index == X86_REG_INVALID &&
                    o1->mem.segment == X86_REG_INVALID) {
                    if (const Value *b = konst(gpr(o1->mem.base)))
                        result = Value{Value::constant, 0,
                                       b->c + static_cast<uint32_t>(o1->mem.disp)},
                        tracked = true;
                }
                break;
            case X86_INS_MOV:
                if (o1->type == X86_OP_REG && full(o1->reg)) {
                    result = regs[gpr(o1->reg)], tracked = true;
                } else if (o1->type == X86_OP_IMM) {
                    result = Value{Value::constant, 0, static_cast<uint32_t>(o1->imm)};
                    tracked = true;
                } else if (o1->type == X86_OP_MEM && o1->mem.segment == X86_REG_INVALID) {
                    const x86_op_mem &m = o1->mem;
                    const uint32_t disp = static_cast<uint32_t>(m.disp);
                    const int base = gpr(m.base), index = gpr(m.index);
                    if (m.base == X86_REG_INVALID && index >= 0 && m.scale == 4)
                        result = Value{Value::entry, disp, 0}, tracked = true;
                    else if (konst(base) && index >= 0 && m.scale == 4)
                        result = Value{Value::entry, regs[base].c + disp, 0}, tracked = true;
                    else if (m.scale == 1 && konst(base) && index >= 0 &&
                             regs[index].kind == Value::scaled)
                        result = Value{Value::entry, regs[base].c + disp, 0}, tracked = true;
                    else if (m.scale == 1 && konst(index) && base >= 0 &&
                             regs[base].kind == Value::scaled)
                        result = Value{Value::entry, regs[index].c + disp, 0}, tracked = true;
                }
                break;
            default:
                break;
            }
            if (tracked)
                regs[r0] = result;
            else
                clobber();
        } else {
            clobber();
        }
        if (detail::ends_flow(d))
            reset();
        a += d.size;
    }
}

Index::Index(const Source &src) : impl_(std::make_unique<Impl>()) {
    Impl &m = *impl_;
    m.sections = src.sections;
    std::sort(m.sections.begin(), m.sections.end(),
              [](const Bytes &a, const Bytes &b) { return a.addr < b.addr; });
    m.functions = src.functions;
    std::sort(m.functions.begin(), m.functions.end(),
              [](const Extent &a, const Extent &b) { return a.start < b.start; });
    m.got = src.got;

    std::vector<uint32_t> bounds;
    for (const Bytes &s : m.sections)
        if (s.exec)
            bounds.insert(bounds.end(), {s.addr, s.addr + s.size});
    bounds.insert(bounds.end(), src.symbols.begin(), src.symbols.end());
    for (const Extent &f : src.functions)
        bounds.insert(bounds.end(), {f.start, f.end});
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

    Capstone cs;
    if (!cs.ready())
        return;
    for (const Bytes &s : m.sections) {
        if (!s.exec || !s.size)
            continue;
        const uint32_t end = s.addr + s.size;
        auto b = std::upper_bound(bounds.begin(), bounds.end(), s.addr);
        bool after_end = true; // a section starts where nothing falls in
        for (uint32_t at = s.addr; at < end;) {
            while (b != bounds.end() && *b <= at)
                ++b;
            uint32_t next = b != bounds.end() && *b < end ? *b : end;
            m.sweep(cs, s, {at, next}, &after_end);
            at = next;
        }
    }
    for (uint32_t a : src.symbols)
        m.add(a, a, Why::symbol);
    for (const Extent &f : src.functions)
        m.add(f.start, f.start, Why::frame);
    for (uint32_t a : src.landing_pads)
        m.add(a, a, Why::landing_pad);

    std::sort(m.arrivals.begin(), m.arrivals.end(), [](const Arrival &a, const Arrival &b) {
        if (a.target != b.target)
            return a.target < b.target;
        if (a.why != b.why)
            return a.why < b.why;
        return a.from < b.from;
    });
    m.arrivals.erase(std::unique(m.arrivals.begin(), m.arrivals.end(),
                                 [](const Arrival &a, const Arrival &b) {
                                     return a.target == b.target && a.why == b.why &&
                                            a.from == b.from;
                                 }),
                     m.arrivals.end());
    std::sort(m.calls.begin(), m.calls.end());
    std::sort(m.call_ends.begin(), m.call_ends.end());
    std::sort(m.unknowns.begin(), m.unknowns.end(),
              [](const Unknown &a, const Unknown &b) { return a.jump < b.jump; });
    std::sort(m.padding.begin(), m.padding.end(),
              [](const Impl::Pad &a, const Impl::Pad &b) { return a.bytes.start < b.bytes.start; });
    m.counts.arrivals = m.arrivals.size();
    m.counts.unknown_jumps = m.unknowns.size();
    for (const Extent &p : padding_in(0, UINT32_MAX))
        m.counts.padding_bytes += p.size();
}

Index::~Index() = default;

std::optional<Index::Arrival> Index::arrival_in(uint32_t lo, uint32_t hi) const {
    return arrival_in(lo, hi, Extent{});
}

std::optional<Index::Arrival> Index::arrival_in(uint32_t lo, uint32_t hi, Extent except) const {
    const auto &v = impl_->arrivals;
    auto it = std::lower_bound(v.begin(), v.end(), lo,
                               [](const Arrival &a, uint32_t t) { return a.target < t; });
    for (; it != v.end() && it->target < hi; ++it) {
        if ((it->why == Why::branch || it->why == Why::pattern) && except.contains(it->from))
            continue;
        return *it;
    }
    return std::nullopt;
}

std::vector<Index::Arrival> Index::arrivals_in(uint32_t lo, uint32_t hi) const {
    const auto &v = impl_->arrivals;
    auto it = std::lower_bound(v.begin(), v.end(), lo,
                               [](const Arrival &a, uint32_t t) { return a.target < t; });
    std::vector<Arrival> out;
    for (; it != v.end() && it->target < hi; ++it)
        out.push_back(*it);
    return out;
}

std::optional<uint32_t> Index::unknown_jump_in(uint32_t lo, uint32_t hi) const {
    for (const Unknown &u : impl_->unknowns)
        if ((u.jump >= lo && u.jump < hi) || (u.region.start < hi && lo < u.region.end))
            return u.jump;
    return std::nullopt;
}

// A run of padding is dead up to the first arrival in it, or its end when
// that is a boundary of the sweep: only there is it known what follows.
// And only when it is as long as aligning what follows would make it (less
// than the largest power of two that divides its end): the padding of a
// `.p2align`, never the first bytes of code that happen to do nothing.
std::vector<Extent> Index::padding_in(uint32_t lo, uint32_t hi) const {
    std::vector<Extent> out;
    for (const Impl::Pad &p : impl_->padding) {
        if (p.bytes.end <= lo)
            continue;
        if (p.bytes.start >= hi)
            break;
        uint32_t end = 0;
        if (auto a = arrival_in(p.bytes.start, p.bytes.end + 1))
            end = a->target;
        else if (p.bounded)
            end = p.bytes.end;
        else
            continue;
        const uint32_t align = end & (~end + 1);
        if (end <= p.bytes.start || (align && end - p.bytes.start >= std::min(align, 4096u)) ||
            unknown_jump_in(p.bytes.start, end))
            continue;
        Extent e{std::max(p.bytes.start, lo), std::min(end, hi)};
        if (e.start < e.end)
            out.push_back(e);
    }
    return out;
}

std::vector<uint32_t> Index::calls_of(uint32_t target) const {
    std::vector<uint32_t> out;
    const auto &c = impl_->calls;
    auto it = std::lower_bound(c.begin(), c.end(), std::make_pair(target, uint32_t{0}));
    for (; it != c.end() && it->first == target; ++it)
        out.push_back(it->second);
    return out;
}

bool Index::after_call(uint32_t addr) const {
    return std::binary_search(impl_->call_ends.begin(), impl_->call_ends.end(), addr);
}

bool Index::is_thunk(uint32_t target) const { return impl_->thunk_reg(target) >= 0; }

bool Index::only_called(uint32_t target) const {
    const Impl &m = *impl_;
    {
        std::lock_guard<std::mutex> hold(m.only_lock);
        auto it = m.only.find(target);
        if (it != m.only.end())
            return it->second;
    }
    bool only = !calls_of(target).empty();
    for (auto it = std::lower_bound(m.arrivals.begin(), m.arrivals.end(), target,
                                    [](const Arrival &a, uint32_t t) { return a.target < t; });
         only && it != m.arrivals.end() && it->target == target; ++it) {
        if (it->why == Why::symbol || it->why == Why::frame)
            continue; // where a function starts, not a way in
        const Bytes *s = m.section_of(it->from, 1);
        const uint8_t *p = s ? s->data + (it->from - s->addr) : nullptr;
        if (it->why != Why::branch || !p || p[0] != 0xe8)
            only = false;
    }
    // Its address, or its offset from the GOT, anywhere in the image: a
    // pointer to it may be taken.
    uint8_t want[2][4];
    detail::put32(want[0], target);
    detail::put32(want[1], target - m.got);
    for (const Bytes &s : m.sections) {
        if (!only)
            break;
        for (int w = 0; w < (m.got ? 2 : 1) && only; ++w)
            for (uint32_t i = 0; i + 4 <= s.size; ++i)
                if (s.data[i] == want[w][0] && std::memcmp(s.data + i, want[w], 4) == 0) {
                    only = false;
                    break;
                }
    }
    std::lock_guard<std::mutex> hold(m.only_lock);
    m.only[target] = only;
    return only;
}

Index::Counts Index::counts() const { return impl_->counts; }

} // namespace host::patch
