#include "describe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik_gen {

namespace {

constexpr const char *kBuildHint = "build it with -m32 -no-pie";

// Owners of the descriptors and handles one read needs, released in reverse
// order of acquisition by their destructors.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};
struct ElfHandle {
    Elf *elf = nullptr;
    ~ElfHandle() {
        if (elf)
            elf_end(elf);
    }
};
struct DwarfHandle {
    Dwarf *dw = nullptr;
    ~DwarfHandle() {
        if (dw)
            dwarf_end(dw);
    }
};

std::string strprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string strprintf(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof buf)
        return std::string(buf, n);
    std::string s(n, '\0');
    va_start(ap, fmt);
    vsnprintf(s.data(), s.size() + 1, fmt, ap);
    va_end(ap);
    return s;
}

// Lexically cleaned absolute path: no "//", "/./" or "x/../". Symbolic links
// are left alone, since the source file need not exist here.
std::string clean_path(const std::string &p) {
    std::vector<std::string> parts;
    size_t i = 0;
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

struct MainSearch {
    uint32_t addr = 0;              // main's address from the symbol table
    const char *comp_dir = nullptr; // of the unit being searched
    bool found = false;
    bool exact = false; // the DIE's low pc is main's address
    std::string file;
    int line = 0;
};

int visit_function(Dwarf_Die *die, void *arg) {
    auto *s = static_cast<MainSearch *>(arg);
    const char *name = dwarf_diename(die);
    if (!name || strcmp(name, "main") != 0)
        return DWARF_CB_OK;
    int line = 0;
    const char *file = dwarf_decl_file(die);
    if (!file || dwarf_decl_line(die, &line) != 0)
        return DWARF_CB_OK;
    Dwarf_Addr low = 0;
    bool exact = dwarf_lowpc(die, &low) == 0 && low == s->addr;
    if (s->found && !exact)
        return DWARF_CB_OK;
    s->found = true;
    s->exact = exact;
    s->line = line;
    s->file = file;
    if (file[0] != '/' && s->comp_dir)
        s->file = std::string(s->comp_dir) + "/" + file;
    if (s->file[0] == '/')
        s->file = clean_path(s->file);
    return exact ? DWARF_CB_ABORT : DWARF_CB_OK;
}

// main's declaration file and line from the DWARF of `elf`; false when there
// is no debug information for it.
bool find_main_decl(Elf *elf, uint32_t main_addr, std::string *file, int *line) {
    DwarfHandle dw;
    dw.dw = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
    if (!dw.dw)
        return false;
    MainSearch s;
    s.addr = main_addr;
    Dwarf_CU *cu = nullptr;
    Dwarf_Die cudie;
    uint8_t unit_type = 0;
    while (!s.exact && dwarf_get_units(dw.dw, cu, &cu, nullptr, &unit_type, &cudie, nullptr) == 0) {
        Dwarf_Attribute attr;
        s.comp_dir = dwarf_formstring(dwarf_attr(&cudie, DW_AT_comp_dir, &attr));
        dwarf_getfuncs(&cudie, visit_function, &s, 0);
    }
    if (!s.found)
        return false;
    *file = s.file;
    *line = s.line;
    return true;
}

// The GNU build id in an allocated note section, if `scn` holds one.
bool read_build_id(Elf_Scn *scn, const GElf_Shdr &shdr, Target *t) {
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data || !data->d_buf)
        return false;
    GElf_Nhdr nhdr;
    size_t name_off = 0, desc_off = 0;
    size_t off = 0, next;
    while ((next = gelf_getnote(data, off, &nhdr, &name_off, &desc_off)) > 0) {
        const char *base = static_cast<const char *>(data->d_buf);
        if (nhdr.n_type == NT_GNU_BUILD_ID && nhdr.n_namesz == 4 &&
            memcmp(base + name_off, "GNU", 4) == 0 && nhdr.n_descsz > 0) {
            const auto *bytes = reinterpret_cast<const unsigned char *>(base + desc_off);
            t->build_id.assign(bytes, bytes + nhdr.n_descsz);
            t->build_id_offset = static_cast<uint32_t>(shdr.sh_addr + desc_off);
            return true;
        }
        off = next;
    }
    return false;
}

bool is_wanted(const GElf_Sym &sym, const char *name) {
    int type = GELF_ST_TYPE(sym.st_info);
    if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)
        return false;
    return sym.st_shndx != SHN_UNDEF && sym.st_value != 0 && name && name[0];
}

std::string last_component(const std::string &p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Text that is safe inside a // comment: no line breaks, no trailing
// backslash splicing the next line.
std::string comment_text(const std::string &s) {
    std::string out;
    for (unsigned char c : s)
        out += (c < 0x20 || c >= 0x7f || c == '\\') ? '?' : static_cast<char>(c);
    return out;
}

std::string hex8(uint32_t v) {
    return v ? strprintf("0x%08x", v) : "0";
}

} // namespace

