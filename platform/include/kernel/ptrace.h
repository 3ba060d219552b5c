// The register block of a user thread, in the 32-bit x86 layout.
#pragma once

#include <cstdint>

namespace kernel {

struct pt_regs {
    uint32_t bx;
    uint32_t cx;
    uint32_t dx;
    uint32_t si;
    uint32_t di;
    uint32_t bp;
    uint32_t ax;
    uint32_t ds;
    uint32_t es;
    uint32_t fs;
    uint32_t gs;
    uint32_t orig_ax;
    uint32_t ip;
    uint32_t cs;
    uint32_t flags;
    uint32_t sp;
    uint32_t ss;
};
static_assert(sizeof(pt_regs) == 68);

} // namespace kernel
