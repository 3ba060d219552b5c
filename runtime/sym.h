// Compiled-in symbol tables of the probed program images.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/sched.h"
#include "runtime/common.h"

namespace orvik {

struct _vnt_symbol {
    unsigned long addr;
    const char *symbol;
};

struct _vnt_section {
    const char *name;
    relaxed<unsigned long> static_addr; // set by RELOCATION; read by lookups
    unsigned long size;
    _vnt_symbol *symbols;
    unsigned num_symbols;
    void *debug_hdr;
    uint32_t debug_hdr_len;
    unsigned long sec_load_offset;
};

struct _vnt_module {
    const char *name;
    const char *path;
    _vnt_section *sections;
    unsigned num_sections;
    void *debug_frame, *eh_frame, *unwind_hdr;
    uint32_t debug_frame_len, eh_frame_len, unwind_hdr_len;
    unsigned long eh_frame_addr, unwind_hdr_addr;
    unsigned char *build_id_bits;
    unsigned long build_id_offset;
    relaxed<unsigned long> notes_sect; // set by RELOCATION; read at START
    int build_id_len;
};

// The target description's tables.
extern _vnt_module *_vnt_modules[];
extern unsigned _vnt_num_modules;

// Flags of _vnt_snprint_addr: the symbol name alone.
constexpr int _VNT_SYM_FLAGS_SYMBOL_ONLY = 0;

void _vnt_snprint_addr(char *str, size_t len, unsigned long address, int flags,
                       kernel::task_struct *task);
const char *_vnt_kallsyms_lookup(unsigned long addr, unsigned long *symbolsize,
                                 unsigned long *offset, const char **modname,
                                 kernel::task_struct *task);
_vnt_module *_vnt_kmod_sec_lookup(unsigned long addr, _vnt_section **sec);
_vnt_module *_vnt_umod_lookup(unsigned long addr, kernel::task_struct *task, const char **name,
                              unsigned long *vm_start, unsigned long *vm_end);
unsigned long _vnt_kmodule_relocate(const char *module, const char *section,
                                    unsigned long offset);
int _vnt_build_id_check(_vnt_module *m, unsigned long notes_addr, int user_module);
int _vnt_module_check();
int _vnt_usermodule_check(kernel::task_struct *tsk, const char *path_name, unsigned long addr);
// The check of a found process's text (the current address space) against
// the first bytes of each probed function of the image at `path_name`
// (the executable, or a library) that the target description carries,
// before any probe is written: 0 when every known byte matches, 1 after a
// "Text mismatch" error. A path that is neither: 0.
int _vnt_text_check(kernel::task_struct *tsk, const char *path_name, unsigned long relocation);

} // namespace orvik
