// Emulation of the instruction a breakpoint displaces, so a hit costs one
// stop: the tracer applies the instruction's effect to the registers (and
// at most one memory read and one memory write) and resumes after it, and
// the breakpoint never leaves the text while other threads run.
//
// Taken: what compilers put first in an i386 function and right after a
// call (endbr32; nop; push of a register or an immediate; mov between
// registers, of an immediate, or between a register and a slot at
// %esp/%ebp + displacement; lea base + displacement; add/sub of an
// immediate to a register, flags included; leave). Anything else is not
// emulated (length 0) and the caller steps it instead; so is an
// instruction whose memory access fails (the real one would fault).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "kernel/ptrace.h"

namespace host {

// The tracee's memory, for the emulator.
struct MemAccess {
    std::function<bool(uint32_t addr, void *buf, size_t n)> read;
    std::function<bool(uint32_t addr, const void *buf, size_t n)> write;
};

// Longest instruction the emulator looks at.
constexpr size_t EMULATE_MAX = 7;

// Decodes the instruction at the start of `code` (n bytes available) as
// if it ran at regs.ip: 0 when it is not one the emulator takes, else its
// length. With `regs`, applies its effect (ip advanced), reading and
// writing memory through `mem`; when an access fails nothing is changed
// and the result is 0.
size_t emulate_insn(const uint8_t *code, size_t n, kernel::pt_regs *regs,
                    const MemAccess *mem = nullptr);

} // namespace host
