// Fuzzes the analysis and relocation of inline probes on a whole image:
// the input is a text of functions and neighbours (at a fixed address,
// split at the boundaries the input gives) and a data section of words
// that point into it (jump tables). An index of it is built, and each
// function is planned (plan_function) at its first instruction boundaries,
// with its exits when the input asks; one instruction is planned out of
// line. Every plan must hold what the planner promises, checked against a
// model made here with Capstone alone:
// - the entry and exits are apart from each other (and from what another
//   patch holds: the first boundary's plan is passed on as taken);
// - nothing the model sees arrive (a direct branch of any decoded
//   instruction of the text, a symbol, a table entry) is strictly inside
//   the bytes a plan covers, and every arrival the model sees is one the
//   index knows;
// - the displaced bytes are the input's, whole instructions of the
//   function; an exit ends with its ret and starts at no return address;
//   a short jump's padding is within reach, does nothing and is reached
//   by nothing; a call site is a call of the function;
// - the relocated code, at two places, decodes completely, keeps each
//   copied instruction's bytes, sends every rewritten branch where the
//   original went and ends with a jump to the resume address, each
//   instruction at most 15 bytes, all of it at most RELOCATED_MAX;
// - a refusal gives a reason.
//
// Input: byte 0: bits 0-2 how many boundaries to plan at (+1), bit 3 the
// exits, bit 4 no short jumps, bit 5 no call sites; byte 1: how many
// boundaries (mod 8), then one byte each (offsets in the text, mod its
// length); a byte: how many data words (mod 16), then one byte each (the
// word: BASE plus it); the rest is the text.
#include <capstone/capstone.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "host/patch/patch.h"

using namespace host::patch;

namespace {

constexpr uint32_t BASE = 0x08049000;
constexpr uint32_t DATA = 0x0804c000;

[[noreturn]] void fail(const char *what, uint32_t at = 0) {
    fprintf(stderr, "patch fuzzer: %s (0x%x)\n", what, at);
    abort();
}

struct Decoder {
    Decoder() {
        if (cs_open(CS_ARCH_X86, CS_MODE_32, &h) != CS_ERR_OK)
            fail("no Capstone");
        cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
        in = cs_malloc(h);
    }
    // The target of a relative branch, if `in` is one: the end of the
    // instruction plus its displacement, as the processor takes it. With
    // an operand-size prefix it keeps the low 16 bits of it (Capstone
    // gives the whole sum); an address-size prefix changes nothing
    // (Capstone cuts the sum to the low 16 bits within the 64 KiB of the
    // branch).
    bool target(uint32_t *t) const {
        const cs_x86 &x = in->detail->x86;
        if (!cs_insn_group(h, in, CS_GRP_BRANCH_RELATIVE) || x.op_count < 1 ||
            x.operands[0].type != X86_OP_IMM)
            return false;
        *t = static_cast<uint32_t>(x.operands[0].imm);
        const uint8_t at = x.encoding.imm_offset, size = x.encoding.imm_size;
        if (at && at + size == in->size && (size == 1 || size == 2 || size == 4)) {
            int32_t rel = 0;
            if (size == 1)
                rel = static_cast<int8_t>(in->bytes[at]);
            else if (size == 2)
                rel = static_cast<int16_t>(in->bytes[at] | in->bytes[at + 1] << 8);
            else
                memcpy(&rel, in->bytes + at, 4);
            *t = static_cast<uint32_t>(in->address) + in->size + static_cast<uint32_t>(rel);
        }
        if (x.prefix[2] == 0x66)
            *t &= 0xffff;
        return true;
    }
    bool decode(const uint8_t *code, size_t n, uint32_t addr) {
        const uint8_t *p = code;
        uint64_t at = addr;
        return cs_disasm_iter(h, &p, &n, &at, in);
    }
    csh h = 0;
    cs_insn *in = nullptr;
};

// What the model sees of the text: the instructions of a linear decoding
// of each run between boundaries, where branches land, what calls return
// to.
struct Model {
    std::vector<uint32_t> starts;   // instruction boundaries
    std::set<uint32_t> arrivals;    // branch targets, symbols, table entries
    std::set<uint32_t> branch_targets;
    std::set<uint32_t> returns;     // after each call
};

Model model(Decoder &d, const std::vector<uint8_t> &text, const std::vector<uint32_t> &bounds,
            const std::vector<uint8_t> &data) {
    Model m;
    // The n entries of a table at DATA, when all of them point into the
    // text.
    auto table = [&](uint32_t at, uint32_t n, uint32_t end) {
        std::vector<uint32_t> entries;
        for (uint32_t k = 0; k < n; ++k) {
            const uint64_t o = uint64_t(at) + 4 * k - DATA;
            uint32_t v;
            if (at < DATA || o + 4 > data.size())
                return;
            memcpy(&v, data.data() + o, 4);
            if (v < BASE || v >= end)
                return;
            entries.push_back(v);
        }
        m.arrivals.insert(entries.begin(), entries.end());
    };
    x86_reg and_reg = X86_REG_INVALID; // the register the instruction before anded
    uint32_t and_count = 0;
    const uint32_t end = BASE + uint32_t(text.size());
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        and_reg = X86_REG_INVALID;
        for (uint32_t a = bounds[i]; a < bounds[i + 1];) {
            if (!d.decode(text.data() + (a - BASE), end - a, a))
                break;
            m.starts.push_back(a);
            uint32_t t;
            if (d.target(&t) && t >= BASE && t < end) {
                m.arrivals.insert(t);
                m.branch_targets.insert(t);
            }
            if (d.in->id == X86_INS_CALL)
                m.returns.insert(a + d.in->size);
            // and $k, %reg; jmp *disp(,%reg,4): k + 1 entries.
            const cs_x86 &x = d.in->detail->x86;
            if (d.in->id == X86_INS_JMP && x.op_count == 1 && x.operands[0].type == X86_OP_MEM &&
                x.operands[0].mem.base == X86_REG_INVALID && x.operands[0].mem.scale == 4 &&
                x.operands[0].mem.index == and_reg && and_reg != X86_REG_INVALID &&
                x.operands[0].mem.segment == X86_REG_INVALID)
                table(uint32_t(x.operands[0].mem.disp), and_count, end);
            and_reg = X86_REG_INVALID;
            if (d.in->id == X86_INS_AND && x.op_count == 2 && x.operands[0].type == X86_OP_REG &&
                x.operands[1].type == X86_OP_IMM && x.operands[1].imm >= 0 &&
                x.operands[1].imm < 256 && x.operands[0].size == 4) {
                and_reg = x.operands[0].reg;
                and_count = uint32_t(x.operands[1].imm) + 1;
            }
            a += d.in->size;
        }
    }
    std::sort(m.starts.begin(), m.starts.end());
    return m;
}

