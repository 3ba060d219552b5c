// The description of the probed executable the module is generated for:
// one translation unit per target (generated/targets/), chosen when the
// module is built. Besides the facts below it defines the probe tables
// that grow with the number of probed functions (vant_probes and
// vant_be_probes of generated/context.h; vant_uprobe_specs and the slots
// vant_uprobes of generated/uprobes.h) and the symbol tables of
// runtime/sym.h.
#pragma once

namespace orvik {

extern const char vnt_target_path[]; // absolute path of the executable

// A position-independent executable: every address of the description is
// as linked, from vnt_target_link_base (its lowest loaded address), and
// each process has the image wherever its loader put it. Defined by the
// descriptions of such executables only; the defaults (false, 0) are weak.
extern const bool vnt_target_pie;
extern const unsigned long vnt_target_link_base;

// A shared library with probed functions: its own symbol-table module and
// task-finder target. Its probes go into each process of the executable
// when it maps the library's code, at the address of the library's first
// mapping from the start of its file less link_base (0 for an ordinary
// shared object), and come out when it is unmapped. Defined by the
// descriptions that probe libraries; the default (none) is weak.
constexpr unsigned VNT_MAX_LIBRARIES = 15;
struct vnt_library {
    const char *path;       // absolute, canonical
    unsigned long link_base; // its lowest loaded address, as linked
};
extern const vnt_library vnt_target_libraries[];
extern const unsigned vnt_target_num_libraries;

// A probed function: an entry and a return probe on it, in this order, in
// vant_probes and in vant_uprobe_specs.
struct vnt_function {
    const char *name;   // its symbol
    const char *source; // absolute path of its source file, or "??"
    int line;           // line of its declaration; 0: not known
    unsigned long addr; // its address, as linked (in its library, for a library's)
};
extern const vnt_function vnt_target_functions[];
extern const unsigned vnt_target_num_functions;

// The first bytes of a probed function as its file held them. The
// placement compares them with a found process's bytes before it writes
// anything: other bytes there mean that the process runs another build of
// the program, and it gets no probe. A len of 0 (not known) compares
// nothing.
constexpr unsigned VNT_TEXT_BYTES = 16;
struct vnt_text_bytes {
    unsigned long addr; // as linked
    unsigned len;
    unsigned char bytes[VNT_TEXT_BYTES];
    const char *image = nullptr; // a library's path (vnt_target_libraries); null: the executable
};
extern vnt_text_bytes vnt_target_text[];
extern const unsigned vnt_target_num_text;

} // namespace orvik

// Where the script library was installed when the module was generated;
// script locations name their files under it.
#ifndef ORVIK_TAPSET_DIR
#define ORVIK_TAPSET_DIR "/usr/share/orvik/tapset/"
#endif

// The probe point of a function from literals: process("P").function("N@S:L"),
// to which ".call" or ".return" is appended.
#define ORVIK_PP(path, name, source, line)                                                         \
    "process(\"" path "\").function(\"" name "@" source ":" #line "\")"
