// The module's identity and parameters, as the loader reads them.
#include "generated/limits.h"
#include "generated/target.h"
#include "generated/uprobes.h"
#include "kernel/module.h"
#include "runtime/common.h"
#include "runtime/transport/transport.h"

#ifndef ORVIK_MODULE_NAME
#define ORVIK_MODULE_NAME "orvik"
#endif

extern "C" {
__attribute__((visibility("default"))) kernel::module __this_module{
    .name = ORVIK_MODULE_NAME,
    .license = "GPL",
    .description = "vantrel-generated probe",
    .depends = "uprobes",
    .release = "2.6.35",
};

// The executable the module traces, for the controller's messages.
__attribute__((visibility("default"))) extern const char *const __module_target;
const char *const __module_target = orvik::vnt_target_path;

// The limits it was built with, for the controller to say which hold.
__attribute__((visibility("default"))) extern const orvik::vnt_module_limits __module_limits;
const orvik::vnt_module_limits __module_limits = {&orvik::VANT_MAXUPROBES,
                                                  &orvik::VANT_NUM_UPROBE_SPECS,
                                                  &orvik::vnt_max_map_entries,
                                                  &orvik::vnt_max_skipped};

__attribute__((visibility("default"))) kernel::module_param __module_params[] = {
    {"_vnt_bufsize", &orvik::_vnt_bufsize, 0, "buffer size"},
    {nullptr, nullptr, 0, nullptr},
};
}

VNT_EXPORT int init_module() { return orvik::_vnt_transport_init(); }
VNT_EXPORT void cleanup_module() { orvik::_vnt_transport_close(); }
