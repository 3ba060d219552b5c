// What the library's parts share of decoding x86 code (inside the library):
// one Capstone handle per user, and each instruction sorted by what
// running it elsewhere, or reaching it, means.
#pragma once

#include <capstone/capstone.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "host/patch/patch.h"

namespace host::patch::detail {

// The little-endian 32-bit value at p.
inline int32_t le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<int32_t>(v);
}

inline void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

// One of the legacy prefixes (lock, rep, segment, operand and address size).
inline bool is_legacy_prefix(uint8_t b) {
    switch (b) {
    case 0xf0: case 0xf2: case 0xf3: case 0x2e: case 0x36: case 0x3e: case 0x26: case 0x64:
    case 0x65: case 0x66: case 0x67:
        return true;
    default:
        return false;
    }
}

// What an instruction is, for deciding where it may run and where it leads.
enum class Kind : uint8_t {
    plain,         // position-independent
    jmp,           // jmp rel8/rel32
    jcc,           // jcc rel8/rel32
    call,          // call rel32
    loop,          // loop, loope, loopne, jecxz (rel8)
    jmp_indirect,  // jmp *x
    call_indirect, // call *x (ff /2), relocatable
    ret,           // ret, ret $n
    far_jump,      // ljmp
    stop,          // cannot run anywhere but where it is
};

inline bool is_branch(Kind k) {
    return k == Kind::jmp || k == Kind::jcc || k == Kind::call || k == Kind::loop;
}

struct Decoded {
    uint32_t addr = 0;
    uint8_t size = 0;
    uint8_t prefixes = 0;
    Kind kind = Kind::plain;
    uint8_t cond = 0;
    bool size_prefix = false; // 0x66 or 0x67
    bool odd_prefix = false;  // on a branch, a prefix other than a hint or bnd
    bool nop = false;         // does nothing: nop, xchg %ax,%ax, lea 0(%r),%r, mov %r,%r, int3
    bool other_relative = false; // a relative transfer of no kind above (xbegin): `target`
    bool calls = false;          // a call of any form: what follows it is a return address
    int32_t rel = 0;
    uint32_t target = 0; // a direct branch's
    char mnemonic[CS_MNEMONIC_SIZE] = {};
};

// Ends the straight-line flow: what follows it is reached only by a jump.
inline bool ends_flow(const Decoded &d) {
    return d.kind == Kind::jmp || d.kind == Kind::jmp_indirect || d.kind == Kind::ret ||
           d.kind == Kind::far_jump ||
           (d.kind == Kind::stop && (std::strcmp(d.mnemonic, "ud2") == 0 ||
                                     std::strcmp(d.mnemonic, "hlt") == 0));
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

class Capstone {
public:
    // In detail mode: the operands and registers of `insn()` are there.
    Capstone();
    ~Capstone();
    Capstone(const Capstone &) = delete;
    Capstone &operator=(const Capstone &) = delete;

    bool ready() const { return insn_ != nullptr; }

    // Decodes the instruction at `code` (n bytes available) as at `addr`.
    bool decode(const uint8_t *code, size_t n, uint32_t addr, Decoded *d);
    // Capstone's view of the instruction `decode` decoded last.
    const cs_insn &insn() const { return *insn_; }
    // Where it may go, when Capstone takes it for a relative branch of
    // another kind than the ones sorted (xbegin's abort address).
    bool other_relative(uint32_t *target) const;
    csh handle() const { return handle_; }

private:
    bool classify(const uint8_t *code, Decoded *d) const;

    csh handle_ = 0;
    cs_insn *insn_ = nullptr;
};

} // namespace host::patch::detail
