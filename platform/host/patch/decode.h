// What the library's parts share of decoding x86 code (inside the library).
#pragma once

#include <cstdint>
#include <cstring>

#include "host/patch/patch.h"

namespace host::patch::detail {

enum class Start : uint8_t {
    branch,     // a direct jmp, jcc, call, loop or jecxz starts at the address
    other,      // an instruction boundary of another kind, or inside an instruction
    undecoded,  // the function does not decode linearly
};

// The little-endian 32-bit value at p.
inline int32_t le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<int32_t>(v);
}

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

// What the linear decoding of `f` (its bytes in `code`) has at `addr`.
Start start_at(const uint8_t *code, Extent f, uint32_t addr);

} // namespace host::patch::detail
