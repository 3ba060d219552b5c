// Register fetches through the user register-set view.
#include "runtime/loc2c-runtime.h"

#include "kernel/printk.h"
#include "kernel/sched.h"

namespace orvik {

// NT_PRSTATUS of 32-bit x86: ebx 0, ecx 4, edx 8, esi 12, edi 16, ebp 20,
// eax 24, ds, es, fs, gs, orig_eax 44, eip 48, cs, eflags 56, esp 60, ss.
const usr_regset_lut url_i386[9] = {
    {"eax", NT_PRSTATUS, 24}, {"ecx", NT_PRSTATUS, 4},  {"edx", NT_PRSTATUS, 8},
    {"ebx", NT_PRSTATUS, 0},  {"esp", NT_PRSTATUS, 60}, {"ebp", NT_PRSTATUS, 20},
    {"esi", NT_PRSTATUS, 12}, {"edi", NT_PRSTATUS, 16}, {"eip", NT_PRSTATUS, 48},
};

// NT_PRSTATUS of x86-64: r15 0, r14 8, r13 16, r12 24, rbp 32, rbx 40,
// r11 48, r10 56, r9 64, r8 72, rax 80, rcx 88, rdx 96, rsi 104, rdi 112,
// orig_rax 120, rip 128, cs, eflags 144, rsp 152, ss.
const usr_regset_lut url_x86_64[17] = {
    {"rax", NT_PRSTATUS, 80}, {"rdx", NT_PRSTATUS, 96},  {"rcx", NT_PRSTATUS, 88},
    {"rbx", NT_PRSTATUS, 40}, {"rsi", NT_PRSTATUS, 104}, {"rdi", NT_PRSTATUS, 112},
    {"rbp", NT_PRSTATUS, 32}, {"rsp", NT_PRSTATUS, 152}, {"r8", NT_PRSTATUS, 72},
    {"r9", NT_PRSTATUS, 64},  {"r10", NT_PRSTATUS, 56},  {"r11", NT_PRSTATUS, 48},
    {"r12", NT_PRSTATUS, 24}, {"r13", NT_PRSTATUS, 16},  {"r14", NT_PRSTATUS, 8},
    {"r15", NT_PRSTATUS, 0},  {"rip", NT_PRSTATUS, 128},
};

u32 ursl_fetch32(const usr_regset_lut *lut, unsigned lutsize, int e_machine, unsigned regno) {
    u32 value = ~0u;
    const user_regset_view *rsv = task_user_regset_view(current());
    if (!rsv) {
        WARN_ON(1);
        return value;
    }
    if (rsv->e_machine != e_machine)
        return value;
    // Not a register of this table: nothing to read.
    if (regno >= lutsize)
        return value;
    unsigned rsn = lut[regno].rsn;
    unsigned pos = lut[regno].pos;
    unsigned count = sizeof(value);
    for (unsigned rsi = 0; rsi < rsv->n; rsi++) {
        const user_regset *rs = &rsv->regsets[rsi];
        if (rs->core_note_type != rsn)
            continue;
        int rc = rs->get ? rs->get(current(), rs, pos, count, &value, nullptr) : -EIO;
        if (rc) {
            WARN_ON(1);
            value = ~0u;
        }
        return value;
    }
    WARN_ON(1);
    return value;
}

} // namespace orvik