void check_relocated(Decoder &d, const Plan &p, uint32_t dest) {
    Relocated r = relocate(p, dest);
    if (!r.ok || r.code.size() != relocated_size(p) || r.code.size() > RELOCATED_MAX)
        fail("relocated size", p.addr);
    const uint8_t *code = r.code.data();
    size_t left = r.code.size();
    uint64_t at = dest;
    std::vector<uint32_t> starts, targets;
    uint32_t last_target = 0;
    bool last_is_jmp = false;
    while (left) {
        uint32_t here = static_cast<uint32_t>(at);
        if (!cs_disasm_iter(d.h, &code, &left, &at, d.in))
            fail("relocated code does not decode", p.addr);
        if (d.in->size > INSN_MAX)
            fail("relocated instruction too long", p.addr);
        starts.push_back(here - dest);
        uint32_t t = 0;
        last_is_jmp = d.in->id == X86_INS_JMP && d.target(&t);
        last_target = t;
        if (d.target(&t))
            targets.push_back(t);
    }
    if (!last_is_jmp || last_target != p.resume())
        fail("no jump back", p.addr);
    size_t offset = 0;
    for (size_t k = 0; k < p.count; ++k) {
        const Insn &i = p.insns[k];
        const uint8_t *orig = p.bytes.data() + offset;
        offset += i.size;
        if (std::find(starts.begin(), starts.end(), r.starts[k]) == starts.end())
            fail("rewritten instruction not at a boundary", p.addr);
        if (i.op == Op::copy) {
            if (memcmp(r.code.data() + r.starts[k], orig, i.size) != 0)
                fail("copied instruction changed", p.addr);
            continue;
        }
        if (i.op != Op::call_indirect &&
            std::find(targets.begin(), targets.end(), i.target) == targets.end())
            fail("branch target lost", p.addr);
    }
    if (offset != p.length)
        fail("plan sizes", p.addr);
}

