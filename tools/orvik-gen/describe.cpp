#include "describe.h"

#include "main_source.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The bytes the file must hold for every header, section and segment
// it describes; a file shorter than that was cut off.
uint64_t described_size(Elf *elf, const GElf_Ehdr &ehdr) {
    uint64_t end = ehdr.e_ehsize;
    end = std::max<uint64_t>(end, ehdr.e_phoff + uint64_t{ehdr.e_phnum} * ehdr.e_phentsize);
    end = std::max<uint64_t>(end, ehdr.e_shoff + uint64_t{ehdr.e_shnum} * ehdr.e_shentsize);
    size_t n = 0;
    if (elf_getphdrnum(elf, &n) == 0)
        for (size_t i = 0; i < n; i++) {
            GElf_Phdr ph;
            if (gelf_getphdr(elf, static_cast<int>(i), &ph))
                end = std::max<uint64_t>(end, ph.p_offset + ph.p_filesz);
        }
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) && sh.sh_type != SHT_NOBITS)
            end = std::max<uint64_t>(end, sh.sh_offset + sh.sh_size);
    }
    return end;
}

bool has_segment(Elf *elf, uint32_t type) {
    size_t n = 0;
    if (elf_getphdrnum(elf, &n) != 0)
        return false;
    for (size_t i = 0; i < n; i++) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) && ph.p_type == type)
            return true;
    }
    return false;
}

// DT_FLAGS_1 of the dynamic section (0 when there is none).
uint64_t dynamic_flags_1(Elf *elf) {
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_DYNAMIC || !sh.sh_entsize)
            continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        for (size_t i = 0; data && i < sh.sh_size / sh.sh_entsize; i++) {
            GElf_Dyn dyn;
            if (gelf_getdyn(data, static_cast<int>(i), &dyn) && dyn.d_tag == DT_FLAGS_1)
                return dyn.d_un.d_val;
        }
    }
    return 0;
}

