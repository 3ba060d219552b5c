// Fuzzes the analysis and relocation of inline probes: the input is a
// function's bytes (at a fixed address), planned at each of its first
// instruction boundaries, and one instruction planned out of line. Every
// plan's relocated code, at two places, must decode completely with
// Capstone, keep each copied instruction's bytes, send every rewritten
// branch where the original went, and end with a jump to the resume
// address; a refusal must give a reason.
//
// Input: the first byte picks how many boundaries to plan at (mod 8); the
// rest is the function.
#include <capstone/capstone.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/patch/patch.h"

using namespace host::patch;

namespace {

constexpr uint32_t BASE = 0x08049000;

[[noreturn]] void fail(const char *what) {
    __builtin_printf("patch fuzzer: %s\n", what);
    abort();
}

struct Decoder {
    Decoder() {
        if (cs_open(CS_ARCH_X86, CS_MODE_32, &h) != CS_ERR_OK)
            fail("no Capstone");
        cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
        in = cs_malloc(h);
    }
    // The target of a relative branch, if `in` is one.
    bool target(uint32_t *t) const {
        const cs_x86 &x = in->detail->x86;
        if (!cs_insn_group(h, in, CS_GRP_BRANCH_RELATIVE) || x.op_count < 1 ||
            x.operands[0].type != X86_OP_IMM)
            return false;
        *t = static_cast<uint32_t>(x.operands[0].imm);
        return true;
    }
    csh h = 0;
    cs_insn *in = nullptr;
};

void check(Decoder &d, const Plan &p, uint32_t dest) {
    Relocated r = relocate(p, dest);
    if (r.code.size() != relocated_size(p) || r.code.size() > RELOCATED_MAX)
        fail("relocated size");
    const uint8_t *code = r.code.data();
    size_t left = r.code.size();
    uint64_t at = dest;
    std::vector<uint32_t> starts, targets;
    uint32_t last_target = 0;
    bool last_is_jmp = false;
    while (left) {
        uint32_t here = static_cast<uint32_t>(at);
        if (!cs_disasm_iter(d.h, &code, &left, &at, d.in))
            fail("relocated code does not decode");
        starts.push_back(here - dest);
        uint32_t t = 0;
        last_is_jmp = d.in->id == X86_INS_JMP && d.target(&t);
        last_target = t;
        if (d.target(&t))
            targets.push_back(t);
    }
    if (!last_is_jmp || last_target != p.resume())
        fail("no jump back");
    size_t offset = 0;
    for (size_t k = 0; k < p.count; ++k) {
        const Insn &i = p.insns[k];
        const uint8_t *orig = p.bytes.data() + offset;
        offset += i.size;
        bool boundary = false;
        for (uint32_t s : starts)
            boundary |= s == r.starts[k];
        if (!boundary)
            fail("rewritten instruction not at a boundary");
        if (i.op == Op::copy) {
            if (memcmp(r.code.data() + r.starts[k], orig, i.size) != 0)
                fail("copied instruction changed");
            continue;
        }
        if (i.op != Op::call_indirect) {
            bool found = false;
            for (uint32_t t : targets)
                found |= t == i.target;
            if (!found)
                fail("branch target lost");
        }
    }
    if (offset != p.length)
        fail("plan sizes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    static Decoder d;
    const unsigned tries = data[0] % 8 + 1;
    const uint8_t *code = data + 1;
    const uint32_t n = static_cast<uint32_t>(size - 1);
    const Extent f{BASE, BASE + n};

    Planned one = plan_one(code, n, BASE);
    if (one.ok())
        check(d, one.plan, 0x5a000000);
    else if (one.why.empty())
        fail("refusal without a reason");

    // The boundaries of a linear decoding; plan at the first few.
    const uint8_t *p = code;
    size_t left = n;
    uint64_t at = BASE;
    for (unsigned i = 0; i < tries && left; ++i) {
        uint32_t addr = static_cast<uint32_t>(at);
        Planned r = plan(code, f, addr);
        if (r.ok()) {
            if (r.plan.addr != addr || r.plan.length < JUMP_SIZE || r.plan.resume() > f.end ||
                memcmp(r.plan.bytes.data(), code + (addr - BASE), r.plan.length) != 0)
                fail("plan out of its function");
            check(d, r.plan, 0x5a000000);
            check(d, r.plan, 0x00001000);
        }
        if (!cs_disasm_iter(d.h, &p, &left, &at, d.in))
            break;
    }
    return 0;
}