struct Image {
    std::vector<uint8_t> text, data;
    std::vector<uint32_t> bounds;   // sorted, with the text's start and end
    std::vector<Extent> functions;  // between consecutive bounds
    std::set<uint32_t> table_words; // BASE + each data byte
};

// A plan against the model and the input.
void check_plan(Decoder &d, const Image &im, const Model &m, const Index &ix, const Extent &f,
                const Plan &p, bool exit) {
    const uint32_t end = BASE + uint32_t(im.text.size());
    if (p.length == 0 || p.count == 0 || p.resume() > f.end || p.addr < f.start)
        fail("plan out of its function", p.addr);
    if (memcmp(p.bytes.data(), im.text.data() + (p.addr - BASE), p.length) != 0)
        fail("displaced bytes are not the input's", p.addr);
    // (The call sites' stub runs the first instruction only: what follows
    // it need not decode.)
    if (!std::binary_search(m.starts.begin(), m.starts.end(), p.addr) ||
        (!std::binary_search(m.starts.begin(), m.starts.end(), p.resume()) &&
         p.resume() != f.end && p.tactic != Tactic::call_sites))
        fail("displaced bytes are not whole instructions", p.addr);
    switch (p.tactic) {
    case Tactic::jump:
        if (p.length < JUMP_SIZE)
            fail("a jump over less than five bytes", p.addr);
        break;
    case Tactic::short_jump: {
        if (p.count != 1 || p.length < SHORT_JUMP_SIZE)
            fail("a short jump over other than one instruction", p.addr);
        const int64_t rel = int64_t(p.pad) - int64_t(p.addr + SHORT_JUMP_SIZE);
        if (rel < -128 || rel > 127 || p.pad < BASE || p.pad + JUMP_SIZE > end)
            fail("padding out of reach", p.addr);
        for (uint32_t a = p.pad; a < p.pad + JUMP_SIZE; ++a)
            if (m.branch_targets.count(a) || im.table_words.count(a) ||
                std::binary_search(im.bounds.begin(), im.bounds.end(), a))
                fail("something arrives in the padding", p.pad);
        // It does nothing: nops and int3s as Capstone decodes them.
        for (uint32_t a = p.pad; a < p.pad + JUMP_SIZE;) {
            if (!d.decode(im.text.data() + (a - BASE), end - a, a))
                fail("padding does not decode", a);
            const unsigned id = d.in->id;
            if (id != X86_INS_NOP && id != X86_INS_INT3 && id != X86_INS_LEA &&
                id != X86_INS_XCHG && id != X86_INS_MOV)
                fail("padding that does something", a);
            a += d.in->size;
        }
        break;
    }
    case Tactic::call_sites:
        if (p.addr != f.start || p.calls.empty())
            fail("call sites of no function's entry", p.addr);
        for (uint32_t c : p.calls) {
            if (c < BASE || c + 5 > end || im.text[c - BASE] != 0xe8)
                fail("a call site that is no call", c);
            uint32_t rel;
            memcpy(&rel, im.text.data() + (c - BASE) + 1, 4);
            if (c + 5 + rel != p.addr)
                fail("a call site that calls another function", c);
            if (m.returns.count(c))
                fail("a call site at a return address", c);
        }
        break;
    }
    // Nothing arrives strictly inside what it covers (a call site: its
    // call; a short jump: its instruction, and the padding above).
    for (const Extent &e : p.covers()) {
        if (p.tactic == Tactic::short_jump && e.start == p.pad)
            continue;
        for (uint32_t a = e.start + 1; a < e.end; ++a)
            if (m.arrivals.count(a) || im.table_words.count(a) ||
                std::binary_search(im.bounds.begin(), im.bounds.end(), a))
                fail("something arrives inside a patch", a);
    }
    if (exit) {
        if (p.tactic != Tactic::jump)
            fail("an exit that is no jump", p.addr);
        const Insn &last = p.insns[p.count - 1];
        if (!d.decode(p.bytes.data() + (p.length - last.size), last.size, last.addr) ||
            d.in->id != X86_INS_RET)
            fail("an exit that does not end with its ret", p.addr);
        if (m.returns.count(p.addr))
            fail("an exit at a return address", p.addr);
    }
    (void)ix;
    check_relocated(d, p, 0x5a000000);
    check_relocated(d, p, 0x00001000);
}