std::string c_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            // Always three octal digits, so a following digit cannot extend
            // the escape.
            out += strprintf("\\%03o", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

ReadStatus read_target(const std::string &path, Target *t, std::string *error,
                       std::string *warning) {
    auto refuse = [error](std::string msg) {
        *error = std::move(msg);
        return ReadStatus::Refused;
    };
    warning->clear();
    *t = Target{};

    Fd fd;
    fd.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0)
        return refuse(strprintf("cannot read %s: %s", path.c_str(), strerror(errno)));
    if (S_ISDIR(st.st_mode))
        return refuse(strprintf("cannot read %s: %s", path.c_str(), strerror(EISDIR)));
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real))
        return refuse(strprintf("cannot read %s: %s", path.c_str(), strerror(errno)));
    t->path = real;

    if (elf_version(EV_CURRENT) == EV_NONE)
        return refuse(strprintf("cannot read %s: libelf: %s", path.c_str(), elf_errmsg(-1)));
    ElfHandle elf;
    elf.elf = elf_begin(fd.fd, ELF_C_READ_MMAP, nullptr);
    GElf_Ehdr ehdr;
    if (!elf.elf || elf_kind(elf.elf) != ELF_K_ELF || !gelf_getehdr(elf.elf, &ehdr))
        return refuse(strprintf("%s is not an ELF file", path.c_str()));
    if (gelf_getclass(elf.elf) != ELFCLASS32 || ehdr.e_machine != EM_386)
        return refuse(strprintf("%s is not a 32-bit x86 executable: %s", path.c_str(), kBuildHint));
    if (ehdr.e_type == ET_DYN)
        return refuse(strprintf("%s is position-independent: %s", path.c_str(), kBuildHint));
    if (ehdr.e_type != ET_EXEC)
        return refuse(
            strprintf("%s is not an executable: link it with -m32 -no-pie", path.c_str()));

    size_t nphdr = 0;
    bool have_load = false;
    if (elf_getphdrnum(elf.elf, &nphdr) == 0) {
        for (size_t i = 0; i < nphdr; i++) {
            GElf_Phdr ph;
            if (gelf_getphdr(elf.elf, static_cast<int>(i), &ph) && ph.p_type == PT_LOAD &&
                (!have_load || ph.p_vaddr < t->load_base)) {
                t->load_base = static_cast<uint32_t>(ph.p_vaddr);
                have_load = true;
            }
        }
    }
    if (!have_load)
        return refuse(
            strprintf("%s has no loadable segment: link it with -m32 -no-pie", path.c_str()));

    size_t shstrndx = 0;
    if (elf_getshdrstrndx(elf.elf, &shstrndx) != 0)
        return refuse(strprintf("%s has no section names: %s", path.c_str(), elf_errmsg(-1)));
    Elf_Scn *symtab = nullptr;
    GElf_Shdr symtab_hdr{};
    for (Elf_Scn *scn = elf_nextscn(elf.elf, nullptr); scn; scn = elf_nextscn(elf.elf, scn)) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr))
            continue;
        const char *name = elf_strptr(elf.elf, shstrndx, shdr.sh_name);
        if (shdr.sh_type == SHT_SYMTAB && !symtab) {
            symtab = scn;
            symtab_hdr = shdr;
        } else if (shdr.sh_type == SHT_NOTE && (shdr.sh_flags & SHF_ALLOC) && t->build_id.empty()) {
            read_build_id(scn, shdr, t);
        } else if (name && strcmp(name, ".eh_frame") == 0) {
            t->eh_frame_addr = static_cast<uint32_t>(shdr.sh_addr);
        }
    }
    if (!symtab)
        return refuse(strprintf("%s has no symbol table: build it without -s/strip", path.c_str()));

    Elf_Data *data = elf_getdata(symtab, nullptr);
    size_t count = data && symtab_hdr.sh_entsize ? symtab_hdr.sh_size / symtab_hdr.sh_entsize : 0;
    bool have_main = false, main_global = false;
    for (size_t i = 0; i < count; i++) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym))
            continue;
        const char *name = elf_strptr(elf.elf, symtab_hdr.sh_link, sym.st_name);
        if (!is_wanted(sym, name))
            continue;
        t->symbols.push_back(
            {static_cast<uint32_t>(sym.st_value), static_cast<uint32_t>(sym.st_size), name});
        // A file-local main elsewhere does not hide the program's own.
        bool global = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
        if (strcmp(name, "main") == 0 && GELF_ST_TYPE(sym.st_info) == STT_FUNC &&
            (!have_main || (global && !main_global))) {
            t->main_addr = static_cast<uint32_t>(sym.st_value);
            have_main = true;
            main_global = global;
        }
    }
    if (!have_main)
        return refuse(strprintf("%s has no function main: orvik traces main, so the program "
                                "must define it",
                                path.c_str()));
    std::sort(t->symbols.begin(), t->symbols.end(), [](const Symbol &a, const Symbol &b) {
        return a.addr != b.addr ? a.addr < b.addr : a.name < b.name;
    });
    uint64_t end = 0;
    for (const Symbol &s : t->symbols)
        end = std::max<uint64_t>(end, uint64_t{s.addr} + std::max<uint32_t>(s.size, 1));
    t->section_size = end > t->load_base ? static_cast<uint32_t>(end - t->load_base) : 0;

    if (!find_main_decl(elf.elf, t->main_addr, &t->source, &t->main_line)) {
        t->source = "??";
        t->main_line = 0;
        *warning = strprintf("no debug information for main in %s: its source is \"??\" and "
                             "its line 0 (build it with -g to name them)",
                             path.c_str());
    }
    return ReadStatus::Ok;
}

