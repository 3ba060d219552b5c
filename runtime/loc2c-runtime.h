// Registers of the current thread through its user register-set view.
#pragma once

#include "kernel/regset.h"
#include "runtime/common.h"

namespace orvik {

// Where register number n of a table lives: set `rsn` (a core note type),
// byte `pos` inside it.
struct usr_regset_lut {
    const char *name;
    unsigned rsn;
    unsigned pos;
};

// Indexed by DWARF register number.
extern const usr_regset_lut url_i386[9];
extern const usr_regset_lut url_x86_64[17];

// Register regno of lut (lutsize entries) of the current thread, 32 bits;
// 0xFFFFFFFF when it cannot be read. e_machine: the machine lut is for.
// Does not sleep (probe handlers call it with preemption disabled).
u32 ursl_fetch32(const usr_regset_lut *lut, unsigned lutsize, int e_machine, unsigned regno);

} // namespace orvik
