#include "stripped.h"

#include <cstdlib>
#include <cstring>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#ifdef ORVIK_GEN_DEBUGINFOD
#include <elfutils/debuginfod.h>
#endif

namespace orvik_gen {

std::string separate_debug_file(const std::string &path) {
    // Local files first; then, where DEBUGINFOD_URLS names servers, the
    // lookup asks them by the build id (through libdebuginfod, which
    // libdwfl loads when it is installed). Without it, nothing leaves the
    // machine.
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
#ifdef ORVIK_GEN_DEBUGINFOD
    // What a server gave has no name in libdwfl's answer: the file is in
    // the client's cache, which the same query names (without asking the
    // server again).
    const char *urls = getenv("DEBUGINFOD_URLS");
    const unsigned char *id = nullptr;
    GElf_Addr id_at = 0;
    int id_len = 0;
    if (found.empty() && mod && urls && *urls &&
        (id_len = dwfl_module_build_id(mod, &id, &id_at)) > 0)
        if (debuginfod_client *client = debuginfod_begin()) {
            char *cached = nullptr;
            int fd = debuginfod_find_debuginfo(client, id, id_len, &cached);
            if (fd >= 0) {
                close(fd);
                if (cached)
                    found = cached;
            }
            free(cached);
            debuginfod_end(client);
        }
#endif
    dwfl_end(dwfl);
    return found;
}

} // namespace orvik_gen
