/*
 * Turns function addresses of one executable into the source file and line that define them, with
 * libdwfl locating the DWARF and libdw reading it. find_sources opens one session for all its
 * queries and, for each, walks the units until one gives a position: a function's declaration
 * first, a line-table row otherwise. If no DWARF opens, it retraces the lookup with libelf and
 * stat, purely to explain what was missing. subprograms_begin_at makes the same lookup but gathers
 * function starts from the units into one sorted list. Whatever libdw hands out belongs to the
 * session, so results are copied into std::string before the DwflHandle goes.
 */
#include "main_source.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik_gen {

namespace {

// ch_type of a section compressed with zstd (newer <elf.h> call it
// ELFCOMPRESS_ZSTD).
constexpr unsigned kCompressZstd = 2;

// Ends the session on every return path. The Dwarf, the module and the names obtained from them
// die with it, so it must outlive their use, and it must not be copied, since each copy would end
// the same session.
struct DwflHandle {
    Dwfl *dwfl = nullptr;
    ~DwflHandle() {
        if (dwfl)
            dwfl_end(dwfl);
    }
};

// What one ELF file holds in the way of debug information, as far as
// libelf can tell without reading it.
struct DebugSections {
    bool opened = false;
    bool dwarf = false;           // .debug_info or .debug_line
    bool unreadable_zstd = false; // a debug section this libelf cannot decompress
    std::string debuglink;        // the file .gnu_debuglink names
};

// Walks the section headers and reads contents only where a flag depends on them. A file that
// cannot be opened or is not ELF gives the default result, not an error.
DebugSections scan_debug_sections(const std::string &path) {
    DebugSections d;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return d;
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    size_t shstrndx = 0;
    if (elf && elf_kind(elf) == ELF_K_ELF && elf_getshdrstrndx(elf, &shstrndx) == 0) {
        d.opened = true;
        for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
            GElf_Shdr sh;
            const char *name =
                gelf_getshdr(scn, &sh) ? elf_strptr(elf, shstrndx, sh.sh_name) : nullptr;
            if (!name)
                continue;
            // The .zdebug_ prefix is the older GNU naming for compressed debug sections.
            bool debug = strncmp(name, ".debug_", 7) == 0 || strncmp(name, ".zdebug_", 8) == 0;
            // A SHT_NOBITS section has a header but no bytes in the file, as in a file split by
            // strip, so it does not count as debug information.
            if (debug && sh.sh_type != SHT_NOBITS &&
                (strstr(name, "debug_info") || strstr(name, "debug_line")))
                d.dwarf = true;
            if (debug && (sh.sh_flags & SHF_COMPRESSED)) {
                // The order of the tests matters: only a zstd section reaches the trial
                // decompression, so large zlib sections cost nothing here.
                GElf_Chdr ch;
                // elf_compress decompresses in memory only; it fails for
                // an algorithm this libelf was built without.
                if (gelf_getchdr(scn, &ch) && ch.ch_type == kCompressZstd &&
                    elf_compress(scn, 0, 0) < 0)
                    d.unreadable_zstd = true;
            }
            if (strcmp(name, ".gnu_debuglink") == 0 && sh.sh_type != SHT_NOBITS) {
                // The section holds a NUL-terminated name followed by padding and a checksum, so
                // the string ends at the NUL, and the section size bounds the search for it.
                Elf_Data *data = elf_getdata(scn, nullptr);
                if (data && data->d_buf && data->d_size > 0)
                    d.debuglink.assign(
                        static_cast<const char *>(data->d_buf),
                        strnlen(static_cast<const char *>(data->d_buf), data->d_size));
            }
        }
    }
    // The ELF handle goes before the descriptor it reads through; debuglink is already a copy and
    // survives both.
    if (elf)
        elf_end(elf);
    close(fd);
    return d;
}

