// The description of the probed executable the module is generated for:
// one translation unit per target (generated/targets/), chosen when the
// module is built. It also defines the symbol tables of runtime/sym.h.
#pragma once

namespace orvik {

extern const char vnt_target_path[];    // absolute path of the executable
extern const char vnt_target_source[];  // absolute path of main's source file
extern const int vnt_target_main_line;  // line of main's declaration
extern const unsigned long vnt_target_main; // address of main, as linked

// The probe points of main: process("P").function("main@S:L").call and
// .return.
extern const char vnt_pp_call[];
extern const char vnt_pp_return[];

// The first bytes of a probed function as the executable held them. The
// placement compares them with a found process's bytes before it writes
// anything: other bytes there mean that the process runs another build of
// the program, and it gets no probe. A len of 0 (not known) compares
// nothing.
constexpr unsigned VNT_TEXT_BYTES = 16;
struct vnt_text_bytes {
    unsigned long addr; // as linked
    unsigned len;
    unsigned char bytes[VNT_TEXT_BYTES];
};
extern vnt_text_bytes vnt_target_text[];
extern const unsigned vnt_target_num_text;

} // namespace orvik

// Where the script library was installed when the module was generated;
// script locations name their files under it.
#ifndef ORVIK_TAPSET_DIR
#define ORVIK_TAPSET_DIR "/usr/share/orvik/tapset/"
#endif

// Builds the probe point strings from literal paths.
#define ORVIK_PP_MAIN(path, source, line)                                                          \
    "process(\"" path "\").function(\"main@" source ":" #line "\")"
