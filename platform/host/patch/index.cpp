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
// Jump tables: the straight-line code before each indirect jump is decoded
// a second time, from the last address a branch of its run lands on,
// following what the registers hold (and for the caller-saved ones,
// forgetting it at each call but a get-pc thunk's): a get-pc thunk's
// result plus a constant (the GOT address), a bound on an index (a
// compare with a constant and the ja or jae past it, moves into other
// registers between them allowed; a compare of memory holds for a load of
// it through registers that hold the same values, a compare of a low
// byte for its zero extension; an and with a constant, a zero
// extension), an
// entry loaded from a table at a known address (absolute, or indexed from
// such a constant) with as many entries as its index may count, and such
// an entry plus a constant (added after the load, or by the add that
// reads it). A jump through such a table reads its entries;
// known when all of them point into the text (else read as without a
// bound). Without a bound the jump is
// one of unknown targets: reading while entries point into the text would
// run on into the tables after it (every switch of a program's, for each
// of them); a few are read, the arrivals they give are for the other
// functions (its own is refused). A jump through a register just after the
// frame's pops, its value loaded with no index, is a tail call through a
// pointer (to some function's entry), not one of unknown targets.
//
// What holds at a join is proven once every arrival is known: the GOT
// register set in the prologue and written nowhere else but on the way
// out, over the run or over the whole function the run is part of (the
// .L labels of a switch's cases split it into runs; they are no way in
// from elsewhere), while nothing enters it but at its start; and an index
// bounded on every way to the join (a jbe or jb taken, a ja or jae not,
// right after a compare of the register), while every arrival there is
// such a branch. A table read on a proof that fails is one of unknown
// targets, read as without a bound for the other functions.
//
// Padding: the run of do-nothing instructions (nop, int3, the long nops of
// an alignment) after a jmp or ret, dead up to what arrives next, and only
// as long as aligning that would make it.
//
// Whether a function is only ever called: its direct calls, no other
// arrival at it, and its address (or its offset from the GOT) nowhere in
// the immediates and displacements the sweep decodes, nor in the data.
//
// A text of more than a few megabytes is swept by several threads (each a
// Capstone handle and runs of its own), merged and sorted once.
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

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
// Most read from one whose size is not known.
constexpr uint32_t UNBOUNDED_MAX = 1u << 10;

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
        indexed,    // loaded with an index from a table not known, or computed from such
    } kind = unknown;
    uint32_t table = 0;
    uint32_t c = 0;
    // unknown, scaled: the value is below it (0: no bound); entry: the
    // table's entries.
    uint32_t count = 0;
    // Its low byte is below it (0: no bound), as a compare of the byte
    // register and the ja past it leave it for a zero extension.
    uint32_t low = 0;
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

struct Pad {
    Extent bytes;
    bool bounded = false; // ends at a boundary of the sweep (else at an instruction)
};

// What a sweep of some runs found (one per thread, then merged).
struct Found {
    std::vector<Index::Arrival> arrivals; // sorted by target, then why, then from
    std::vector<Unknown> unknowns;        // sorted by jump
    std::vector<Pad> padding;             // sorted
    std::vector<std::pair<uint32_t, uint32_t>> calls; // (target, call), sorted
    std::vector<uint32_t> call_ends;      // return addresses, sorted
    std::vector<uint32_t> mentions;       // text addresses the code holds (immediates, GOT offsets)
    std::vector<std::pair<uint32_t, uint32_t>> tables; // (jump, entry) of the tables read whole
    // Jumps whose table was found through a GOT register carried across
    // joins, with the code the carry was proven over: sound only while
    // nothing enters it but at its start (checked once every arrival is
    // known).
    struct Carried {
        uint32_t jump = 0;
        Extent over;        // the run, or the whole function the run is part of
        uint32_t after = 0; // where the register holds the GOT from
        Extent or_over;     // another proof of the same (empty: none): either holds
        uint32_t or_after = 0;
        uint32_t self_call = 0; // a `call 1f; 1: pop` whose arrival at 1 is no way in
    };
    std::vector<Carried> carried;
    // A branch past which a register is below a limit: a jbe or jb taken
    // (at its target), a ja or jae not taken (at the instruction after it),
    // right after a compare of the register with a constant.
    struct Bound {
        uint32_t target = 0, from = 0;
        int reg = -1;
        uint32_t limit = 0;
        bool fall = false; // not taken: the way in is the fall through
        bool operator<(const Bound &o) const {
            return target != o.target ? target < o.target : from < o.from;
        }
    };
    std::vector<Bound> bounds;
    // Jumps whose table was read with a register bounded at a join on
    // every way there this run shows: sound only while every other
    // arrival there is such a branch too (checked once all are known).
    struct Assumed {
        uint32_t jump = 0, join = 0;
        int reg = -1;
        uint32_t limit = 0;
        uint32_t table = 0, plus = 0; // its table, for reading it unbounded
    };
    std::vector<Assumed> assumed;
    Index::Counts counts;

    void merge(Found &&o) {
        auto append = [](auto &to, auto &from) {
            to.insert(to.end(), std::make_move_iterator(from.begin()),
                      std::make_move_iterator(from.end()));
        };
        append(arrivals, o.arrivals);
        append(unknowns, o.unknowns);
        append(padding, o.padding);
        append(calls, o.calls);
        append(call_ends, o.call_ends);
        append(mentions, o.mentions);
        append(tables, o.tables);
        append(carried, o.carried);
        append(bounds, o.bounds);
        append(assumed, o.assumed);
        counts.instructions += o.counts.instructions;
        counts.tables += o.counts.tables;
        counts.table_entries += o.counts.table_entries;
        counts.tail_jumps += o.counts.tail_jumps;
        counts.undecoded_bytes += o.counts.undecoded_bytes;
    }
};