// stat follows symbolic links, so a dangling link counts as missing, and so does a file in a
// directory that cannot be searched.
bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Symbolic links are resolved first, so a link /usr/bin/prog to /opt/app/prog gives /opt/app. If
// realpath fails, the text of the path decides: "prog" gives "." and "/prog" gives "/".
std::string dir_of(const std::string &path) {
    char real[PATH_MAX];
    std::string p = realpath(path.c_str(), real) ? real : path;
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

std::string join(const std::string &dir, const std::string &name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Where the standard lookup looks for a separate debug file (the default
// debuginfo path ":.debug:/usr/lib/debug").
std::vector<std::string> debuglink_candidates(const std::string &path, const std::string &link) {
    // For /opt/app/prog and the link prog.debug this gives /opt/app/prog.debug,
    // /opt/app/.debug/prog.debug and /usr/lib/debug/opt/app/prog.debug. find_sources indexes the
    // three by position, so their number and order must hold.
    std::string dir = dir_of(path);
    return {join(dir, link), join(join(dir, ".debug"), link),
            "/usr/lib/debug" + (dir == "/" ? "" : dir) + "/" + link};
}

// The first byte names the directory and the rest the file: the bytes ab cd ef give
// .build-id/ab/cdef.debug. An id of fewer than two bytes would leave the file name empty, hence
// "".
std::string build_id_candidate(const std::vector<unsigned char> &id) {
    if (id.size() < 2)
        return "";
    std::string hex;
    char b[3];
    for (unsigned char c : id) {
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return "/usr/lib/debug/.build-id/" + hex.substr(0, 2) + "/" + hex.substr(2) + ".debug";
}

// Null when the attribute is absent, because dwarf_formstring passes a null attribute through. The
// string lives in the debug data, not in the local attribute.
const char *attr_string(Dwarf_Die *die, unsigned name) {
    Dwarf_Attribute attr;
    return dwarf_formstring(dwarf_attr_integrate(die, name, &attr));
}

// "../lib/a.c" built in /w/build becomes /w/lib/a.c. Without an absolute comp_dir a relative name
// is returned untouched, because clean_path would put a slash in front and make it look absolute.
std::string absolute(const char *name, const char *comp_dir) {
    std::string f = name;
    if (f[0] != '/' && comp_dir && comp_dir[0] == '/')
        f = std::string(comp_dir) + "/" + f;
    return f[0] == '/' ? clean_path(f) : f;
}

// The declaration of the function `die`: its file and line, through
// DW_AT_specification and DW_AT_abstract_origin where the definition
// carries them only there.
bool declaration_of(Dwarf_Die *die, const char *comp_dir, std::string *file, int *line) {
    Dwarf_Attribute attr;
    Dwarf_Word idx = 0;
    int l = 0;
    if (!dwarf_attr_integrate(die, DW_AT_decl_file, &attr) || dwarf_formudata(&attr, &idx) != 0 ||
        dwarf_decl_line(die, &l) != 0 || l <= 0)
        return false;
    // The file index refers to the line table of the unit that holds the
    // attribute, which need not be the unit of `die`.
    Dwarf_Die cu;
    Dwarf_Half version = 0;
    if (!dwarf_cu_die(attr.cu, &cu, &version, nullptr, nullptr, nullptr, nullptr, nullptr))
        return false;
    // Before DWARF 5 file 0 means "no file"; from 5 on it is the unit's
    // primary source file.
    if (idx == 0 && version < 5)
        return false;
    Dwarf_Files *files = nullptr;
    // The index comes from the file's data, so it is checked against the table's size before it is
    // used.
    size_t nfiles = 0;
    if (dwarf_getsrcfiles(&cu, &files, &nfiles) != 0 || idx >= nfiles)
        return false;
    // The outputs are written only after this last check. On false they keep their values, which
    // lets find_sources pass the answer's own fields to one attempt after another.
    const char *name = dwarf_filesrc(files, idx, nullptr, nullptr);
    if (!name || !name[0])
        return false;
    *file = absolute(name, comp_dir);
    *line = l;
    return true;
}

// The innermost function of `unit` whose code holds `addr`, declared.
bool function_at(Dwarf_Die *unit, Dwarf_Addr addr, const char *comp_dir, std::string *file,
                 int *line) {
    Dwarf_Die *scopes = nullptr;
    int n = dwarf_getscopes(unit, addr, &scopes);
    bool found = false;
    // libdw lists the innermost scope first, so the first subprogram met is the one wanted. The
    // search stops there even if it has no usable declaration, rather than naming an enclosing
    // function. For an error (-1) or no match (0) the loop does not run.
    for (int i = 0; i < n; i++) {
        if (dwarf_tag(&scopes[i]) == DW_TAG_subprogram) {
            found = declaration_of(&scopes[i], comp_dir, file, line);
            break;
        }
    }
    // dwarf_getscopes allocates the array for the caller; it is still null, and free harmless,
    // when nothing was found.
    free(scopes);
    return found;
}

// The line-table row of `addr` in `unit`.
bool line_at(Dwarf_Die *unit, Dwarf_Addr addr, const char *comp_dir, std::string *file, int *line) {
    Dwarf_Line *row = dwarf_getsrc_die(unit, addr);
    Dwarf_Addr row_addr = 0;
    int l = 0;
    const char *name = row ? dwarf_linesrc(row, nullptr, nullptr) : nullptr;
    if (!name || !name[0] || dwarf_lineaddr(row, &row_addr) != 0 || row_addr > addr ||
        dwarf_lineno(row, &l) != 0 || l <= 0)
        return false;
    *file = absolute(name, comp_dir);
    *line = l;
    return true;
}

// Tells a unit or function that states where its code lies from one that says nothing. For
// functions this sets definitions with code apart from mere declarations and abstract instances.
bool has_pc_attributes(Dwarf_Die *die) {
    return dwarf_hasattr(die, DW_AT_low_pc) || dwarf_hasattr(die, DW_AT_ranges);
}

// The standard lookup's callbacks: local files, then the debuginfod
// servers DEBUGINFOD_URLS names, if any (none: no network).
const Dwfl_Callbacks *offline_callbacks() {
    // These are static because libdwfl keeps the pointers for as long as a session lives.
    static char *debuginfo_path = nullptr; // the default search path
    static const Dwfl_Callbacks callbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                             dwfl_offline_section_address, &debuginfo_path};
    return &callbacks;
}

// The start of each range of every function with code under `die`.
void collect_subprogram_starts(Dwarf_Die *die, std::vector<Dwarf_Addr> *starts) {
    // Recurses through all children, whatever their tag, since functions can sit at any depth.
    Dwarf_Die child;
    if (dwarf_child(die, &child) != 0)
        return;
    do {
        if (dwarf_tag(&child) == DW_TAG_subprogram && has_pc_attributes(&child)) {
            Dwarf_Addr base, start, end;
            // dwarf_ranges returns the offset to continue from, 0 at the end and a negative value
            // on error, so both end the loop. A function split into 0x100-0x140 and 0x800-0x810
            // adds 0x100 and 0x800; empty ranges add nothing.
            for (ptrdiff_t off = 0; (off = dwarf_ranges(&child, off, &base, &start, &end)) > 0;)
                if (end > start)
                    starts->push_back(start);
        }
        // Functions nest in namespaces, classes and other functions.
        collect_subprogram_starts(&child, starts);
    } while (dwarf_siblingof(&child, &child) == 0);
}

} // namespace

// Works on the text alone: "/a/./b//../c" keeps a and b, drops b at "..", adds c and gives "/a/c".
// A ".." at the root is ignored, so "/../x" gives "/x". The result starts with a slash even if the
// input did not.
std::string clean_path(const std::string &p) {
    std::vector<std::string> parts;
    size_t i = 0;
    // The <= lets an empty string or a trailing slash make one more pass with an empty part, which
    // is dropped.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        std::string part = p.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string &part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

std::vector<SourceAnswer> find_sources(const DebugFacts &facts,
                                       const std::vector<SourceQuery> &queries) {
    std::vector<SourceAnswer> answers(queries.size());
    // The same answer for every query: nothing to look in.
    auto all = [&](const std::string &why, const std::string &fix) {
        for (SourceAnswer &a : answers) {
            a.why = why;
            a.fix = fix;
        }
        return answers;
    };
    DwflHandle h;
    h.dwfl = dwfl_begin(offline_callbacks());
    if (!h.dwfl)
        return all(std::string("libdwfl: ") + dwfl_errmsg(-1), "build it with -g to name them");
    // Modules may be reported only between begin and end. The descriptor -1 makes libdwfl open the
    // path itself.
    dwfl_report_begin(h.dwfl);
    Dwfl_Module *mod = dwfl_report_offline(h.dwfl, "main", facts.path.c_str(), -1);
    dwfl_report_end(h.dwfl, nullptr, nullptr);
    Dwarf_Addr bias = 0;
    Dwarf *dw = mod ? dwfl_module_getdwarf(mod, &bias) : nullptr;
    // The separate file's name is known only once dwfl_module_getdwarf has searched for it, so
    // dwfl_module_info has to come after that call.
    const char *debugfile = nullptr;
    if (mod)
        dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &debugfile);
    const std::string version = dwfl_version(h.dwfl);
    // Needed twice: when no DWARF opens at all, and below when DWARF that did open has no answer
    // for an address.
    const DebugSections own = scan_debug_sections(facts.path);
    const std::string zstd_fix = "relink it with -Wl,--compress-debug-sections=zlib, or without "
                                 "compressing debug sections";
    auto zstd_why = [&](const std::string &where) {
        return "the debug information " + where +
               " is compressed with zstd, which this libdw (elfutils " + version + ") cannot read";
    };

    if (!dw) {
        // Checked before anything else because building with -g, the general advice, would not
        // cure this.
        if (own.unreadable_zstd)
            return all(zstd_why("in " + facts.path), zstd_fix);
        // In the order the lookup goes: the build-id path, then the
        // debuglink name (NAME.debug without a .gnu_debuglink) in the
        // three places of the search path.
        std::vector<std::string> parts, candidates;
        parts.push_back(own.dwarf ? "the executable's own cannot be read"
                                  : "none in the executable");
        std::string by_id = build_id_candidate(facts.build_id);
        if (by_id.empty()) {
            parts.push_back("no build id");
        } else {
            candidates.push_back(by_id);
            // A file that exists here was still not accepted by the lookup, so the message says so
            // instead of calling it missing.
            parts.push_back(exists(by_id) ? by_id + " is not its debug file" : "no " + by_id);
        }
        std::string link = own.debuglink;
        if (link.empty()) {
            size_t slash = facts.path.rfind('/');
            link = facts.path.substr(slash == std::string::npos ? 0 : slash + 1) + ".debug";
        }
        std::vector<std::string> linked = debuglink_candidates(facts.path, link);
        std::string missing = (own.debuglink.empty() ? "no .gnu_debuglink, no " : "no ") +
                              linked[0] + ", " + linked[1] + " or " + linked[2];
        // A candidate that exists replaces the whole "no ..." text; if several do, the last one is
        // named.
        for (const std::string &c : linked) {
            if (exists(c))
                missing = c + " is not its debug file";
            candidates.push_back(c);
        }
        parts.push_back(missing);
        // A candidate may have been passed over only for its compression. That cause has its own
        // remedy, so it takes the place of the collected parts.
        for (const std::string &c : candidates)
            if (exists(c) && scan_debug_sections(c).unreadable_zstd)
                return all(zstd_why("in " + c), zstd_fix);
        // Joined, the text reads for instance "none in the executable, no build id, no
        // /opt/app/prog.debug, ...".
        std::string why;
        for (size_t i = 0; i < parts.size(); i++)
            why += (i ? ", " : "") + parts[i];
        return all(why, "build it with -g to name them");
    }

    const std::string dwarf_file = debugfile ? debugfile : facts.path;
    for (size_t q = 0; q < queries.size(); q++) {
        const std::string &name = queries[q].name;
        const Dwarf_Addr addr = queries[q].addr;
        SourceAnswer &a = answers[q];
        // Outlives the unit that set it, so that it can explain both a weaker answer and none at
        // all.
        std::string missing_split;
        // A null unit starts the iteration, and each call moves cu on, so a continue below goes to
        // the next unit. Both the end of the list and an error end the loop.
        Dwarf_CU *cu = nullptr;
        Dwarf_Die cudie;
        Dwarf_Half unit_version = 0;
        uint8_t unit_type = 0;
        while (!a.found &&
               dwarf_get_units(dw, cu, &cu, &unit_version, &unit_type, &cudie, nullptr) == 0) {
            if (unit_type != DW_UT_compile && unit_type != DW_UT_skeleton &&
                unit_type != DW_UT_partial)
                continue;
            // A unit that states its ranges and does not cover addr is skipped. One that states
            // none stays in, since its silence proves nothing.
            int has = dwarf_haspc(&cudie, addr);
            if (has < 0 || (has == 0 && has_pc_attributes(&cudie)))
                continue;
            const char *comp_dir = attr_string(&cudie, DW_AT_comp_dir);
            Dwarf_Die unit = cudie;
            if (unit_type == DW_UT_skeleton) {
                Dwarf_Die split;
                // The tag check tells a split unit that was loaded from the empty entry left when
                // its .dwo file was not found.
                if (dwarf_cu_info(cu, nullptr, nullptr, nullptr, &split, nullptr, nullptr,
                                  nullptr) == 0 &&
                    dwarf_tag(&split) == DW_TAG_compile_unit) {
                    unit = split;
                } else {
                    // DWARF 5 has its own attribute for the name; earlier split units use the GNU
                    // extension.
                    const char *dwo = attr_string(&cudie, DW_AT_dwo_name);
                    if (!dwo)
                        dwo = attr_string(&cudie, DW_AT_GNU_dwo_name);
                    missing_split = absolute(dwo ? dwo : "(unnamed)", comp_dir);
                }
            }
            // Tried from best to weakest: the function's declaration, the line table of the unit,
            // then that of the skeleton, which is still at hand when the .dwo is gone.
            if (function_at(&unit, addr, comp_dir, &a.file, &a.line)) {
                a.found = true;
            } else if (line_at(&unit, addr, comp_dir, &a.file, &a.line) ||
                       line_at(&cudie, addr, comp_dir, &a.file, &a.line)) {
                // No function with a declaration for it (line tables only,
                // or a split unit that is missing): the line of its first
                // instruction.
                a.found = true;
                if (!missing_split.empty()) {
                    a.why = "the split unit " + missing_split +
                            " is missing, so the line is that of " + name + "'s first instruction";
                    a.fix = "keep the .dwo files where they were built, or build without "
                            "-gsplit-dwarf";
                }
            }
        }
        if (a.found)
            continue;
        // "0x", eight digits and the NUL take 11 bytes.
        char at[16];
        snprintf(at, sizeof at, "0x%08x", queries[q].addr);
        if (own.unreadable_zstd) {
            a.why = zstd_why("in " + facts.path);
            a.fix = zstd_fix;
        } else if (!missing_split.empty()) {
            a.why = "the split unit " + missing_split + " that describes it is missing";
            a.fix = "keep the .dwo files where they were built, or build without -gsplit-dwarf";
        } else {
            // Set only in this branch, where DWARF was read and neither zstd nor a missing split
            // unit accounts for the gap.
            a.undescribed = true;
            a.dwarf_file = dwarf_file;
            a.why = "the debug information in " + dwarf_file + " does not describe " + name +
                    " at " + at;
            a.fix = "build the file that defines " + name + " with -g";
        }
    }
    return answers;
}

std::vector<bool> subprograms_begin_at(const DebugFacts &facts,
                                       const std::vector<uint32_t> &addrs) {
    // Starts as all false, which is the answer each early return gives.
    std::vector<bool> begins(addrs.size(), false);
    DwflHandle h;
    h.dwfl = dwfl_begin(offline_callbacks());
    if (!h.dwfl)
        return begins;
    dwfl_report_begin(h.dwfl);
    Dwfl_Module *mod = dwfl_report_offline(h.dwfl, "main", facts.path.c_str(), -1);
    dwfl_report_end(h.dwfl, nullptr, nullptr);
    Dwarf_Addr bias = 0;
    Dwarf *dw = mod ? dwfl_module_getdwarf(mod, &bias) : nullptr;
    if (!dw)
        return begins;
    std::vector<Dwarf_Addr> starts;
    Dwarf_CU *cu = nullptr;
    Dwarf_Die cudie;
    uint8_t unit_type = 0;
    while (dwarf_get_units(dw, cu, &cu, nullptr, &unit_type, &cudie, nullptr) == 0) {
        Dwarf_Die unit = cudie;
        // If the split unit cannot be loaded, the skeleton itself is walked, and functions
        // described only in the .dwo come out as false.
        if (unit_type == DW_UT_skeleton) {
            Dwarf_Die split;
            if (dwarf_cu_info(cu, nullptr, nullptr, nullptr, &split, nullptr, nullptr, nullptr) ==
                    0 &&
                dwarf_tag(&split) == DW_TAG_compile_unit)
                unit = split;
        }
        collect_subprogram_starts(&unit, &starts);
    }
    // Sorted once so that each address takes only a binary search; duplicate starts do no harm.
    std::sort(starts.begin(), starts.end());
    for (size_t i = 0; i < addrs.size(); i++)
        begins[i] = std::binary_search(starts.begin(), starts.end(), Dwarf_Addr{addrs[i]});
    return begins;
}

} // namespace orvik_gen
