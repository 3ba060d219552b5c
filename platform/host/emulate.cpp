#include "host/emulate.h"

#include <cstring>

namespace host {

namespace {

// i386 register numbers: eax ecx edx ebx esp ebp esi edi.
uint32_t *reg(kernel::pt_regs *r, unsigned n) {
    switch (n & 7) {
    case 0:
        return &r->ax;
    case 1:
        return &r->cx;
    case 2:
        return &r->dx;
    case 3:
        return &r->bx;
    case 4:
        return &r->sp;
    case 5:
        return &r->bp;
    case 6:
        return &r->si;
    default:
        return &r->di;
    }
}

int32_t sext8(uint8_t b) {
    return int8_t(b);
}
int32_t le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return int32_t(v);
}

constexpr uint32_t CF = 1u << 0, PF = 1u << 2, AF = 1u << 4, ZF = 1u << 6, SF = 1u << 7,
                   OF = 1u << 11;

// The arithmetic flags of a 32-bit add (sub: a - b) as the processor sets them.
uint32_t arith_flags(uint32_t flags, uint32_t a, uint32_t b, uint32_t r, bool sub) {
    flags &= ~(CF | PF | AF | ZF | SF | OF);
    if (sub ? a < b : r < a)
        flags |= CF;
    if (!(__builtin_popcount(r & 0xff) & 1))
        flags |= PF;
    if ((a ^ b ^ r) & 0x10)
        flags |= AF;
    if (r == 0)
        flags |= ZF;
    if (r & 0x80000000u)
        flags |= SF;
    uint32_t ov = sub ? (a ^ b) & (a ^ r) : ~(a ^ b) & (a ^ r);
    if (ov & 0x80000000u)
        flags |= OF;
    return flags;
}

// A ModRM memory operand of the forms [base + disp8/disp32] (base any
// register but no index) or [disp32] (from ModRM, or from an SIB byte with
// neither base nor index). Returns its length from the ModRM
// byte on, 0 when it is not one of those.
size_t mem_operand(const uint8_t *code, size_t n, const kernel::pt_regs *regs, uint32_t *addr) {
    uint8_t modrm = code[0];
    unsigned mod = modrm >> 6, m = modrm & 7;
    size_t at = 1;
    int base = int(m);
    if (mod == 3)
        return 0;
    if (m == 4) {
        if (n < 2)
            return 0;
        uint8_t sib = code[1];
        at = 2;
        if (((sib >> 3) & 7) != 4) // an index register
            return 0;
        base = sib & 7;
        if (base == 5 && mod == 0)
            base = -1; // no base either: disp32 alone (absolute addresses in non-PIC code)
    } else if (m == 5 && mod == 0) {
        base = -1; // disp32 alone
    }
    int32_t disp = 0;
    if (mod == 1) {
        if (n < at + 1)
            return 0;
        disp = sext8(code[at]);
        at += 1;
    } else if (mod == 2 || base < 0) {
        if (n < at + 4)
            return 0;
        disp = le32(code + at);
        at += 4;
    }
    if (regs && addr)
        *addr = (base < 0 ? 0 : *reg(const_cast<kernel::pt_regs *>(regs), unsigned(base))) +
                uint32_t(disp);
    return at;
}

} // namespace

size_t emulate_insn(const uint8_t *code, size_t n, kernel::pt_regs *regs, const MemAccess *mem) {
    if (n == 0)
        return 0;
    uint8_t op = code[0];
    size_t len = 0;
    kernel::pt_regs r = regs ? *regs : kernel::pt_regs{};
    bool store = false;
    uint32_t store_addr = 0, store_val = 0;
    auto load = [&](uint32_t addr, uint32_t *v) {
        return mem && mem->read && mem->read(addr, v, 4);
    };
    if (n >= 4 && code[0] == 0xf3 && code[1] == 0x0f && code[2] == 0x1e && code[3] == 0xfb) {
        len = 4; // endbr32: a no-op without indirect branch tracking
    } else if (op == 0x90) {
        len = 1;
    } else if (op >= 0x50 && op <= 0x57) {
        // push %reg (push %esp pushes the value before the decrement)
        len = 1;
        store_val = *reg(&r, op - 0x50);
        r.sp -= 4;
        store = true, store_addr = r.sp;
    } else if (op == 0x6a && n >= 2) {
        len = 2; // push $imm8, sign-extended
        store_val = uint32_t(sext8(code[1]));
        r.sp -= 4;
        store = true, store_addr = r.sp;
    } else if (op == 0x68 && n >= 5) {
        len = 5; // push $imm32
        store_val = uint32_t(le32(code + 1));
        r.sp -= 4;
        store = true, store_addr = r.sp;
    } else if ((op == 0x89 || op == 0x8b) && n >= 2 && (code[1] >> 6) == 3) {
        // mov %reg,%reg in either direction
        len = 2;
        unsigned rg = (code[1] >> 3) & 7, m = code[1] & 7;
        if (op == 0x89)
            *reg(&r, m) = *reg(&r, rg);
        else
            *reg(&r, rg) = *reg(&r, m);
    } else if ((op == 0x89 || op == 0x8b) && n >= 2) {
        // mov between a register and memory at base + displacement
        uint32_t addr = 0;
        size_t m = mem_operand(code + 1, n - 1, &r, &addr);
        if (!m)
            return 0;
        len = 1 + m;
        unsigned rg = (code[1] >> 3) & 7;
        if (regs) {
            if (op == 0x89) {
                store = true, store_addr = addr, store_val = *reg(&r, rg);
            } else {
                uint32_t v;
                if (!load(addr, &v))
                    return 0;
                *reg(&r, rg) = v;
            }
        }
    } else if (op >= 0xb8 && op <= 0xbf && n >= 5) {
        len = 5; // mov $imm32,%reg
        *reg(&r, op - 0xb8) = uint32_t(le32(code + 1));
    } else if (op == 0x8d && n >= 2) {
        // lea: only base + displacement, no index.
        uint32_t addr = 0;
        size_t m = mem_operand(code + 1, n - 1, &r, &addr);
        if (!m)
            return 0;
        len = 1 + m;
        *reg(&r, (code[1] >> 3) & 7) = addr;
    } else if ((op == 0x83 || op == 0x81) && n >= 2 && (code[1] >> 6) == 3 &&
               (((code[1] >> 3) & 7) == 0 || ((code[1] >> 3) & 7) == 5)) {
        // add/sub $imm,%reg
        bool sub = ((code[1] >> 3) & 7) == 5;
        uint32_t imm;
        if (op == 0x83) {
            if (n < 3)
                return 0;
            imm = uint32_t(sext8(code[2]));
            len = 3;
        } else {
            if (n < 6)
                return 0;
            imm = uint32_t(le32(code + 2));
            len = 6;
        }
        uint32_t *d = reg(&r, code[1] & 7);
        uint32_t a = *d, res = sub ? a - imm : a + imm;
        r.flags = arith_flags(r.flags, a, imm, res, sub);
        *d = res;
    } else if (op == 0xc9) {
        // leave: mov %ebp,%esp; pop %ebp
        len = 1;
        if (regs) {
            uint32_t v;
            if (!load(r.bp, &v))
                return 0;
            r.sp = r.bp + 4;
            r.bp = v;
        }
    } else {
        return 0;
    }
    if (!regs)
        return len;
    if (store && !(mem && mem->write && mem->write(store_addr, &store_val, 4)))
        return 0;
    r.ip += uint32_t(len);
    *regs = r;
    return len;
}

} // namespace host