bool apart(const Plan &a, const Plan &b) {
    for (const Extent &e : b.covers())
        if (a.meets(e))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Decoder d;
    size_t at = 0;
    auto next = [&](uint8_t *b) {
        if (at >= size)
            return false;
        *b = data[at++];
        return true;
    };
    uint8_t flags, nb, dl;
    if (!next(&flags) || !next(&nb))
        return 0;
    nb %= 8;
    std::vector<uint8_t> offsets(nb);
    for (uint8_t &o : offsets)
        if (!next(&o))
            return 0;
    if (!next(&dl))
        return 0;
    dl %= 16;
    Image im;
    for (uint8_t i = 0; i < dl; ++i) {
        uint8_t w;
        if (!next(&w))
            return 0;
        const uint32_t v = BASE + w;
        for (int k = 0; k < 4; ++k)
            im.data.push_back(uint8_t(v >> (8 * k)));
    }
    if (at >= size)
        return 0;
    im.text.assign(data + at, data + size);
    const uint32_t n = uint32_t(im.text.size());
    const uint32_t end = BASE + n;

    // Plan one instruction out of line (the first, with its prefixes).
    Planned one = plan_one(im.text.data(), n, BASE);
    if (one.ok())
        check_relocated(d, one.plan, 0x5a000000);
    else if (one.why.empty())
        fail("refusal without a reason");

    im.bounds = {BASE, end};
    for (uint8_t o : offsets)
        im.bounds.push_back(BASE + o % n);
    std::sort(im.bounds.begin(), im.bounds.end());
    im.bounds.erase(std::unique(im.bounds.begin(), im.bounds.end()), im.bounds.end());
    for (size_t i = 0; i + 1 < im.bounds.size(); ++i)
        im.functions.push_back({im.bounds[i], im.bounds[i + 1]});

    Index::Source src;
    src.sections.push_back({BASE, im.text.data(), n, true});
    if (!im.data.empty())
        src.sections.push_back({DATA, im.data.data(), uint32_t(im.data.size()), false});
    src.functions = im.functions;
    src.symbols = {im.bounds.begin(), im.bounds.end() - 1};
    Index ix(src);
    const Model m = model(d, im.text, im.bounds, im.data);
    // The index knows every arrival the model sees.
    for (uint32_t t : m.arrivals)
        if (!ix.arrival_in(t, t + 1))
            fail("an arrival the index does not know", t);
    // And the entries of the tables it read in other forms.
    for (const Index::Arrival &a : ix.arrivals_in(BASE, end))
        if (a.why == Index::Why::table)
            im.table_words.insert(a.target);

    PlanOptions o;
    o.exits = flags & 8;
    o.short_jumps = !(flags & 16);
    o.call_sites = !(flags & 32);
    const unsigned tries = (flags & 7) + 1;
    for (const Extent &f : im.functions) {
        std::vector<Extent> taken;
        unsigned tried = 0;
        for (auto it = std::lower_bound(m.starts.begin(), m.starts.end(), f.start);
             it != m.starts.end() && *it < f.end && tried < tries; ++it, ++tried) {
            const uint8_t *code = im.text.data() + (f.start - BASE);
            FunctionPlan fp = plan_function(code, f, *it, &ix, 0, o, taken);
            if (!fp.entry.ok()) {
                if (fp.entry.why.empty())
                    fail("refusal without a reason", *it);
                continue;
            }
            if (fp.entry.plan.addr != *it)
                fail("plan at another address", *it);
            for (const Extent &t : taken)
                if (fp.entry.plan.meets(t))
                    fail("plan meets what another patch holds", *it);
            check_plan(d, im, m, ix, f, fp.entry.plan, false);
            if (fp.exits.empty() && o.exits && fp.no_exits.empty())
                fail("no exits without a reason", *it);
            for (size_t i = 0; i < fp.exits.size(); ++i) {
                check_plan(d, im, m, ix, f, fp.exits[i], true);
                if (!apart(fp.exits[i], fp.entry.plan) ||
                    fp.exits[i].meets({fp.entry.plan.addr, fp.entry.plan.addr + 1}))
                    fail("an exit meets the entry", fp.exits[i].addr);
                for (size_t j = 0; j < i; ++j)
                    if (!apart(fp.exits[i], fp.exits[j]))
                        fail("exits meet", fp.exits[i].addr);
                for (const Extent &t : taken)
                    if (fp.exits[i].meets(t))
                        fail("an exit meets what another patch holds", fp.exits[i].addr);
            }
            // What the next plan in this function must leave alone.
            for (const Extent &e : fp.entry.plan.covers())
                taken.push_back(e);
        }
    }
    return 0;
}