struct Index::Impl {
    std::vector<Bytes> sections; // sorted by address
    std::vector<Extent> functions; // sorted by start
    std::vector<uint32_t> labels;  // sorted
    uint32_t got = 0;
    // Built once, then read only.
    std::vector<Arrival> arrivals;
    std::vector<Unknown> unknowns;
    std::vector<Pad> padding;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    std::vector<uint32_t> call_ends;
    std::vector<uint32_t> mentions; // sorted: the code's, then (at the first only_called) the data's
    std::vector<std::pair<uint32_t, uint32_t>> tables; // sorted
    Counts counts;

    mutable std::mutex only_lock;
    mutable std::map<uint32_t, bool> only; // only_called's answers (only_lock)
    mutable std::vector<uint32_t> data_mentions; // (only_lock) built at the first only_called
    mutable bool data_read = false;              // (only_lock)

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
    // The register of `call 1f; 1: pop %reg` (clang's get-pc) at `call`, or -1.
    int call_pop_reg(uint32_t call) const {
        const Bytes *b = section_of(call, 6);
        if (!b || !b->exec)
            return -1;
        const uint8_t *p = b->data + (call - b->addr);
        if (p[0] != 0xe8 || le32(p + 1) != 0 || (p[5] & 0xf8) != 0x58 || p[5] == 0x5c)
            return -1;
        return p[5] & 7;
    }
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

};

// The sweep of runs of the text, into what it found.
struct Sweep {
    const Index::Impl &m;
    Found out;
    Capstone cs;

    using Arrival = Index::Arrival;
    using Why = Index::Why;
    using Bytes = Index::Bytes;

    explicit Sweep(const Index::Impl &impl) : m(impl) {}
    void add(uint32_t target, uint32_t from, Why why) {
        if (m.in_text(target))
            out.arrivals.push_back({target, from, why});
    }
    // A value the code holds that may be a text address, or one's offset
    // from the GOT.
    void mention(uint32_t v) {
        if (m.in_text(v))
            out.mentions.push_back(v);
        if (m.got && m.in_text(v + m.got))
            out.mentions.push_back(v + m.got);
    }
    void sweep(const Bytes &s, Extent run, bool *after_end);
    void patterns(const Bytes &s, uint32_t from, uint32_t end);
    // A register that holds the same constant from `after` to the run's
    // end on every path from its start.
    struct Carry {
        int reg = -1;
        uint32_t value = 0;
        uint32_t after = 0;
        Extent run; // the whole run, or the whole function
        // The same register and value proven over the whole function too.
        Extent or_run;
        uint32_t or_after = 0;
        uint32_t self_call = 0; // the get-pc was `call 1f; 1: pop %reg` there
    };
    Carry got_carry(const Bytes &s, Extent run, const std::vector<uint32_t> &joins);
    // The same over the whole function a run is part of (its labels split
    // it into runs), with the function's own direct branches as its joins.
    Carry function_carry(const Bytes &s, Extent function);
    Extent carry_function{};   // function_carry's last function
    Carry carry_of_function{}; // and its answer
    // A join at which a register is bounded on every way in the run shows.
    struct BoundJoin {
        uint32_t at = 0;
        int reg = -1;
        uint32_t limit = 0;
    };
    void tables(const Bytes &s, Extent run, const std::vector<uint32_t> &joins, uint32_t jump,
                const Carry &carry, const std::vector<BoundJoin> &bound_joins);
    bool read_table(uint32_t table, uint32_t plus, uint32_t count, uint32_t jump);
    void read_unbounded(uint32_t table, uint32_t plus, uint32_t jump);
};

// Every branch pattern in [from, end) of s: a call, jmp or jcc, rel8 or
// rel32, and a jump through an absolute table, wherever it starts.
void Sweep::patterns(const Bytes &s, uint32_t from, uint32_t end) {
    for (uint32_t a = from; a < end; ++a) {
        const uint8_t *p = s.data + (a - s.addr);
        const uint32_t left = s.addr + s.size - a;
        if ((p[0] == 0xe8 || p[0] == 0xe9) && left >= 5)
            add(a + 5 + static_cast<uint32_t>(le32(p + 1)), a, Why::pattern);
        else if (p[0] == 0x0f && left >= 6 && (p[1] & 0xf0) == 0x80)
            add(a + 6 + static_cast<uint32_t>(le32(p + 2)), a, Why::pattern);
        if ((p[0] == 0xeb || (p[0] & 0xf0) == 0x70 || (p[0] >= 0xe0 && p[0] <= 0xe3)) && left >= 2)
            add(a + 2 + static_cast<uint32_t>(static_cast<int8_t>(p[1])), a, Why::pattern);
        if (left >= 4)
            mention(static_cast<uint32_t>(le32(p)));
        // jmp *disp(,%reg,4): a table at disp, its size unknown.
        if (p[0] == 0xff && left >= 7 && p[1] == 0x24 && (p[2] & 0xc7) == 0x85 &&
            ((p[2] >> 3) & 7) != 4)
            read_unbounded(static_cast<uint32_t>(le32(p + 3)), 0, a);
    }
    out.counts.undecoded_bytes += end - from;
}

