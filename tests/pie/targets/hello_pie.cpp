// The reference target built position-independent: hello as linked at
// 0x00000000, with main at 0x000003e4 on line 3 of hello.c and its 24
// symbols, and main's first bytes known. The tests' processes have the
// image at EXEC_BASE of the sim, where the reference has it.
#include "generated/target.h"
#include "generated/uprobes.h"
#include "runtime/sym.h"

#define TARGET_PATH "/opt/orvik/examples/hello"

namespace orvik {

const char vnt_target_path[] = TARGET_PATH;

// Position-independent: each process has the image where its loader put
// it, and the addresses below are as linked, from 0x00000000.
extern const bool vnt_target_pie = true;
extern const unsigned long vnt_target_link_base = 0x00000000;

// The probed functions: where each is declared, where it is linked.
const vnt_function vnt_target_functions[] = {
    {"main", "/opt/orvik/examples/hello.c", 3, 0x000003e4},
};
const unsigned vnt_target_num_functions = 1;

// An entry and a return probe on each function, then the end probe.
const vant_probe vant_probes[] = {
    {probe_1999, ORVIK_PP(TARGET_PATH, "main", "/opt/orvik/examples/hello.c", 3) ".call"},
    {probe_2000, ORVIK_PP(TARGET_PATH, "main", "/opt/orvik/examples/hello.c", 3) ".return"},
    {probe_2001, "end"},
};
const unsigned VANT_NUM_PROBES = 3;
const vant_be_probe vant_be_probes[1] = {
    {&vant_probes[2], VANT_SESSION_STOPPING, VANT_BE_END},
};

// The probe sites, two for each function: its entry, then its return.
const vant_uprobe_spec vant_uprobe_specs[] = {
    {0, 0, 0x000003e4, 0, &vant_probes[0]},
    {0, 1, 0x000003e4, 0, &vant_probes[1]},
};
const int VANT_NUM_UPROBE_SPECS = 2;

// One slot per site for each of VANT_MAXUPROBE_PROCESSES processes.
vant_uprobe vant_uprobes[VANT_MAXUPROBE_PROCESSES * 2];
const int VANT_MAXUPROBES = VANT_MAXUPROBE_PROCESSES * 2;

// The first bytes of each function as the executable held them: a process
// whose image holds others there runs another build, and gets no probe.
vnt_text_bytes vnt_target_text[] = {
    {0x000003e4, 4, {0x55, 0x89, 0xe5, 0x83}},
};
const unsigned vnt_target_num_text = 1;

static _vnt_symbol _vnt_module_0_symbols_0[] = {
    {0x000002b8, "_init"},
    {0x00000330, "_start"},
    {0x00000360, "__do_global_dtors_aux"},
    {0x000003c0, "frame_dummy"},
    {0x000003e4, "main"},
    {0x00000400, "__libc_csu_fini"},
    {0x00000410, "__libc_csu_init"},
    {0x0000046a, "__i686.get_pc_thunk.bx"},
    {0x00000470, "__do_global_ctors_aux"},
    {0x0000049c, "_fini"},
    {0x000004b8, "_fp_hw"},
    {0x000004bc, "_IO_stdin_used"},
    {0x000004cc, "__FRAME_END__"},
    {0x00001f0c, "__init_array_start"},
    {0x00001f10, "__CTOR_END__"},
    {0x00001f14, "__DTOR_LIST__"},
    {0x00001f18, "__DTOR_END__"},
    {0x00001f1c, "__JCR_END__"},
    {0x00001f20, "_DYNAMIC"},
    {0x00001ff4, "_GLOBAL_OFFSET_TABLE_"},
    {0x0000200c, "__data_start"},
    {0x00002010, "__dso_handle"},
    {0x00002014, "_edata"},
    {0x00002018, "dtor_idx.7023"},
};

static _vnt_section _vnt_module_0_sections[] = {
    {".absolute", 0, 0x201c, _vnt_module_0_symbols_0, 24, nullptr, 0, 0},
};

// The GNU build id of the executable the tables were made from.
static unsigned char _vnt_module_0_build_id[20] = {
    0x5a, 0x1c, 0x3e, 0x7f, 0x90, 0x22, 0x4b, 0x61, 0x0d, 0xe8,
    0xa3, 0x57, 0xc4, 0x19, 0xb2, 0x6e, 0x08, 0xf1, 0x93, 0x4d,
};

static _vnt_module _vnt_module_0 = {
    "hello",  vnt_target_path, _vnt_module_0_sections, 1, nullptr, nullptr, nullptr, 0, 0, 0,
    0x000004cc, 0, _vnt_module_0_build_id, 0x00000178, 0, 20,
};

_vnt_module *_vnt_modules[] = {&_vnt_module_0};
unsigned _vnt_num_modules = 1;

} // namespace orvik
