// A function's returns, decoded (exits.h).
#include "host/exits.h"

#include <set>

#ifdef ORVIK_HOST_PATCH
#include <capstone/capstone.h>
#endif

namespace host {

#ifdef ORVIK_HOST_PATCH

namespace {

// Functions followed from one entry at most: a tail call chain longer
// than this is not worth its decoding; its pops are then unknown.
constexpr size_t FOLLOW_MAX = 64;

struct Decoder {
    csh cs = 0;
    bool ok = false;
    Decoder() {
        ok = cs_open(CS_ARCH_X86, CS_MODE_32, &cs) == CS_ERR_OK;
        if (ok)
            cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
    }
    ~Decoder() {
        if (ok)
            cs_close(&cs);
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
};

uint16_t pop_of(const cs_insn *insn) {
    const cs_x86 &x = insn->detail->x86;
    return x.op_count == 1 && x.operands[0].type == X86_OP_IMM ? uint16_t(x.operands[0].imm) : 0;
}

// A jump through a table of addresses (`jmp *T(,%reg,4)`, a switch): its
// targets are the function's own.
bool table_jump(const cs_x86 &x) {
    if (x.op_count != 1 || x.operands[0].type != X86_OP_MEM)
        return false;
    const x86_op_mem &m = x.operands[0].mem;
    return m.base == X86_REG_INVALID && m.index != X86_REG_INVALID && m.scale == 4 && m.disp != 0;
}

} // namespace

bool exits_decodable() {
    return true;
}

Pops exit_pops(uint32_t entry, const FindFunction &find) {
    Pops pops;
    Decoder d;
    if (!d.ok) {
        pops.unknown = true;
        return pops;
    }
    cs_insn *insn = cs_malloc(d.cs);
    std::set<uint32_t> seen; // function starts decoded or queued
    std::vector<uint32_t> todo = {entry};
    while (!todo.empty()) {
        uint32_t addr = todo.back();
        todo.pop_back();
        std::optional<FunctionCode> f = find(addr);
        if (!f || f->start >= f->end || f->bytes.size() != f->end - f->start) {
            pops.unknown = true;
            continue;
        }
        if (!seen.insert(f->start).second)
            continue;
        if (seen.size() > FOLLOW_MAX) {
            pops.unknown = true;
            break;
        }
        const uint8_t *p = f->bytes.data();
        size_t left = f->bytes.size();
        uint64_t at = f->start;
        while (left) {
            if (!cs_disasm_iter(d.cs, &p, &left, &at, insn)) {
                pops.unknown = true;
                break;
            }
            if (insn->id == X86_INS_RET) {
                pops.add(pop_of(insn));
                continue;
            }
            if (insn->id == X86_INS_RETF || insn->id == X86_INS_IRET ||
                insn->id == X86_INS_IRETD) {
                pops.unknown = true;
                continue;
            }
            if (!cs_insn_group(d.cs, insn, CS_GRP_JUMP))
                continue;
            const cs_x86 &x = insn->detail->x86;
            if (x.op_count == 1 && x.operands[0].type == X86_OP_IMM) {
                uint32_t target = uint32_t(x.operands[0].imm);
                if (target < f->start || target >= f->end) {
                    todo.push_back(target); // out of the function: it ends where that one does
                    pops.add_jump(target);
                }
            } else if (!table_jump(x)) {
                pops.unknown = true; // through a pointer: anywhere
                pops.jumps_away = true;
            }
        }
    }
    cs_free(insn, 1);
    return pops;
}

std::optional<uint16_t> first_ret_pop(const uint8_t *code, size_t n, uint32_t addr) {
    Decoder d;
    if (!d.ok)
        return std::nullopt;
    cs_insn *insn = cs_malloc(d.cs);
    std::optional<uint16_t> pop;
    uint64_t at = addr;
    while (n && cs_disasm_iter(d.cs, &code, &n, &at, insn))
        if (insn->id == X86_INS_RET) {
            pop = pop_of(insn);
            break;
        }
    cs_free(insn, 1);
    return pop;
}

#else

bool exits_decodable() {
    return false;
}

Pops exit_pops(uint32_t, const FindFunction &) {
    Pops pops;
    pops.unknown = true;
    return pops;
}

std::optional<uint16_t> first_ret_pop(const uint8_t *, size_t, uint32_t) {
    return std::nullopt;
}

#endif

} // namespace host
