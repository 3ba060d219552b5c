// What the file lookups ask of the decoder (inside the library).
#pragma once

#include <cstdint>

#include "host/patch/patch.h"

namespace host::patch::detail {

enum class Start : uint8_t {
    branch,     // a direct jmp, jcc, call, loop or jecxz starts at the address
    other,      // an instruction boundary of another kind, or inside an instruction
    undecoded,  // the function does not decode linearly
};

// What the linear decoding of `f` (its bytes in `code`) has at `addr`.
Start start_at(const uint8_t *code, Extent f, uint32_t addr);

} // namespace host::patch::detail
