#include "stripped.h"

#include <cstdlib>
#include <cstring>
#include <elfutils/libdwfl.h>

namespace orvik_gen {

std::string separate_debug_file(const std::string &path) {
    // Local files only: a debuginfod server named in the environment is
    // not asked, so a build never waits on the network.
    unsetenv("DEBUGINFOD_URLS");
    static char *debuginfo_path = nullptr; // the default search path
    static const Dwfl_Callbacks callbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                             dwfl_offline_section_address, &debuginfo_path};
    Dwfl *dwfl = dwfl_begin(&callbacks);
    if (!dwfl)
        return "";
    dwfl_report_begin(dwfl);
    Dwfl_Module *mod = dwfl_report_offline(dwfl, "main", path.c_str(), -1);
    dwfl_report_end(dwfl, nullptr, nullptr);
    std::string found;
    Dwarf_Addr bias = 0;
    const char *debugfile = nullptr, *mainfile = nullptr;
    if (mod && dwfl_module_getdwarf(mod, &bias))
        dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, &mainfile, &debugfile);
    if (debugfile && (!mainfile || strcmp(debugfile, mainfile) != 0))
        found = debugfile;
    dwfl_end(dwfl);
    return found;
}

} // namespace orvik_gen