std::string render_target(const Target &t) {
    const std::string name = last_component(t.path);
    std::string o;
    o += strprintf("// The target: %s as linked at 0x%08x, with main at\n"
                   "// 0x%08x on line %d of %s and its %zu symbols.\n"
                   "// Written by orvik-gen from the executable; do not edit.\n",
                   comment_text(name).c_str(), t.load_base, t.main_addr, t.main_line,
                   comment_text(last_component(t.source)).c_str(), t.symbols.size());
    o += "#include \"generated/target.h\"\n"
         "#include \"runtime/sym.h\"\n\n";
    o += "#define TARGET_PATH " + c_string(t.path) + "\n";
    o += "#define TARGET_SOURCE " + c_string(t.source) + "\n\n";
    o += "namespace orvik {\n\n";
    o += "const char vnt_target_path[] = TARGET_PATH;\n"
         "const char vnt_target_source[] = TARGET_SOURCE;\n";
    o += strprintf("const int vnt_target_main_line = %d;\n", t.main_line);
    o += strprintf("const unsigned long vnt_target_main = 0x%08x;\n", t.main_addr);
    o += strprintf("const char vnt_pp_call[] = ORVIK_PP_MAIN(TARGET_PATH, TARGET_SOURCE, %d) "
                   "\".call\";\n",
                   t.main_line);
    o += strprintf("const char vnt_pp_return[] = ORVIK_PP_MAIN(TARGET_PATH, TARGET_SOURCE, %d) "
                   "\".return\";\n\n",
                   t.main_line);

    o += "static _vnt_symbol _vnt_module_0_symbols_0[] = {\n";
    for (const Symbol &s : t.symbols)
        o += strprintf("    {0x%08x, ", s.addr) + c_string(s.name) + "},\n";
    o += "};\n\n";
    o += "static _vnt_section _vnt_module_0_sections[] = {\n";
    o += strprintf("    {\".absolute\", 0, 0x%x, _vnt_module_0_symbols_0, %zu, nullptr, 0, 0},\n",
                   t.section_size, t.symbols.size());
    o += "};\n\n";

    const bool have_id = !t.build_id.empty();
    if (have_id) {
        o += "// The GNU build id of the executable the tables were made from.\n";
        o += strprintf("static unsigned char _vnt_module_0_build_id[%zu] = {\n", t.build_id.size());
        for (size_t i = 0; i < t.build_id.size(); i++) {
            o += i % 10 == 0 ? "    " : " ";
            o += strprintf("0x%02x,", t.build_id[i]);
            if (i % 10 == 9 || i + 1 == t.build_id.size())
                o += "\n";
        }
        o += "};\n\n";
    } else {
        o += "// The executable has no GNU build id, so none is checked.\n\n";
    }

    o += "static _vnt_module _vnt_module_0 = {\n";
    o += "    " + c_string(name) +
         ", vnt_target_path, _vnt_module_0_sections, 1, nullptr, nullptr, nullptr, 0, 0, 0,\n";
    o += strprintf("    %s, 0, %s, %s, 0, %zu,\n", hex8(t.eh_frame_addr).c_str(),
                   have_id ? "_vnt_module_0_build_id" : "nullptr",
                   have_id ? hex8(t.build_id_offset).c_str() : "0", t.build_id.size());
    o += "};\n\n";
    o += "_vnt_module *_vnt_modules[] = {&_vnt_module_0};\n"
         "unsigned _vnt_num_modules = 1;\n\n"
         "} // namespace orvik\n";
    return o;
}

} // namespace orvik_gen