// One run [run.start, run.end) of s, decoded from its start. `after_end`:
// the instruction before the run ended the flow (in and out).
void Sweep::sweep(const Bytes &s, Extent run, bool *after_end) {
    const size_t first_arrival = out.arrivals.size();
    const size_t first_bound = out.bounds.size();
    std::vector<uint32_t> jumps, starts; // indirect jumps; every instruction's start
    std::vector<bool> ends;              // each instruction ends the flow
    int cmp_reg = -1;                    // the instruction before compared it with cmp_k
    uint32_t cmp_k = 0;
    uint32_t pad_start = 0;
    bool in_pad = false;
    uint32_t a = run.start;
    const uint32_t end = s.addr + s.size;
    while (a < run.end) {
        Decoded d;
        if (!cs.decode(s.data + (a - s.addr), end - a, a, &d)) {
            patterns(s, a, run.end);
            out.unknowns.push_back({a, m.region_of(a, run)});
            *after_end = false;
            if (in_pad)
                out.padding.push_back({{pad_start, a}, false});
            in_pad = false;
            break;
        }
        ++out.counts.instructions;
        const cs_x86 &ops = cs.insn().detail->x86;
        for (uint8_t i = 0; i < ops.op_count; ++i) {
            if (ops.operands[i].type == X86_OP_IMM && !is_branch(d.kind))
                mention(static_cast<uint32_t>(ops.operands[i].imm));
            else if (ops.operands[i].type == X86_OP_MEM)
                mention(static_cast<uint32_t>(ops.operands[i].mem.disp));
        }
        if (d.nop && (*after_end || in_pad)) {
            if (!in_pad)
                pad_start = a;
            in_pad = true;
        } else if (in_pad) {
            out.padding.push_back({{pad_start, a}, false});
            in_pad = false;
        }
        if (is_branch(d.kind) || d.other_relative)
            add(d.target, a, Why::branch);
        if (d.kind == Kind::call) {
            // Only a plain call can be made a call of a stub in its place;
            // one with prefixes (bnd, a segment) is an arrival like a jump.
            if (d.size == JUMP_SIZE && s.data[a - s.addr] == 0xe8)
                out.calls.push_back({d.target, a});
            out.call_ends.push_back(a + d.size);
        } else if (d.calls) {
            out.call_ends.push_back(a + d.size);
        } else if (d.kind == Kind::jmp_indirect) {
            jumps.push_back(a);
        }
        if (d.kind == Kind::jcc && cmp_reg >= 0) {
            // jbe, jb taken; ja, jae not taken.
            const uint32_t k = cmp_k;
            if (d.cond == 6)
                out.bounds.push_back({d.target, a, cmp_reg, k + 1});
            else if (d.cond == 2 && k)
                out.bounds.push_back({d.target, a, cmp_reg, k});
            else if (d.cond == 7)
                out.bounds.push_back({a + d.size, a, cmp_reg, k + 1, true});
            else if (d.cond == 3 && k)
                out.bounds.push_back({a + d.size, a, cmp_reg, k, true});
        }
        cmp_reg = -1;
        if (cs.insn().id == X86_INS_CMP && ops.op_count == 2 &&
            ops.operands[0].type == X86_OP_REG && full(ops.operands[0].reg) &&
            ops.operands[1].type == X86_OP_IMM && ops.operands[1].imm >= 0 &&
            ops.operands[1].imm < TABLE_MAX)
            cmp_reg = gpr(ops.operands[0].reg), cmp_k = uint32_t(ops.operands[1].imm);
        starts.push_back(a);
        ends.push_back(detail::ends_flow(d));
        if (!d.nop)
            *after_end = detail::ends_flow(d);
        a += d.size;
    }
    if (in_pad)
        out.padding.push_back({{pad_start, std::min(a, run.end)}, a == run.end});
    // The tables of the jumps decoded (up to where decoding failed). What
    // the registers hold is forgotten where a branch lands: each jump's
    // straight-line code is followed from the last such address before it.
    if (jumps.empty())
        return;
    std::vector<uint32_t> joins;
    for (size_t i = first_arrival; i < out.arrivals.size(); ++i)
        if (run.contains(out.arrivals[i].target))
            joins.push_back(out.arrivals[i].target);
    std::sort(joins.begin(), joins.end());
    // Only a run decoded whole can show where its registers are written.
    // The run alone first: a label that splits a function (a switch's
    // case, a loop's head) is an arrival from outside the run, and the
    // function shows where that comes from.
    Carry carry = a >= run.end ? got_carry(s, run, joins) : Carry{};
    const Extent f = m.region_of(run.start, run);
    if (f.start <= run.start && run.end <= f.end && !(f == run) && s.addr <= f.start &&
        f.end <= s.addr + s.size) {
        const Carry whole = function_carry(s, f);
        if (carry.reg < 0)
            carry = whole;
        else if (whole.reg == carry.reg && whole.value == carry.value)
            carry.or_run = whole.run, carry.or_after = whole.after;
    }
    // The joins where one register is bounded on every way in the run
    // shows: each branch of the run there is a bounded one, and the
    // instruction before falls in bounded or not at all. Branches from
    // elsewhere are checked at the end.
    std::vector<BoundJoin> bound_joins;
    {
        std::vector<Found::Bound> here(out.bounds.begin() + long(first_bound), out.bounds.end());
        std::sort(here.begin(), here.end());
        for (size_t i = first_arrival; i < out.arrivals.size(); ++i) {
            const Arrival &ar = out.arrivals[i];
            if (!run.contains(ar.target) || ar.why != Why::branch)
                continue;
            if (!bound_joins.empty() && bound_joins.back().at == ar.target)
                continue;
            auto at = std::lower_bound(starts.begin(), starts.end(), ar.target);
            if (at == starts.begin() || at == starts.end() || *at != ar.target)
                continue;
            const uint32_t prev = *(at - 1);
            BoundJoin bj{ar.target, -1, 0};
            bool ok = ends[size_t(at - 1 - starts.begin())];
            for (auto b = std::lower_bound(here.begin(), here.end(), Found::Bound{ar.target, 0});
                 b != here.end() && b->target == ar.target; ++b) {
                if (bj.reg >= 0 && b->reg != bj.reg) {
                    bj.reg = -2;
                    break;
                }
                bj.reg = b->reg;
                bj.limit = std::max(bj.limit, b->limit);
                ok = ok || (b->fall && b->from == prev);
            }
            if (ok && bj.reg >= 0)
                bound_joins.push_back(bj);
        }
        std::sort(bound_joins.begin(), bound_joins.end(),
                  [](const BoundJoin &x, const BoundJoin &y) { return x.at < y.at; });
    }
    for (uint32_t j : jumps) {
        auto lj = std::upper_bound(joins.begin(), joins.end(), j);
        uint32_t from = lj == joins.begin() ? run.start : *(lj - 1);
        // A branch into the middle of an instruction: from the run's start.
        if (!std::binary_search(starts.begin(), starts.end(), from))
            from = run.start;
        tables(s, {from, j + 1}, joins, j, carry, bound_joins);
    }
}

