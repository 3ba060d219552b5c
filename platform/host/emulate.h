// Emulation of the instruction a breakpoint displaces, so a hit costs one
// stop: the tracer applies the instruction's effect to the registers (and
// at most one stack write) and resumes after it, and the breakpoint never
// leaves the text while other threads run.
//
// Only instructions without flag effects or memory reads are taken: what
// gcc puts first in an i386 function (push %ebp; mov %esp,%ebp; lea
// disp(%esp),%reg; endbr32; nop; push of any register; mov of a register
// or an immediate). Anything else is not emulated (length 0) and the
// caller steps it out of line instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/ptrace.h"

namespace host {

struct StackWrite {
    bool needed = false;
    uint32_t addr = 0;
    uint32_t value = 0;
};

// Longest instruction the emulator looks at.
constexpr size_t EMULATE_MAX = 7;

// Decodes the instruction at the start of `code` (n bytes available) as
// if it ran at regs.ip: 0 when it is not one the emulator takes, else its
// length. With `regs`, applies its effect (ip advanced) and fills `w` with
// the stack write it makes.
size_t emulate_insn(const uint8_t *code, size_t n, kernel::pt_regs *regs, StackWrite *w);

} // namespace host
