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

} // namespace

size_t emulate_insn(const uint8_t *code, size_t n, kernel::pt_regs *regs, StackWrite *w) {
    if (n == 0)
        return 0;
    uint8_t op = code[0];
    size_t len = 0;
    if (n >= 4 && code[0] == 0xf3 && code[1] == 0x0f && code[2] == 0x1e && code[3] == 0xfb) {
        len = 4; // endbr32: a no-op without indirect branch tracking
    } else if (op == 0x90) {
        len = 1;
    } else if (op >= 0x50 && op <= 0x57) {
        // push %reg (push %esp pushes the value before the decrement)
        len = 1;
        if (regs) {
            uint32_t v = *reg(regs, op - 0x50);
            regs->sp -= 4;
            if (w)
                *w = {true, regs->sp, v};
        }
    } else if ((op == 0x89 || op == 0x8b) && n >= 2 && (code[1] >> 6) == 3) {
        // mov %reg,%reg in either direction
        len = 2;
        if (regs) {
            unsigned r = (code[1] >> 3) & 7, m = code[1] & 7;
            if (op == 0x89)
                *reg(regs, m) = *reg(regs, r);
            else
                *reg(regs, r) = *reg(regs, m);
        }
    } else if (op >= 0xb8 && op <= 0xbf && n >= 5) {
        len = 5; // mov $imm32,%reg
        if (regs)
            *reg(regs, op - 0xb8) = uint32_t(le32(code + 1));
    } else if (op == 0x8d && n >= 2) {
        // lea: only base + displacement, no index.
        uint8_t modrm = code[1];
        unsigned mod = modrm >> 6, r = (modrm >> 3) & 7, m = modrm & 7;
        size_t at = 2;
        int base = int(m);
        if (mod == 3)
            return 0;
        if (m == 4) {
            if (n < 3)
                return 0;
            uint8_t sib = code[2];
            at = 3;
            if (((sib >> 3) & 7) != 4) // an index register
                return 0;
            base = sib & 7;
            if (base == 5 && mod == 0)
                return 0;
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
        len = at;
        if (regs) {
            uint32_t b = base < 0 ? 0 : *reg(regs, unsigned(base));
            *reg(regs, r) = b + uint32_t(disp);
        }
    } else {
        return 0;
    }
    if (regs)
        regs->ip += uint32_t(len);
    return len;
}

} // namespace host
