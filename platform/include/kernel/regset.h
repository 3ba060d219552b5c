// User register sets of a task as core dumps and debuggers see them.
#pragma once

#include "kernel/types.h"

namespace kernel {

struct task_struct;
struct pt_regs;

constexpr unsigned NT_PRSTATUS = 1; // general-purpose registers
constexpr unsigned NT_PRFPREG = 2;
constexpr u16 EM_386 = 3;
constexpr u16 EM_X86_64 = 62;

struct user_regset;
// Copies `count` bytes from byte `pos` of the set into kbuf (or ubuf when
// kbuf is null): 0 or a negative error.
using user_regset_get_fn = int (*)(task_struct *target, const user_regset *regset, unsigned pos,
                                   unsigned count, void *kbuf, void __user *ubuf);

struct user_regset {
    user_regset_get_fn get = nullptr;
    unsigned n = 0;    // registers in the set
    unsigned size = 0; // bytes per register
    unsigned align = 0;
    unsigned bias = 0;
    unsigned core_note_type = 0;
};

struct user_regset_view {
    const char *name = nullptr;
    const user_regset *regsets = nullptr;
    unsigned n = 0;
    u8 ei_osabi = 0;
    u16 e_machine = 0;
};

// The view of the task's user registers (the task's regset_view), or null.
const user_regset_view *task_user_regset_view(task_struct *task);

// The 32-bit x86 view: NT_PRSTATUS as ebx, ecx, edx, esi, edi, ebp, eax,
// ds, es, fs, gs, orig_eax, eip, cs, eflags, esp, ss (4 bytes each), read
// from the task's saved pt_regs.
extern const user_regset_view user_x86_32_view;

} // namespace kernel