// Up to `n` bytes at `addr` of the loaded image, from the section that
// holds them.
std::vector<unsigned char> loaded_bytes(Elf *elf, uint32_t addr, uint32_t n) {
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_PROGBITS || !(sh.sh_flags & SHF_ALLOC) ||
            addr < sh.sh_addr || addr >= sh.sh_addr + sh.sh_size)
            continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        uint64_t off = addr - sh.sh_addr;
        if (!data || !data->d_buf || off >= data->d_size)
            return {};
        const auto *b = static_cast<const unsigned char *>(data->d_buf) + off;
        return std::vector<unsigned char>(b, b + std::min<uint64_t>(n, data->d_size - off));
    }
    return {};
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
                       std::vector<std::string> *warnings) {
    auto refuse = [error](std::string msg) {
        *error = std::move(msg);
        return ReadStatus::Refused;
    };
    warnings->clear();
    *t = Target{};
    const char *p = path.c_str();

    Fd fd;
    fd.fd = open(p, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0)
        return refuse(strprintf("cannot read %s: %s", p, strerror(errno)));
    if (S_ISDIR(st.st_mode))
        return refuse(strprintf("cannot read %s: %s", p, strerror(EISDIR)));
    char real[PATH_MAX];
    if (!realpath(p, real))
        return refuse(strprintf("cannot read %s: %s", p, strerror(errno)));
    t->path = real;

    if (elf_version(EV_CURRENT) == EV_NONE)
        return refuse(strprintf("cannot read %s: libelf: %s", p, elf_errmsg(-1)));
    char magic[SELFMAG] = {};
    bool elf_magic =
        pread(fd.fd, magic, SELFMAG, 0) == SELFMAG && memcmp(magic, ELFMAG, SELFMAG) == 0;
    ElfHandle elf;
    elf.elf = elf_begin(fd.fd, ELF_C_READ_MMAP, nullptr);
    GElf_Ehdr ehdr;
    bool have_ehdr = elf.elf && elf_kind(elf.elf) == ELF_K_ELF && gelf_getehdr(elf.elf, &ehdr);
    if (!elf_magic)
        return refuse(strprintf("%s is not an ELF file", p));
    // The smallest ELF header is 52 bytes (32-bit).
    uint64_t described = have_ehdr ? described_size(elf.elf, ehdr) : 52;
    if (described > uint64_t(st.st_size))
        return refuse(strprintf("%s is truncated: its headers describe %llu bytes, the file has "
                                "%lld (build or copy it again)",
                                p, static_cast<unsigned long long>(described),
                                static_cast<long long>(st.st_size)));
    if (!have_ehdr)
        return refuse(strprintf("%s is not an ELF file libelf can read: %s", p, elf_errmsg(-1)));
    if (ehdr.e_type == ET_CORE)
        return refuse(strprintf("%s is a core file, not a program: give the executable that "
                                "dumped it",
                                p));
    if (ehdr.e_type == ET_REL)
        return refuse(strprintf("%s is not an executable: link it with -m32 -no-pie", p));
    const bool interp = has_segment(elf.elf, PT_INTERP);
    const bool pie_flag = (dynamic_flags_1(elf.elf) & DF_1_PIE) != 0;
    if (ehdr.e_type == ET_DYN && !interp && !pie_flag)
        return refuse(strprintf("%s is a shared library, not a program: orvik traces main of an "
                                "executable (%s)",
                                p, kBuildHint));
    if (gelf_getclass(elf.elf) != ELFCLASS32 || ehdr.e_machine != EM_386)
        return refuse(strprintf("%s is not a 32-bit x86 executable: %s", p, kBuildHint));
    if (ehdr.e_type == ET_DYN && !interp)
        return refuse(
            strprintf("%s is position-independent (-static-pie): build it with -m32 -static", p));
    if (ehdr.e_type == ET_DYN)
        return refuse(strprintf("%s is position-independent: %s", p, kBuildHint));
    if (ehdr.e_type != ET_EXEC)
        return refuse(strprintf("%s is not an executable: link it with -m32 -no-pie", p));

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
        return refuse(strprintf("%s has no loadable segment: link it with -m32 -no-pie", p));

    size_t shstrndx = 0;
    if (elf_getshdrstrndx(elf.elf, &shstrndx) != 0)
        return refuse(strprintf("%s has no section names: %s", p, elf_errmsg(-1)));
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
        return refuse(strprintf("%s has no symbol table: build it without -s/strip", p));

    Elf_Data *data = elf_getdata(symtab, nullptr);
    size_t count = data && symtab_hdr.sh_entsize ? symtab_hdr.sh_size / symtab_hdr.sh_entsize : 0;
    // The program's main: a global one before a file-local one elsewhere,
    // and a function before an untyped label (hand-written assembly often
    // leaves main without .type).
    int main_rank = -1;
    uint32_t main_size = 0;
    for (size_t i = 0; i < count; i++) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym))
            continue;
        const char *name = elf_strptr(elf.elf, symtab_hdr.sh_link, sym.st_name);
        if (!is_wanted(sym, name))
            continue;
        t->symbols.push_back(
            {static_cast<uint32_t>(sym.st_value), static_cast<uint32_t>(sym.st_size), name});
        int type = GELF_ST_TYPE(sym.st_info);
        if (strcmp(name, "main") != 0 || (type != STT_FUNC && type != STT_NOTYPE) ||
            sym.st_shndx == SHN_ABS)
            continue;
        int rank = (GELF_ST_BIND(sym.st_info) != STB_LOCAL ? 2 : 0) + (type == STT_FUNC ? 1 : 0);
        if (rank > main_rank) {
            main_rank = rank;
            t->main_addr = static_cast<uint32_t>(sym.st_value);
            main_size = static_cast<uint32_t>(sym.st_size);
        }
    }
    if (main_rank < 0)
        return refuse(strprintf("%s has no function main: orvik traces main, so the program "
                                "must define it",
                                p));
    std::sort(t->symbols.begin(), t->symbols.end(), [](const Symbol &a, const Symbol &b) {
        return a.addr != b.addr ? a.addr < b.addr : a.name < b.name;
    });
    uint64_t end = 0;
    for (const Symbol &s : t->symbols)
        end = std::max<uint64_t>(end, uint64_t{s.addr} + std::max<uint32_t>(s.size, 1));
    t->section_size = end > t->load_base ? static_cast<uint32_t>(end - t->load_base) : 0;

    // main's first bytes, up to its end (or the next symbol's address).
    uint32_t limit = main_size;
    if (limit == 0) {
        auto next = std::upper_bound(t->symbols.begin(), t->symbols.end(), t->main_addr,
                                     [](uint32_t a, const Symbol &s) { return a < s.addr; });
        limit = next == t->symbols.end() ? kTextBytes : next->addr - t->main_addr;
    }
    t->main_text = loaded_bytes(elf.elf, t->main_addr, std::min<uint32_t>(limit, kTextBytes));

    if (t->build_id.empty())
        warnings->push_back(strprintf("%s has no build id: a module built for it tells another "
                                      "build of it only by the bytes of main (link it with "
                                      "-Wl,--build-id)",
                                      p));

    DebugFacts facts;
    facts.path = path;
    facts.main_addr = t->main_addr;
    facts.build_id = t->build_id;
    std::string why, fix;
    if (find_main_source(facts, &t->source, &t->main_line, &why, &fix)) {
        if (!why.empty())
            warnings->push_back(strprintf("main in %s: %s (%s)", p, why.c_str(), fix.c_str()));
    } else {
        t->source = "??";
        t->main_line = 0;
        warnings->push_back(strprintf("no debug information for main in %s: %s; its source is "
                                      "\"??\" and its line 0 (%s)",
                                      p, why.c_str(), fix.c_str()));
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

    if (t.main_text.empty()) {
        o += "// main's first bytes are not known: nothing is compared.\n";
    } else {
        o += "// main's first bytes as the executable held them: a process whose image\n"
             "// holds others there runs another build, and gets no probe.\n";
    }
    o += "vnt_text_bytes vnt_target_text[] = {\n";
    o += strprintf("    {0x%08x, %zu, {", t.main_addr, t.main_text.size());
    for (size_t i = 0; i < t.main_text.size(); i++)
        o += strprintf(i ? ", 0x%02x" : "0x%02x", t.main_text[i]);
    o += "}},\n};\n";
    o += "const unsigned vnt_target_num_text = 1;\n\n";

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