// PIC code sets its GOT register once, at the start (a get-pc thunk's
// call and the add of the GOT's offset after it), and every later block
// of the function reads it there. That value holds at every join after
// the add when: the code from the run's start to the add is straight (no
// branch out of it, none into it), the register is callee-saved (the
// calls keep it), and nothing else in the run writes it, except on the
// way out: a pop of it followed, straight and with nothing branching in,
// by a ret or a jump out of the run. Arrivals from outside the run are not
// known yet; the jumps this gives are checked against them at the end.
Sweep::Carry Sweep::got_carry(const Bytes &s, Extent run, const std::vector<uint32_t> &joins) {
    const uint32_t end = s.addr + s.size;
    auto join = [&](uint32_t a) { return std::binary_search(joins.begin(), joins.end(), a); };
    Carry c;
    c.run = run;
    uint32_t a = run.start, thunk_call = 0;
    // The prologue, up to the thunk's call.
    for (int n = 0; n < 16 && a < run.end; ++n) {
        Decoded d;
        if ((a != run.start && join(a)) || !cs.decode(s.data + (a - s.addr), end - a, a, &d))
            return {};
        if (d.kind == Kind::call && m.thunk_reg(d.target) >= 0) {
            c.reg = m.thunk_reg(d.target);
            c.value = a + d.size;
            thunk_call = a;
            a += d.size;
            break;
        }
        if (d.kind == Kind::call && m.call_pop_reg(a) >= 0) {
            c.reg = m.call_pop_reg(a);
            c.value = a + d.size;
            thunk_call = c.self_call = a;
            a += d.size + 1; // and the pop
            break;
        }
        if (d.kind != Kind::plain && d.kind != Kind::call)
            return {};
        a += d.size;
    }
    if (c.reg != 3 && c.reg != 5 && c.reg != 6 && c.reg != 7)
        return {};
    {
        Decoded d;
        if (a >= run.end || join(a) || !cs.decode(s.data + (a - s.addr), end - a, a, &d))
            return {};
        const cs_x86 &x = cs.insn().detail->x86;
        if (cs.insn().id != X86_INS_ADD || x.op_count != 2 || x.operands[0].type != X86_OP_REG ||
            !full(x.operands[0].reg) || gpr(x.operands[0].reg) != c.reg ||
            x.operands[1].type != X86_OP_IMM)
            return {};
        c.value += static_cast<uint32_t>(x.operands[1].imm);
        c.after = a + d.size;
    }
    // Every other write of it in the run.
    auto writes = [&](const Decoded &d) {
        if (d.kind == Kind::call && m.thunk_reg(d.target) == c.reg)
            return 1;
        cs_regs rd, wr;
        uint8_t nrd = 0, nwr = 0;
        if (cs_regs_access(cs.handle(), &cs.insn(), rd, &nrd, wr, &nwr) != CS_ERR_OK)
            return -1;
        for (uint8_t i = 0; i < nwr; ++i)
            if (gpr(wr[i]) == c.reg)
                return 1;
        return 0;
    };
    for (a = run.start; a < run.end;) {
        Decoded d;
        if (!cs.decode(s.data + (a - s.addr), end - a, a, &d))
            return {};
        const int w = writes(d);
        const bool pop = cs.insn().id == X86_INS_POP;
        a += d.size;
        if (w == 0 || a == c.after || a - d.size == thunk_call ||
            (c.self_call && a - d.size == c.self_call + JUMP_SIZE))
            continue;
        if (w < 0 || !pop)
            return {};
        // A pop of it: the way out, straight to a ret or out of the run.
        for (bool out_of_run = false; !out_of_run;) {
            Decoded e;
            if (a >= run.end || join(a) || !cs.decode(s.data + (a - s.addr), end - a, a, &e))
                return {};
            if (e.kind == Kind::ret || (e.kind == Kind::jmp && !run.contains(e.target)))
                out_of_run = true;
            else if (e.kind != Kind::plain && e.kind != Kind::call)
                return {};
            a += e.size;
        }
    }
    return c;
}

Sweep::Carry Sweep::function_carry(const Bytes &s, Extent f) {
    if (carry_function == f)
        return carry_of_function;
    carry_function = f;
    carry_of_function = {};
    std::vector<uint32_t> joins;
    const uint32_t end = s.addr + s.size;
    for (uint32_t a = f.start; a < f.end;) {
        Decoded d;
        if (!cs.decode(s.data + (a - s.addr), end - a, a, &d))
            return {};
        if ((is_branch(d.kind) || d.other_relative) && f.contains(d.target))
            joins.push_back(d.target);
        a += d.size;
    }
    std::sort(joins.begin(), joins.end());
    carry_of_function = got_carry(s, f, joins);
    return carry_of_function;
}

// A table whose size is not known: its entries are arrivals while they
// point into the text (a few of them: the jump stays one of unknown
// targets, refused in its own function; these are for the others).
void Sweep::read_unbounded(uint32_t table, uint32_t plus, uint32_t jump) {
    for (uint32_t k = 0, v; k < UNBOUNDED_MAX && m.read32(table + 4 * k, &v) && m.in_text(v + plus);
         ++k)
        add(v + plus, jump, Why::table);
}

// The `count` entries of a table (plus `plus` each): known when every one
// of them points into the text.
bool Sweep::read_table(uint32_t table, uint32_t plus, uint32_t count, uint32_t jump) {
    for (uint32_t k = 0, v; k < count; ++k)
        if (!m.read32(table + 4 * k, &v) || !m.in_text(v + plus))
            return false;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t v = 0;
        m.read32(table + 4 * k, &v);
        add(v + plus, jump, Why::table);
        out.tables.push_back({jump, v + plus});
    }
    ++out.counts.tables;
    out.counts.table_entries += count;
    return true;
}

