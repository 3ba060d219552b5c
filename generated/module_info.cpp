// The module's identity and parameters, as the loader reads them.
#include "generated/target.h"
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

__attribute__((visibility("default"))) kernel::module_param __module_params[] = {
    {"_vnt_bufsize", &orvik::_vnt_bufsize, 0, "buffer size"},
    {nullptr, nullptr, 0, nullptr},
};
}

VNT_EXPORT int init_module() { return orvik::_vnt_transport_init(); }
VNT_EXPORT void cleanup_module() { orvik::_vnt_transport_close(); }
