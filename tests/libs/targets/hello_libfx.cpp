// The reference target with a shared library: hello's main, and fx of
// /usr/lib/libfx.so.1 (linked at 0, fx at 0x1120, its build id's bytes at
// 0x174, its first bytes known), which the tests' processes map where they
// like.
#include "generated/target.h"
#include "generated/uprobes.h"
#include "runtime/sym.h"

#define TARGET_PATH "/opt/orvik/examples/hello"

namespace orvik {

const char vnt_target_path[] = TARGET_PATH;

// The probed functions: where each is declared, where it is linked.
const vnt_function vnt_target_functions[] = {
    {"main", "/opt/orvik/examples/hello.c", 3, 0x080483e4},
    {"fx", "/src/fx.c", 2, 0x00001120},
};
const unsigned vnt_target_num_functions = 2;

// An entry and a return probe on each function, then the end probe.
const vant_probe vant_probes[] = {
    {probe_1999, ORVIK_PP(TARGET_PATH, "main", "/opt/orvik/examples/hello.c", 3) ".call"},
    {probe_2000, ORVIK_PP(TARGET_PATH, "main", "/opt/orvik/examples/hello.c", 3) ".return"},
    {probe_1999, ORVIK_PP("/usr/lib/libfx.so.1", "fx", "/src/fx.c", 2) ".call"},
    {probe_2000, ORVIK_PP("/usr/lib/libfx.so.1", "fx", "/src/fx.c", 2) ".return"},
    {probe_2001, "end"},
};
const unsigned VANT_NUM_PROBES = 5;
const vant_be_probe vant_be_probes[1] = {
    {&vant_probes[4], VANT_SESSION_STOPPING, VANT_BE_END},
};

// The probe sites, two for each function: its entry, then its return.
const vant_uprobe_spec vant_uprobe_specs[] = {
    {0, 0, 0x080483e4, 0, &vant_probes[0]},
    {0, 1, 0x080483e4, 0, &vant_probes[1]},
    {1, 0, 0x00001120, 0, &vant_probes[2]},
    {1, 1, 0x00001120, 0, &vant_probes[3]},
};
const int VANT_NUM_UPROBE_SPECS = 4;

// One slot per site for each of VANT_MAXUPROBE_PROCESSES processes.
vant_uprobe vant_uprobes[VANT_MAXUPROBE_PROCESSES * 4];
const int VANT_MAXUPROBES = VANT_MAXUPROBE_PROCESSES * 4;

// The first bytes of each function are not known: nothing is compared.
vnt_text_bytes vnt_target_text[] = {
    {0x080483e4, 0, {}},
    {0x00001120, 4, {0x55, 0x89, 0xe5, 0x83}, "/usr/lib/libfx.so.1"},
};
const unsigned vnt_target_num_text = 2;

static _vnt_symbol _vnt_module_0_symbols_0[] = {
    {0x080482b8, "_init"},
    {0x08048330, "_start"},
    {0x08048360, "__do_global_dtors_aux"},
    {0x080483c0, "frame_dummy"},
    {0x080483e4, "main"},
    {0x08048400, "__libc_csu_fini"},
    {0x08048410, "__libc_csu_init"},
    {0x0804846a, "__i686.get_pc_thunk.bx"},
    {0x08048470, "__do_global_ctors_aux"},
    {0x0804849c, "_fini"},
    {0x080484b8, "_fp_hw"},
    {0x080484bc, "_IO_stdin_used"},
    {0x080484cc, "__FRAME_END__"},
    {0x08049f0c, "__init_array_start"},
    {0x08049f10, "__CTOR_END__"},
    {0x08049f14, "__DTOR_LIST__"},
    {0x08049f18, "__DTOR_END__"},
    {0x08049f1c, "__JCR_END__"},
    {0x08049f20, "_DYNAMIC"},
    {0x08049ff4, "_GLOBAL_OFFSET_TABLE_"},
    {0x0804a00c, "__data_start"},
    {0x0804a010, "__dso_handle"},
    {0x0804a014, "_edata"},
    {0x0804a018, "dtor_idx.7023"},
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
    0x080484cc, 0, _vnt_module_0_build_id, 0x08048178, 0, 20,
};

extern const vnt_library vnt_target_libraries[] = {
    {"/usr/lib/libfx.so.1", 0x00000000},
};
extern const unsigned vnt_target_num_libraries = 1;

static _vnt_symbol _vnt_module_1_symbols_0[] = {
    {0x00001120, "fx"},
};

static _vnt_section _vnt_module_1_sections[] = {
    {".dynamic", 0, 0x1140, _vnt_module_1_symbols_0, 1, nullptr, 0, 0},
};

static unsigned char _vnt_module_1_build_id[4] = {0xf1, 0xf2, 0xf3, 0xf4};

static _vnt_module _vnt_module_1 = {
    "libfx.so.1", "/usr/lib/libfx.so.1", _vnt_module_1_sections, 1, nullptr, nullptr, nullptr, 0, 0, 0,
    0, 0, _vnt_module_1_build_id, 0x174, 0, 4,
};

_vnt_module *_vnt_modules[] = {&_vnt_module_0, &_vnt_module_1};
unsigned _vnt_num_modules = 2;

} // namespace orvik
