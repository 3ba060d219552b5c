// A target for the tests of more than one probed function: calls as linked
// at 0x08048000, with 3 functions probed (main, helper, leaf) and its 12 symbols.
#include "generated/target.h"
#include "generated/uprobes.h"
#include "runtime/sym.h"

#define TARGET_PATH "/opt/orvik/examples/calls"

namespace orvik {

const char vnt_target_path[] = TARGET_PATH;

// The probed functions: where each is declared, where it is linked.
const vnt_function vnt_target_functions[] = {
    {"main", "/opt/orvik/examples/calls.c", 3, 0x08048414},
    {"helper", "/opt/orvik/examples/calls.c", 12, 0x08048440},
    {"leaf", "/opt/orvik/examples/calls.c", 20, 0x08048470},
};
const unsigned vnt_target_num_functions = 3;

// An entry and a return probe on each function, then the end probe.
const vant_probe vant_probes[] = {
    {probe_1999, ORVIK_PP(TARGET_PATH, "main", "/opt/orvik/examples/calls.c", 3) ".call"},
    {probe_2000, ORVIK_PP(TARGET_PATH, "main", "/opt/orvik/examples/calls.c", 3) ".return"},
    {probe_1999, ORVIK_PP(TARGET_PATH, "helper", "/opt/orvik/examples/calls.c", 12) ".call"},
    {probe_2000, ORVIK_PP(TARGET_PATH, "helper", "/opt/orvik/examples/calls.c", 12) ".return"},
    {probe_1999, ORVIK_PP(TARGET_PATH, "leaf", "/opt/orvik/examples/calls.c", 20) ".call"},
    {probe_2000, ORVIK_PP(TARGET_PATH, "leaf", "/opt/orvik/examples/calls.c", 20) ".return"},
    {probe_2001, "end"},
};
const unsigned VANT_NUM_PROBES = 7;
const vant_be_probe vant_be_probes[1] = {
    {&vant_probes[6], VANT_SESSION_STOPPING, VANT_BE_END},
};

// The probe sites, two for each function: its entry, then its return.
const vant_uprobe_spec vant_uprobe_specs[] = {
    {0, 0, 0x08048414, 0, &vant_probes[0]},
    {0, 1, 0x08048414, 0, &vant_probes[1]},
    {0, 0, 0x08048440, 0, &vant_probes[2]},
    {0, 1, 0x08048440, 0, &vant_probes[3]},
    {0, 0, 0x08048470, 0, &vant_probes[4]},
    {0, 1, 0x08048470, 0, &vant_probes[5]},
};
const int VANT_NUM_UPROBE_SPECS = 6;

// One slot per site for each of VANT_MAXUPROBE_PROCESSES processes.
vant_uprobe vant_uprobes[VANT_MAXUPROBE_PROCESSES * 6];
const int VANT_MAXUPROBES = VANT_MAXUPROBE_PROCESSES * 6;

// The first bytes of each function are not known: nothing is compared.
vnt_text_bytes vnt_target_text[] = {
    {0x08048414, 0, {}},
    {0x08048440, 0, {}},
    {0x08048470, 0, {}},
};
const unsigned vnt_target_num_text = 3;

static _vnt_symbol _vnt_module_0_symbols_0[] = {
    {0x080482b8, "_init"},
    {0x08048330, "_start"},
    {0x08048360, "__do_global_dtors_aux"},
    {0x080483c0, "frame_dummy"},
    {0x08048414, "main"},
    {0x08048440, "helper"},
    {0x08048470, "leaf"},
    {0x080484a0, "__libc_csu_init"},
    {0x0804850c, "_fini"},
    {0x08048528, "_fp_hw"},
    {0x0804852c, "_IO_stdin_used"},
    {0x0804a014, "_edata"},
};

static _vnt_section _vnt_module_0_sections[] = {
    {".absolute", 0, 0x2015, _vnt_module_0_symbols_0, 12, nullptr, 0, 0},
};

// The GNU build id of the executable the tables were made from.
static unsigned char _vnt_module_0_build_id[20] = {
    0x7c, 0x21, 0x05, 0x9e, 0x44, 0xd0, 0x13, 0xa8, 0x6f, 0x02,
    0xbb, 0x39, 0x81, 0x5e, 0xc7, 0x0a, 0x66, 0xf4, 0x28, 0x91,
};

static _vnt_module _vnt_module_0 = {
    "calls", vnt_target_path, _vnt_module_0_sections, 1, nullptr, nullptr, nullptr, 0, 0, 0,
    0x08048538, 0, _vnt_module_0_build_id, 0x08048168, 0, 20,
};

_vnt_module *_vnt_modules[] = {&_vnt_module_0};
unsigned _vnt_num_modules = 1;

} // namespace orvik