// The run again, following the registers, for the tables of its indirect
// jumps.
void Sweep::tables(const Bytes &s, Extent run, const std::vector<uint32_t> &joins, uint32_t jump,
                   const Carry &carry, const std::vector<BoundJoin> &bound_joins) {
    Value regs[8];
    // Which value each register holds, whatever it is: a copy (mov
    // %eax,%esi) holds the same one, any other write a new one. The memory
    // a compare read is the memory a later load reads only when their
    // address registers hold the same values, not merely have the same
    // names.
    uint32_t ids[8] = {};
    uint32_t next_id = 0;
    auto renew = [&](int r) { ids[r] = ++next_id; };
    // A compare of memory with a constant, for the load of it that follows.
    struct {
        x86_op_mem mem{};
        uint32_t base = 0, index = 0; // ids of its address registers (0: none)
        uint32_t limit = 0;
        int ttl = 0;
    } slot;
    uint32_t cmp_limit = 0;
    int cmp_reg = -1;
    bool cmp_mem = false;
    bool cmp_low = false; // cmp_reg's low byte was compared
    uint32_t a = run.start;
    bool carried = false;
    // A `call 1f; 1: pop %reg`: where its pop is, and whether the constant
    // it gives was used since the last join.
    uint32_t pop_at = 0, pop_call = 0;
    int pop_reg = -1;
    bool pop_used = false;
    // Followed from the pop itself (the call's arrival there is a join).
    if (run.start >= JUMP_SIZE && m.call_pop_reg(run.start - JUMP_SIZE) >= 0)
        pop_at = run.start, pop_reg = m.call_pop_reg(run.start - JUMP_SIZE),
        pop_call = run.start - JUMP_SIZE;
    auto reset = [&] {
        pop_used = false;
        for (Value &v : regs)
            v = Value{};
        for (int r = 0; r < 8; ++r)
            renew(r);
        slot.ttl = 0;
        cmp_reg = -1;
        cmp_mem = false;
        if (carry.reg >= 0 && a >= carry.after)
            regs[carry.reg] = Value{Value::constant, 0, carry.value}, carried = true;
    };
    reset();
    auto konst = [&](int r) -> const Value * {
        return r >= 0 && regs[r].kind == Value::constant ? &regs[r] : nullptr;
    };
    auto id_of = [&](unsigned reg) -> uint32_t {
        return reg == X86_REG_INVALID ? 0 : full(reg) ? ids[gpr(reg)] : UINT32_MAX;
    };
    auto same_mem = [&](const x86_op_mem &a) {
        const x86_op_mem &b = slot.mem;
        return a.segment == b.segment && a.scale == b.scale && a.disp == b.disp &&
               (a.base == X86_REG_INVALID) == (b.base == X86_REG_INVALID) &&
               (a.index == X86_REG_INVALID) == (b.index == X86_REG_INVALID) &&
               id_of(a.base) == slot.base && id_of(a.index) == slot.index &&
               slot.base != UINT32_MAX && slot.index != UINT32_MAX;
    };
    const uint32_t end = s.addr + s.size;
    int torn_down = 0;
    const BoundJoin *assumed = nullptr; // the bound applied at the last join
    while (a < run.end) {
        if (std::binary_search(joins.begin(), joins.end(), a)) {
            reset();
            torn_down = 0;
            assumed = nullptr;
            auto b = std::lower_bound(bound_joins.begin(), bound_joins.end(), a,
                                      [](const BoundJoin &x, uint32_t v) { return x.at < v; });
            if (b != bound_joins.end() && b->at == a)
                regs[b->reg].count = b->limit, assumed = &*b;
        }
        Decoded d;
        if (!cs.decode(s.data + (a - s.addr), end - a, a, &d))
            return;
        const cs_insn &in = cs.insn();
        const cs_x86 &x = in.detail->x86;
        const cs_x86_op *o0 = x.op_count > 0 ? &x.operands[0] : nullptr;
        const cs_x86_op *o1 = x.op_count > 1 ? &x.operands[1] : nullptr;
        const int r0 = o0 && o0->type == X86_OP_REG ? gpr(o0->reg) : -1;
        const bool r0_full = o0 && o0->type == X86_OP_REG && full(o0->reg);
        // What it writes becomes unknown; indexed when it reads an indexed
        // value or indexes memory (a table, perhaps, that was not read).
        auto clobber = [&] {
            cs_regs rd, wr;
            uint8_t nrd = 0, nwr = 0;
            if (cs_regs_access(cs.handle(), &in, rd, &nrd, wr, &nwr) != CS_ERR_OK) {
                reset();
                return;
            }
            bool indexed = false;
            for (uint8_t i = 0; i < x.op_count; ++i)
                indexed = indexed || (x.operands[i].type == X86_OP_MEM &&
                                      x.operands[i].mem.index != X86_REG_INVALID);
            for (uint8_t i = 0; i < nrd; ++i)
                if (int r = gpr(rd[i]); r >= 0 && r != 4)
                    indexed = indexed || regs[r].kind == Value::indexed ||
                              regs[r].kind == Value::entry || regs[r].kind == Value::entry_plus;
            for (uint8_t i = 0; i < nwr; ++i)
                if (int r = gpr(wr[i]); r >= 0)
                    regs[r] = indexed ? Value{Value::indexed, 0, 0} : Value{}, renew(r);
        };
        // An entry of a table at `table`, indexed by the value in `index`:
        // with as many entries as the index may count (0: not known).
        auto load = [&](uint32_t table, int index) {
            return Value{Value::entry, table, 0, index >= 0 ? regs[index].count : 0};
        };
        const bool teardown = in.id == X86_INS_POP || in.id == X86_INS_LEAVE ||
                              (in.id == X86_INS_ADD && r0 == 4 && o1 && o1->type == X86_OP_IMM);
        const int pending_reg = cmp_reg;
        const bool pending_mem = cmp_mem;
        const bool pending_low = cmp_low;
        const uint32_t pending_limit = cmp_limit;
        // A compare holds for its jcc across moves into other registers
        // (they change no flags and no memory; gcc schedules loads
        // between the two).
        if (!((in.id == X86_INS_MOV || in.id == X86_INS_LEA) && r0 >= 0 && r0_full &&
              r0 != cmp_reg && (cmp_reg >= 0 || cmp_mem))) {
            cmp_reg = -1;
            cmp_mem = false;
        }
        if (slot.ttl > 0)
            --slot.ttl;
        Value result;
        bool tracked = false;
        if (d.kind == Kind::call) {
            // A get-pc thunk writes its register alone.
            int r = m.thunk_reg(d.target);
            if (r >= 0) {
                regs[r] = Value{Value::constant, 0, a + d.size}, renew(r);
            } else if (m.call_pop_reg(a) >= 0) {
                // Its pop takes the return address: the constant is set
                // there (after the join the call makes).
                pop_at = a + d.size, pop_reg = m.call_pop_reg(a), pop_call = a;
                renew(4);
            } else {
                regs[0] = regs[1] = regs[2] = Value{};
                renew(0), renew(1), renew(2), renew(4);
            }
        } else if (d.kind == Kind::jcc && (d.cond == 7 || d.cond == 3)) {
            // ja / jae after a compare with a constant: past it, an
            // unsigned value at most (below) the constant.
            const uint32_t limit = d.cond == 7 ? pending_limit + 1 : pending_limit;
            if (pending_limit < TABLE_MAX && limit) {
                if (pending_reg >= 0 && pending_low)
                    regs[pending_reg].low = std::min(limit, 256u);
                else if (pending_reg >= 0)
                    regs[pending_reg].count = limit;
                else if (pending_mem)
                    slot.limit = limit, slot.ttl = 4;
            }
        } else if (d.kind == Kind::call_indirect || d.kind == Kind::stop) {
            regs[0] = regs[1] = regs[2] = Value{};
            renew(0), renew(1), renew(2);
            clobber();
        } else if (d.kind == Kind::jmp_indirect && a != jump) {
            reset(); // another one's: ends the flow
        } else if (d.kind == Kind::jmp_indirect) {
            bool known = false;
            Value via;
            if (o0 && o0->type == X86_OP_REG && gpr(o0->reg) >= 0 && full(o0->reg)) {
                via = regs[gpr(o0->reg)];
            } else if (o0 && o0->type == X86_OP_MEM && o0->mem.segment == X86_REG_INVALID &&
                       o0->mem.scale == 4 && gpr(o0->mem.index) >= 0) {
                const uint32_t disp = static_cast<uint32_t>(o0->mem.disp);
                if (o0->mem.base == X86_REG_INVALID)
                    via = load(disp, gpr(o0->mem.index));
                else if (const Value *b = konst(gpr(o0->mem.base)))
                    via = load(b->c + disp, gpr(o0->mem.index));
            }
            const uint32_t plus = via.kind == Value::entry_plus ? via.c : 0;
            // A table not read whole (its bound too loose, as a zero
            // extension's 256 often is) may still lead where its first
            // entries do.
            if ((via.kind == Value::entry || via.kind == Value::entry_plus) && via.count)
                known = read_table(via.table, plus, via.count, a);
            if ((via.kind == Value::entry || via.kind == Value::entry_plus) && !known)
                read_unbounded(via.table, plus, a);
            // A jump through a register right after the frame is torn
            // down, its value no entry of a table: a tail call through a
            // pointer, to a function's entry.
            const bool tail = o0 && o0->type == X86_OP_REG && gpr(o0->reg) >= 0 &&
                              full(o0->reg) && torn_down > 0 &&
                              regs[gpr(o0->reg)].kind != Value::indexed;
            if (known && carried)
                out.carried.push_back(
                    {a, carry.run, carry.after, carry.or_run, carry.or_after, carry.self_call});
            // The pop's constant holds while nothing but its call arrives
            // there.
            if (known && pop_used)
                out.carried.push_back({a, {pop_call, pop_at + 1}, 0, {}, 0, pop_call});
            if (known && assumed)
                out.assumed.push_back(
                    {a, assumed->at, assumed->reg, assumed->limit, via.table, plus});
            if (tail && !known)
                ++out.counts.tail_jumps;
            else if (!known)
                out.unknowns.push_back({a, m.region_of(a, run)});
            reset();
        } else if (in.id == X86_INS_CMP && o0 && o1 && o1->type == X86_OP_IMM && o1->imm >= 0) {
            cmp_low = false;
            if (r0 >= 0 && r0_full)
                cmp_reg = r0;
            else if (o0->type == X86_OP_REG &&
                     (o0->reg == X86_REG_AL || o0->reg == X86_REG_CL || o0->reg == X86_REG_DL ||
                      o0->reg == X86_REG_BL))
                cmp_reg = r0, cmp_low = true;
            else if (o0->type == X86_OP_MEM && o0->size == 4)
                cmp_mem = true, slot.mem = o0->mem, slot.ttl = 0,
                slot.base = id_of(o0->mem.base), slot.index = id_of(o0->mem.index);
            cmp_limit = static_cast<uint32_t>(o1->imm);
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
                        result = Value{Value::entry_plus, dst.table, src.c, dst.count},
                        tracked = true;
                    else if (dst.kind == Value::constant && src.kind == Value::entry)
                        result = Value{Value::entry_plus, src.table, dst.c, src.count},
                        tracked = true;
                } else if (o1->type == X86_OP_MEM && o1->mem.segment == X86_REG_INVALID &&
                           o1->mem.scale == 4 && regs[r0].kind == Value::constant) {
                    // The entry added to the constant straight from the
                    // table: add d(%base,%index,4),%reg (the GOT's).
                    const x86_op_mem &mm = o1->mem;
                    const int base = gpr(mm.base), index = gpr(mm.index);
                    const uint32_t disp = static_cast<uint32_t>(mm.disp);
                    if (index >= 0 && (mm.base == X86_REG_INVALID || konst(base))) {
                        const Value e =
                            load((mm.base == X86_REG_INVALID ? 0 : regs[base].c) + disp, index);
                        result = Value{Value::entry_plus, e.table, regs[r0].c, e.count};
                        tracked = true;
                    }
                }
                break;
            case X86_INS_AND:
                if (o1->type == X86_OP_IMM && o1->imm >= 0 && o1->imm < TABLE_MAX)
                    result = Value{Value::unknown, 0, 0, uint32_t(o1->imm) + 1}, tracked = true;
                break;
            case X86_INS_MOVZX:
                if (o1->size == 1 || o1->size == 2) {
                    uint32_t n = o1->size == 1 ? 256u : 65536u;
                    // The low byte of a register whose low byte is bounded.
                    if (o1->type == X86_OP_REG &&
                        (o1->reg == X86_REG_AL || o1->reg == X86_REG_CL ||
                         o1->reg == X86_REG_DL || o1->reg == X86_REG_BL) &&
                        regs[gpr(o1->reg)].low)
                        n = regs[gpr(o1->reg)].low;
                    result = Value{Value::unknown, 0, 0, n}, tracked = true;
                }
                break;
            case X86_INS_SHL:
                if (o1->type == X86_OP_IMM && o1->imm == 2)
                    result = Value{Value::scaled, 0, 0, regs[r0].count}, tracked = true;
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
                    const x86_op_mem &mm = o1->mem;
                    const uint32_t disp = static_cast<uint32_t>(mm.disp);
                    const int base = gpr(mm.base), index = gpr(mm.index);
                    if (slot.ttl > 0 && same_mem(mm))
                        result = Value{Value::unknown, 0, 0, slot.limit}, tracked = true;
                    else if (mm.base == X86_REG_INVALID && index >= 0 && mm.scale == 4)
                        result = load(disp, index), tracked = true;
                    else if (konst(base) && index >= 0 && mm.scale == 4)
                        result = load(regs[base].c + disp, index), tracked = true;
                    else if (mm.scale == 1 && konst(base) && index >= 0 &&
                             regs[index].kind == Value::scaled)
                        result = load(regs[base].c + disp, index), tracked = true;
                    else if (mm.scale == 1 && konst(index) && base >= 0 &&
                             regs[base].kind == Value::scaled)
                        result = load(regs[index].c + disp, base), tracked = true;
                }
                break;
            default:
                break;
            }
            if (tracked) {
                regs[r0] = result;
                // A copy holds the same value; anything else a new one.
                if (in.id == X86_INS_MOV && o1->type == X86_OP_REG && full(o1->reg))
                    ids[r0] = ids[gpr(o1->reg)];
                else
                    renew(r0);
            } else {
                clobber();
            }
        } else {
            clobber();
        }
        if (a == pop_at && pop_reg >= 0)
            regs[pop_reg] = Value{Value::constant, 0, pop_at}, renew(pop_reg), pop_used = true;
        if (detail::ends_flow(d))
            reset();
        // The last few instructions tore the frame down.
        torn_down = teardown ? 4 : torn_down > 0 ? torn_down - 1 : 0;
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

    // The runs, in order, each with whether it starts its section (where
    // nothing falls in, as after a jmp).
    struct Run {
        const Bytes *s;
        Extent e;
    };
    std::vector<Run> runs;
    size_t bytes = 0;
    for (const Bytes &s : m.sections) {
        if (!s.exec || !s.size)
            continue;
        const uint32_t end = s.addr + s.size;
        auto b = std::upper_bound(bounds.begin(), bounds.end(), s.addr);
        for (uint32_t at = s.addr; at < end;) {
            while (b != bounds.end() && *b <= at)
                ++b;
            uint32_t next = b != bounds.end() && *b < end ? *b : end;
            runs.push_back({&s, {at, next}});
            at = next;
        }
        bytes += s.size;
    }
    // A large text is swept by several threads, each a contiguous part of
    // the runs (the first of a part does not know whether the one before
    // it ended the flow: no padding at its start).
    unsigned parts = src.threads;
    if (!parts)
        parts = std::clamp(std::min(unsigned(bytes >> 22) + 1,
                                    std::max(std::thread::hardware_concurrency() / 2, 1u)),
                           1u, 8u);
    parts = std::max(1u, std::min<unsigned>(parts, unsigned(std::max<size_t>(runs.size(), 1))));
    std::vector<Found> found(parts);
    auto sweep_part = [&](unsigned k) {
        Sweep sw(m);
        if (!sw.cs.ready())
            return;
        const size_t from = runs.size() * k / parts, to = runs.size() * (k + 1) / parts;
        bool after_end = false;
        for (size_t i = from; i < to; ++i) {
            if (runs[i].e.start == runs[i].s->addr)
                after_end = true;
            else if (i == from)
                after_end = false;
            sw.sweep(*runs[i].s, runs[i].e, &after_end);
        }
        found[k] = std::move(sw.out);
    };
    if (parts == 1) {
        sweep_part(0);
    } else {
        std::vector<std::thread> threads;
        for (unsigned k = 0; k < parts; ++k)
            threads.emplace_back(sweep_part, k);
        for (std::thread &t : threads)
            t.join();
    }
    Found all;
    for (Found &f : found)
        all.merge(std::move(f));
    {
        Sweep sw(m);
        for (uint32_t a : src.symbols)
            sw.add(a, a, Why::symbol);
        for (const Extent &f : src.functions)
            sw.add(f.start, f.start, Why::frame);
        for (uint32_t a : src.landing_pads)
            sw.add(a, a, Why::landing_pad);
        all.merge(std::move(sw.out));
    }
    m.arrivals = std::move(all.arrivals);
    m.unknowns = std::move(all.unknowns);
    m.padding = std::move(all.padding);
    m.calls = std::move(all.calls);
    m.call_ends = std::move(all.call_ends);
    m.mentions = std::move(all.mentions);
    m.tables = std::move(all.tables);
    std::sort(m.tables.begin(), m.tables.end());
    std::sort(m.mentions.begin(), m.mentions.end());
    m.mentions.erase(std::unique(m.mentions.begin(), m.mentions.end()), m.mentions.end());
    m.counts = all.counts;

    auto by_place = [](const Arrival &a, const Arrival &b) {
        if (a.target != b.target)
            return a.target < b.target;
        if (a.why != b.why)
            return a.why < b.why;
        return a.from < b.from;
    };
    auto same_place = [](const Arrival &a, const Arrival &b) {
        return a.target == b.target && a.why == b.why && a.from == b.from;
    };
    std::sort(m.arrivals.begin(), m.arrivals.end(), by_place);
    m.arrivals.erase(std::unique(m.arrivals.begin(), m.arrivals.end(), same_place),
                     m.arrivals.end());
    // A table found through a carried GOT register holds only if nothing
    // enters the code it was proven over but at the start: nothing at all
    // up to where the register holds the GOT, after that only its own
    // branches and tables, and the compiler's labels (which only the
    // function's own code and tables reach). Else its jump's targets are
    // unknown.
    m.labels = src.labels;
    std::sort(m.labels.begin(), m.labels.end());
    // A table read with a register bounded at a join holds only if every
    // arrival there is a branch bounding it as much (or a label).
    std::sort(all.bounds.begin(), all.bounds.end());
    Sweep unbounded(m);
    bool refuted = false;
    for (const Found::Assumed &as : all.assumed) {
        bool ok = true;
        for (auto it = std::lower_bound(m.arrivals.begin(), m.arrivals.end(), as.join,
                                        [](const Arrival &a, uint32_t t) { return a.target < t; });
             ok && it != m.arrivals.end() && it->target == as.join; ++it) {
            if (it->why == Why::symbol &&
                std::binary_search(m.labels.begin(), m.labels.end(), it->target))
                continue;
            auto b = std::lower_bound(all.bounds.begin(), all.bounds.end(),
                                      Found::Bound{as.join, it->from});
            // The taken way's record (a fall-through one has the same
            // place but is no branch).
            while (b != all.bounds.end() && b->target == as.join && b->from == it->from && b->fall)
                ++b;
            ok = it->why == Why::branch && b != all.bounds.end() && b->target == as.join &&
                 b->from == it->from && !b->fall && b->reg == as.reg && b->limit <= as.limit;
        }
        if (ok)
            continue;
        // Its targets are unknown, and the entries past the bound arrive
        // (for the other functions) as those of any unbounded table.
        m.unknowns.push_back({as.jump, m.region_of(as.jump, Extent{as.join, as.jump + 1})});
        m.tables.erase(std::remove_if(m.tables.begin(), m.tables.end(),
                                      [j = as.jump](const auto &t) { return t.first == j; }),
                       m.tables.end());
        unbounded.read_unbounded(as.table, as.plus, as.jump);
        refuted = true;
    }
    if (refuted) {
        m.arrivals.insert(m.arrivals.end(), unbounded.out.arrivals.begin(),
                          unbounded.out.arrivals.end());
        std::sort(m.arrivals.begin(), m.arrivals.end(), by_place);
        m.arrivals.erase(std::unique(m.arrivals.begin(), m.arrivals.end(), same_place),
                         m.arrivals.end());
    }
    auto entered = [&](Extent run, uint32_t after, uint32_t self_call) {
        for (auto it = std::lower_bound(m.arrivals.begin(), m.arrivals.end(), run.start + 1,
                                        [](const Arrival &a, uint32_t t) { return a.target < t; });
             it != m.arrivals.end() && it->target < run.end; ++it) {
            if (self_call && it->why == Why::branch && it->from == self_call &&
                it->target == self_call + JUMP_SIZE)
                continue;
            if (it->target < after)
                return true;
            if (it->why == Why::symbol
                    ? !std::binary_search(m.labels.begin(), m.labels.end(), it->target)
                    : !((it->why == Why::branch || it->why == Why::table) &&
                        run.contains(it->from)))
                return true;
        }
        return false;
    };
    for (const auto &[jump, run, after, or_run, or_after, self_call] : all.carried) {
        if (!entered(run, after, self_call) ||
            (or_run.size() && !entered(or_run, or_after, self_call)))
            continue;
        m.unknowns.push_back({jump, m.region_of(jump, run)});
        m.tables.erase(std::remove_if(m.tables.begin(), m.tables.end(),
                                      [j = jump](const auto &t) { return t.first == j; }),
                       m.tables.end());
    }
    std::sort(m.calls.begin(), m.calls.end());
    std::sort(m.call_ends.begin(), m.call_ends.end());
    std::sort(m.unknowns.begin(), m.unknowns.end(),
              [](const Unknown &a, const Unknown &b) { return a.jump < b.jump; });
    std::sort(m.padding.begin(), m.padding.end(),
              [](const Pad &a, const Pad &b) { return a.bytes.start < b.bytes.start; });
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
    for (const Pad &p : impl_->padding) {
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

std::vector<uint32_t> Index::table_of(uint32_t jump) const {
    std::vector<uint32_t> out;
    const auto &t = impl_->tables;
    for (auto it = std::lower_bound(t.begin(), t.end(), std::make_pair(jump, uint32_t{0}));
         it != t.end() && it->first == jump; ++it)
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
    // Its address, or its offset from the GOT, held by the code or anywhere
    // in the data: a pointer to it may be taken.
    if (std::binary_search(m.mentions.begin(), m.mentions.end(), target))
        only = false;
    std::lock_guard<std::mutex> hold(m.only_lock);
    if (!m.data_read) {
        m.data_read = true;
        for (const Bytes &s : m.sections)
            for (uint32_t i = 0; !s.exec && i + 4 <= s.size; ++i) {
                const uint32_t v = static_cast<uint32_t>(le32(s.data + i));
                if (m.in_text(v))
                    m.data_mentions.push_back(v);
                if (m.got && m.in_text(v + m.got))
                    m.data_mentions.push_back(v + m.got);
            }
        std::sort(m.data_mentions.begin(), m.data_mentions.end());
        m.data_mentions.erase(std::unique(m.data_mentions.begin(), m.data_mentions.end()),
                              m.data_mentions.end());
    }
    if (std::binary_search(m.data_mentions.begin(), m.data_mentions.end(), target))
        only = false;
    m.only[target] = only;
    return only;
}

Index::Counts Index::counts() const { return impl_->counts; }

} // namespace host::patch
