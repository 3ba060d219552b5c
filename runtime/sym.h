// Compiled-in symbol tables of the probed program images.
#pragma once

#include <cstdint>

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

} // namespace orvik
