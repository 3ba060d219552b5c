// Decoding with Capstone, and sorting each instruction by what running it
// elsewhere, or reaching it, means.
#include "host/patch/decode.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace host::patch::detail {

std::string format(const char *fmt, ...) {
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

Capstone::Capstone() {
    // Capstone sorts its instruction tables at the first decoding, with
    // no lock of its own: the first one happens once, here, before any
    // other thread decodes.
    static std::once_flag tables;
    std::call_once(tables, [] {
        csh h;
        if (cs_open(CS_ARCH_X86, CS_MODE_32, &h) != CS_ERR_OK)
            return;
        cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
        const uint8_t nop = 0x90;
        cs_insn *insn = nullptr;
        size_t n = cs_disasm(h, &nop, 1, 0, 1, &insn);
        if (n)
            cs_free(insn, n);
        cs_close(&h);
    });
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) != CS_ERR_OK) {
        handle_ = 0;
        return;
    }
    cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
    insn_ = cs_malloc(handle_);
}

Capstone::~Capstone() {
    if (insn_)
        cs_free(insn_, 1);
    if (handle_)
        cs_close(&handle_);
}

bool Capstone::decode(const uint8_t *code, size_t n, uint32_t addr, Decoded *d) {
    const uint8_t *p = code;
    size_t left = n;
    uint64_t at = addr;
    if (!cs_disasm_iter(handle_, &p, &left, &at, insn_))
        return false;
    if (!classify(code, d))
        return false;
    d->addr = addr;
    if (is_branch(d->kind))
        d->target = addr + d->size + static_cast<uint32_t>(d->rel);
    else
        d->other_relative = other_relative(&d->target);
    return true;
}

bool Capstone::other_relative(uint32_t *target) const {
    const cs_x86 &x = insn_->detail->x86;
    if (!cs_insn_group(handle_, insn_, CS_GRP_BRANCH_RELATIVE) || x.op_count < 1 ||
        x.operands[0].type != X86_OP_IMM)
        return false;
    *target = static_cast<uint32_t>(x.operands[0].imm);
    return true;
}

namespace {

// An instruction that changes nothing but the instruction pointer, as
// compilers and assemblers pad with.
bool no_effect(const cs_insn &in) {
    const cs_x86 &x = in.detail->x86;
    switch (in.id) {
    case X86_INS_NOP:
    case X86_INS_INT3:
        return true;
    case X86_INS_XCHG:
    case X86_INS_MOV:
        return x.op_count == 2 && x.operands[0].type == X86_OP_REG &&
               x.operands[1].type == X86_OP_REG && x.operands[0].reg == x.operands[1].reg;
    case X86_INS_LEA: {
        if (x.op_count != 2 || x.operands[0].type != X86_OP_REG || x.operands[1].type != X86_OP_MEM)
            return false;
        const x86_op_mem &m = x.operands[1].mem;
        return m.base == x.operands[0].reg && m.disp == 0 && m.segment == X86_REG_INVALID &&
               (m.index == X86_REG_INVALID || m.index == X86_REG_EIZ);
    }
    default:
        return false;
    }
}

} // namespace

bool Capstone::classify(const uint8_t *code, Decoded *d) const {
    const cs_insn &in = *insn_;
    *d = Decoded{};
    d->size = static_cast<uint8_t>(in.size);
    snprintf(d->mnemonic, sizeof d->mnemonic, "%s", in.mnemonic);
    // Any call pushes the address after it, whatever its prefixes make of
    // it (the mnemonic may read "bnd call", a far call "lcall").
    d->calls = in.id == X86_INS_CALL || in.id == X86_INS_LCALL;

    size_t np = 0;
    bool other_prefix = false; // not a branch hint or bnd
    bool lock_or_rep = false;
    bool opsize = false;       // 0x66: a 16-bit displacement and target
    while (np < in.size && is_legacy_prefix(code[np])) {
        uint8_t b = code[np];
        if (b == 0x66)
            opsize = true;
        if (b == 0x66 || b == 0x67)
            d->size_prefix = true;
        else if (b != 0x2e && b != 0x3e && b != 0xf2)
            other_prefix = true;
        if (b == 0xf0 || b == 0xf3)
            lock_or_rep = true;
        ++np;
    }
    d->prefixes = static_cast<uint8_t>(np);
    const uint8_t b0 = np < in.size ? code[np] : 0;
    const uint8_t b1 = np + 1 < in.size ? code[np + 1] : 0;

    auto relative = [&](Kind k, uint8_t cond, size_t opcode_len, size_t rel_len) {
        // A branch whose bytes do not have the length Capstone found is
        // not one whose target is known here: not decoded.
        if (np + opcode_len + rel_len != in.size)
            return false;
        const uint8_t *r = code + in.size - rel_len;
        d->rel = rel_len == 1   ? static_cast<int8_t>(r[0])
                 : rel_len == 2 ? static_cast<int16_t>(r[0] | r[1] << 8)
                                : le32(r);
        d->kind = k;
        d->cond = cond;
        d->odd_prefix = other_prefix;
        return true;
    };
    const size_t rel_full = opsize ? 2 : 4;
    if (b0 == 0xeb)
        return relative(Kind::jmp, 0, 1, 1);
    if (b0 == 0xe9)
        return relative(Kind::jmp, 0, 1, rel_full);
    if (b0 >= 0x70 && b0 <= 0x7f)
        return relative(Kind::jcc, b0 & 0x0f, 1, 1);
    if (b0 == 0x0f && b1 >= 0x80 && b1 <= 0x8f)
        return relative(Kind::jcc, b1 & 0x0f, 2, rel_full);
    if (b0 == 0xe8)
        return relative(Kind::call, 0, 1, rel_full);
    if (b0 >= 0xe0 && b0 <= 0xe3)
        return relative(Kind::loop, b0, 1, 1);

    switch (in.id) {
    case X86_INS_JMP:
        d->kind = Kind::jmp_indirect;
        return true;
    case X86_INS_CALL:
        d->kind = Kind::call_indirect;
        // ff /2 with the ModRM byte right after the opcode; a segment
        // prefix (call *%gs:0x10) is kept as it is.
        if (b0 != 0xff || ((b1 >> 3) & 7) != 2 || lock_or_rep || d->size_prefix)
            d->kind = Kind::stop;
        else if ((b1 >> 6) == 3 && (b1 & 7) == 4)
            d->kind = Kind::stop; // call *%esp: the push would move its target
        return true;
    case X86_INS_RET:
        d->kind = Kind::ret;
        return true;
    case X86_INS_LJMP:
        d->kind = Kind::far_jump;
        return true;
    case X86_INS_INT3:
        d->kind = Kind::stop;
        d->nop = true;
        return true;
    case X86_INS_INT:
    case X86_INS_INTO:
    case X86_INS_INT1:
    case X86_INS_SYSENTER:
    case X86_INS_SYSEXIT:
    case X86_INS_SYSCALL:
    case X86_INS_UD0:
    case X86_INS_UD2:
    case X86_INS_UD2B:
    case X86_INS_HLT:
    case X86_INS_XBEGIN:
    case X86_INS_LCALL:
    case X86_INS_RETF:
    case X86_INS_IRET:
    case X86_INS_IRETD:
    case X86_INS_BOUND:
        d->kind = Kind::stop;
        return true;
    default:
        break;
    }
    if (cs_insn_group(handle_, insn_, CS_GRP_INT) || cs_insn_group(handle_, insn_, CS_GRP_IRET) ||
        cs_insn_group(handle_, insn_, CS_GRP_PRIVILEGE))
        d->kind = Kind::stop;
    else if (cs_insn_group(handle_, insn_, CS_GRP_JUMP) ||
             cs_insn_group(handle_, insn_, CS_GRP_CALL) ||
             cs_insn_group(handle_, insn_, CS_GRP_RET))
        d->kind = Kind::stop; // a transfer of a form not known here
    else
        d->nop = no_effect(in);
    return true;
}

} // namespace host::patch::detail
