#include "describe.h"

#include "libpath.h"
#include "main_source.h"
#include "stripped.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik_gen {

namespace {

constexpr const char *kBuildHint = "build it with -m32";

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

// A label the assembler made for itself (.L2, .LFB0, a jump table's
// .L5): kept in the symbol table only when asked to (-Wa,-L, --keep-locals),
// never a function, and too many to be worth naming addresses with.
bool is_local_label(int type, const std::string &name) {
    return type == STT_NOTYPE && name.rfind(".L", 0) == 0;
}

bool is_wanted(const GElf_Sym &sym, const char *name) {
    int type = GELF_ST_TYPE(sym.st_info);
    if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)
        return false;
    return sym.st_shndx != SHN_UNDEF && sym.st_value != 0 && name && name[0] &&
           !is_local_label(type, name);
}

// A symbol of .symtab as the selection of functions needs it.
struct SymtabEntry {
    std::string name;
    std::string shown; // as the trace names it: a C++ function qualified (qualified_name)
    uint32_t addr = 0;
    uint32_t size = 0;
    int type = STT_NOTYPE;
    int bind = STB_LOCAL;
    bool defined = false; // in a section of the executable
    bool code = false;    // in an executable section
    bool handed = false;  // no symbol: main as the entry point hands it to the C library
};

// A function symbol as nm shows one in the text: a function, or an
// untyped label in code (hand-written assembly often leaves functions
// without .type). What a name may pick; a label inside a function
// (see label_inside) is refused by the caller.
bool is_function(const SymtabEntry &e) {
    return e.defined && e.addr != 0 && !e.name.empty() &&
           (e.type == STT_FUNC || (e.type == STT_NOTYPE && e.code));
}

// The compilers' helpers that load the caller's address into a register
// (mov (%esp), %reg; ret): called from every position-independent
// access, so a pattern that took them would trace little else. Traced
// only when named.
bool is_pc_thunk(const std::string &name) {
    return name.rfind("__x86.get_pc_thunk.", 0) == 0 || name.rfind("__i686.get_pc_thunk.", 0) == 0;
}

// The sized function whose code holds `e` past its first byte: `e` is a
// label inside it (a loop head, a jump table's target), not a function,
// and a probe there would count every pass through it as a call.
const SymtabEntry *label_inside(const SymtabEntry &e, const std::vector<SymtabEntry> &all) {
    if (e.type == STT_FUNC)
        return nullptr;
    for (const SymtabEntry &f : all)
        if (f.defined && f.type == STT_FUNC && f.size > 0 && f.addr < e.addr &&
            e.addr - f.addr < f.size)
            return &f;
    return nullptr;
}

// The part of a function that the compiler moved out of line (NAME.cold,
// NAME.cold.N): code jumped into from its function, never called, so it
// has no return of its own.
bool is_cold_part(const std::string &name, std::string *function) {
    size_t at = name.rfind(".cold");
    if (at == std::string::npos || at == 0)
        return false;
    size_t end = at + 5;
    if (end != name.size()) {
        if (name[end] != '.' || end + 1 == name.size())
            return false;
        for (size_t i = end + 1; i < name.size(); i++)
            if (name[i] < '0' || name[i] > '9')
                return false;
    }
    *function = name.substr(0, at);
    return true;
}

// An undefined symbol's name without its version (puts@GLIBC_2.0: puts).
std::string unversioned(const std::string &name) {
    size_t at = name.find('@');
    return at == std::string::npos ? name : name.substr(0, at);
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &names) {
    std::string list;
    for (size_t i = 0; i < names.size(); i++)
        list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return list;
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

// The first section of `type` in `elf`.
Elf_Scn *section_of_type(Elf *elf, uint32_t type, GElf_Shdr *hdr) {
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn))
        if (gelf_getshdr(scn, hdr) && hdr->sh_type == type)
            return scn;
    return nullptr;
}

// The symbols of the stripped executable `exe` (at `path`): the symbol
// table of its separate debug file, which strip --only-keep-debug keeps
// (opened into *fd and *debug, *sym_elf then being that file), else its
// dynamic symbol table (*sym_elf: `exe`). Null when it has neither.
Elf_Scn *stripped_symbols(const std::string &path, Elf *exe, Fd *fd, ElfHandle *debug,
                          Elf **sym_elf, GElf_Shdr *hdr) {
    const std::string debug_path = separate_debug_file(path);
    if (!debug_path.empty()) {
        fd->fd = open(debug_path.c_str(), O_RDONLY | O_CLOEXEC);
        debug->elf = fd->fd >= 0 ? elf_begin(fd->fd, ELF_C_READ_MMAP, nullptr) : nullptr;
        Elf_Scn *scn = debug->elf && elf_kind(debug->elf) == ELF_K_ELF &&
                               gelf_getclass(debug->elf) == ELFCLASS32
                           ? section_of_type(debug->elf, SHT_SYMTAB, hdr)
                           : nullptr;
        if (scn) {
            *sym_elf = debug->elf;
            return scn;
        }
    }
    *sym_elf = exe;
    return section_of_type(exe, SHT_DYNSYM, hdr);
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

std::string printable(const std::string &s, const char *also) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c == 0x7f || (c && std::strchr(also, c)))
            out += strprintf("\\x%02x", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

bool has_control(const std::string &s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string limit_range(const std::string &option) {
    if (option == "--max-procs")
        return strprintf("from 1 to %u processes", kMaxProcs);
    if (option == "--max-threads")
        return strprintf("from 1 to %u threads", kMaxThreads);
    return strprintf("from 0 to %u probes", kMaxSkipped);
}

std::string check_limits(const Limits &l, size_t functions) {
    if (l.procs < 1 || l.procs > kMaxProcs)
        return strprintf("--max-procs wants %s, not %u", limit_range("--max-procs").c_str(),
                         l.procs);
    if (l.threads < 1 || l.threads > kMaxThreads)
        return strprintf("--max-threads wants %s, not %u", limit_range("--max-threads").c_str(),
                         l.threads);
    if (l.skipped > kMaxSkipped)
        return strprintf("--max-skipped wants %s, not %u", limit_range("--max-skipped").c_str(),
                         l.skipped);
    uint64_t slots = uint64_t{l.procs} * 2 * functions;
    if (slots > kMaxSlots)
        return strprintf("%u processes at a time with %zu functions take %llu probe slots, more "
                         "than the %u a module may have: lower --max-procs to %llu, or trace "
                         "fewer functions",
                         l.procs, functions, static_cast<unsigned long long>(slots), kMaxSlots,
                         static_cast<unsigned long long>(kMaxSlots / (2 * functions)));
    return "";
}

bool is_pattern(const std::string &spec) {
    return spec.find_first_of("*?[") != std::string::npos;
}

namespace {

// The image at `path` for the functions `functions` names: the program
// (none named: main), or a shared library the program loads (`library`).
ReadStatus read_image(const std::string &path, const std::vector<std::string> &functions,
                      bool library, bool default_main, Target *t, std::string *error,
                      std::vector<std::string> *warnings) {
    auto refuse = [error](std::string msg) {
        *error = std::move(msg);
        return ReadStatus::Refused;
    };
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
    // The module matches the path of each exec with this one byte for
    // byte, so it cannot be written out as the names are; and its
    // messages name it.
    if (has_control(t->path))
        return refuse(strprintf("%s has a control character in its path (%s), which the "
                                "module's messages would print as it is: rename it",
                                p, printable(t->path).c_str()));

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
        return refuse(strprintf("%s is not an executable: link it with -m32", p));
    if (library && (gelf_getclass(elf.elf) != ELFCLASS32 || ehdr.e_machine != EM_386 ||
                    ehdr.e_type != ET_DYN))
        return refuse(strprintf("%s is not a 32-bit x86 shared library", p));
    const bool interp = has_segment(elf.elf, PT_INTERP);
    const bool pie_flag = (dynamic_flags_1(elf.elf) & DF_1_PIE) != 0;
    if (ehdr.e_type == ET_DYN && !interp && !pie_flag && !library)
        return refuse(strprintf("%s is a shared library, not a program: orvik traces main of an "
                                "executable (%s)",
                                p, kBuildHint));
    if (gelf_getclass(elf.elf) != ELFCLASS32 || ehdr.e_machine != EM_386)
        return refuse(strprintf("%s is not a 32-bit x86 executable: %s", p, kBuildHint));
    if (ehdr.e_type == ET_DYN && !interp && !library)
        return refuse(
            strprintf("%s is position-independent (-static-pie): build it with -m32 -static", p));
    // Position-independent, run by its interpreter: the addresses below are
    // offsets from wherever each process maps it.
    t->pie = ehdr.e_type == ET_DYN;
    if (ehdr.e_type != ET_EXEC && !t->pie)
        return refuse(strprintf("%s is not an executable: link it with -m32", p));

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
        return refuse(strprintf("%s has no loadable segment: link it with -m32", p));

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
    // Without a symbol table (stripped), the one its separate debug file
    // kept, else the dynamic one: the functions it exports.
    Fd debug_fd;
    ElfHandle debug_elf;
    Elf *sym_elf = elf.elf;
    const bool stripped = !symtab;
    if (stripped)
        symtab = stripped_symbols(path, elf.elf, &debug_fd, &debug_elf, &sym_elf, &symtab_hdr);
    const bool exported_only = stripped && sym_elf == elf.elf;

    Elf_Data *data = symtab ? elf_getdata(symtab, nullptr) : nullptr;
    size_t count = data && symtab_hdr.sh_entsize ? symtab_hdr.sh_size / symtab_hdr.sh_entsize : 0;
    std::vector<SymtabEntry> all;
    for (size_t i = 0; i < count; i++) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym))
            continue;
        const char *name = elf_strptr(sym_elf, symtab_hdr.sh_link, sym.st_name);
        // The module names an address as the trace names functions: a C++
        // one qualified, not by its mangled symbol.
        if (is_wanted(sym, name))
            t->symbols.push_back({static_cast<uint32_t>(sym.st_value),
                                  static_cast<uint32_t>(sym.st_size), qualified_name(name)});
        SymtabEntry e;
        e.name = name ? name : "";
        e.shown = qualified_name(e.name);
        e.addr = static_cast<uint32_t>(sym.st_value);
        e.size = static_cast<uint32_t>(sym.st_size);
        e.type = GELF_ST_TYPE(sym.st_info);
        e.bind = GELF_ST_BIND(sym.st_info);
        e.defined = sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE;
        if (e.defined) {
            GElf_Shdr sh;
            Elf_Scn *scn = elf_getscn(sym_elf, sym.st_shndx);
            e.code = scn && gelf_getshdr(scn, &sh) && (sh.sh_flags & SHF_EXECINSTR);
        }
        all.push_back(std::move(e));
    }
    // Without main among its symbols, a stripped program's main is what
    // its entry point hands the C library's start routine.
    std::string no_main_why;
    if (exported_only && std::none_of(all.begin(), all.end(), [](const SymtabEntry &e) {
            return e.name == "main" && is_function(e);
        })) {
        uint32_t main_addr = find_main(elf.elf, static_cast<uint32_t>(ehdr.e_entry), &no_main_why);
        if (main_addr) {
            SymtabEntry e;
            e.name = e.shown = "main";
            e.addr = main_addr;
            e.type = STT_FUNC;
            e.bind = STB_GLOBAL;
            e.defined = e.code = e.handed = true;
            all.push_back(e);
            t->symbols.push_back({main_addr, 0, "main"});
        }
    }
    // Where the user can see what -f may name. Of a program without a
    // symbol table or a debug file, what was looked in: main from its entry
    // point, where that tells, and what it exports (a static one exports
    // nothing).
    std::string lister = strprintf("nm %s lists its functions", p);
    if (exported_only) {
        const bool handed =
            std::any_of(all.begin(), all.end(), [](const SymtabEntry &e) { return e.handed; });
        const bool exports = std::any_of(all.begin(), all.end(), [](const SymtabEntry &e) {
            return !e.handed && is_function(e);
        });
        lister =
            strprintf("it has no symbol table and no debug file of it was found: orvik "
                      "knows only %sthe functions it exports, %s",
                      handed ? "main, from its entry point, and " : "",
                      exports ? strprintf("which nm -D %s lists", p).c_str()
                              : strprintf("of which it has none, as nm -D %s shows", p).c_str());
    }
    std::sort(t->symbols.begin(), t->symbols.end(), [](const Symbol &a, const Symbol &b) {
        return a.addr != b.addr ? a.addr < b.addr : a.name < b.name;
    });
    uint64_t end = 0;
    for (const Symbol &s : t->symbols)
        end = std::max<uint64_t>(end, uint64_t{s.addr} + std::max<uint32_t>(s.size, 1));
    t->section_size = end > t->load_base ? static_cast<uint32_t>(end - t->load_base) : 0;

    // The functions to probe, in the order asked for; a function that two
    // of them pick is probed once. Each has its size, for its first bytes.
    std::vector<uint32_t> sizes;
    auto take = [&](const SymtabEntry &e) {
        for (const Function &f : t->functions)
            if (f.addr == e.addr)
                return false;
        Function f;
        f.name = e.shown;
        f.addr = e.addr;
        t->functions.push_back(f);
        sizes.push_back(e.size);
        return true;
    };
    const std::vector<std::string> asked =
        functions.empty() && default_main ? std::vector<std::string>{"main"} : functions;
    for (const std::string &spec : asked) {
        if (spec == "main" && !library) {
            // The program's main: a global one before a file-local one
            // elsewhere, and a function before an untyped label.
            const SymtabEntry *best = nullptr;
            int best_rank = -1;
            for (const SymtabEntry &e : all) {
                if (e.name != "main" || !is_function(e))
                    continue;
                int rank = (e.bind != STB_LOCAL ? 2 : 0) + (e.type == STT_FUNC ? 1 : 0);
                if (rank > best_rank) {
                    best_rank = rank;
                    best = &e;
                }
            }
            if (!best && exported_only)
                return refuse(strprintf("%s has no symbol table, and orvik cannot find its main "
                                        "without one: %s; -f still traces the functions it "
                                        "exports (nm -D %s lists them)",
                                        p, no_main_why.c_str(), p));
            if (!best)
                return refuse(strprintf("%s has no function main: orvik traces main, so the "
                                        "program must define it",
                                        p));
            take(*best);
            continue;
        }
        if (is_pattern(spec)) {
            // Only what the compiler said is a function with code of its
            // own: a function symbol with a size, or without one (start-up
            // code, assembly without .size) where the debug information
            // has a function beginning there. Labels, thunks and cold
            // parts are traced only by name, if at all.
            std::vector<const SymtabEntry *> matched, unsized;
            std::vector<std::string> passed; // what nm shows that it matches, but is no function
            std::string cold;
            for (const SymtabEntry &e : all) {
                if (!is_function(e) || is_cold_part(e.name, &cold) ||
                    (fnmatch(spec.c_str(), e.name.c_str(), 0) != 0 &&
                     fnmatch(spec.c_str(), e.shown.c_str(), 0) != 0))
                    continue;
                if (e.type != STT_FUNC || e.name.rfind(".L", 0) == 0 || is_pc_thunk(e.name))
                    passed.push_back(e.shown);
                else
                    (e.size > 0 || e.handed ? matched : unsized).push_back(&e);
            }
            if (!unsized.empty()) {
                std::vector<uint32_t> addrs;
                for (const SymtabEntry *e : unsized)
                    addrs.push_back(e->addr);
                std::vector<bool> begins = subprograms_begin_at({path, t->build_id}, addrs);
                for (size_t i = 0; i < unsized.size(); i++)
                    (begins[i] ? matched.push_back(unsized[i]) : passed.push_back(unsized[i]->shown));
            }
            if (matched.empty() && !passed.empty()) {
                std::sort(passed.begin(), passed.end());
                if (passed.size() > 6) {
                    size_t more = passed.size() - 5;
                    passed.resize(5);
                    passed.push_back(strprintf("%zu more", more));
                }
                return refuse(strprintf("no function of %s matches '%s': it matches only %s, "
                                        "which a pattern passes over (labels, the compilers' "
                                        "pc thunks, functions with neither a size nor debug "
                                        "information; a function among them is traced by its "
                                        "name)",
                                        p, spec.c_str(), listed(passed).c_str()));
            }
            if (matched.empty())
                return refuse(strprintf("no function of %s matches '%s' (%s)", p, spec.c_str(),
                                        lister.c_str()));
            std::sort(matched.begin(), matched.end(), [](auto *a, auto *b) {
                return a->addr != b->addr ? a->addr < b->addr : a->name < b->name;
            });
            for (const SymtabEntry *e : matched)
                take(*e);
            continue;
        }
        // A name: every function of that name (a file-local one may have
        // namesakes in other files), as the symbol table or the trace
        // names it, so that a C++ name picks each of its overloads.
        std::vector<const SymtabEntry *> named;
        const SymtabEntry *other = nullptr, *label = nullptr, *label_of = nullptr;
        bool imported = false;
        for (const SymtabEntry &e : all) {
            const bool same = e.name == spec || e.shown == spec;
            const SymtabEntry *in = is_function(e) && same ? label_inside(e, all) : nullptr;
            if (is_function(e) && same && (in || is_local_label(e.type, e.name))) {
                label = &e;
                label_of = in;
            } else if (is_function(e) && same)
                named.push_back(&e);
            else if (same && e.defined)
                other = &e;
            else if (!e.defined && (unversioned(e.name) == spec ||
                                    qualified_name(unversioned(e.name)) == spec))
                imported = true;
        }
        std::string whole;
        if (!named.empty() && is_cold_part(spec, &whole))
            return refuse(strprintf("%s is not a function of its own in %s: it is the part of "
                                    "%s that the compiler moved out of line, entered from "
                                    "there (trace %s)",
                                    spec.c_str(), p, whole.c_str(), whole.c_str()));
        if (named.empty() && imported)
            return refuse(strprintf("%s is not a function of %s: it is imported from a shared "
                                    "library, and orvik probes the functions the executable "
                                    "defines",
                                    spec.c_str(), p));
        if (named.empty() && label && label_of)
            return refuse(strprintf("%s is not a function of %s: it is a label inside %s "
                                    "(trace %s)",
                                    spec.c_str(), p, label_of->shown.c_str(),
                                    label_of->shown.c_str()));
        if (named.empty() && label)
            return refuse(strprintf("%s is not a function of %s: it is a local label the "
                                    "assembler kept, not a function",
                                    spec.c_str(), p));
        if (named.empty() && other)
            return refuse(strprintf("%s is not a function of %s: it is %s", spec.c_str(), p,
                                    other->type == STT_GNU_IFUNC
                                        ? "an indirect function (the address is its resolver's)"
                                    : other->type == STT_OBJECT || !other->code
                                        ? "a data symbol"
                                        : "not a function symbol"));
        if (named.empty())
            return refuse(strprintf("%s has no function %s (%s)", p, spec.c_str(), lister.c_str()));
        std::sort(named.begin(), named.end(), [](auto *a, auto *b) { return a->addr < b->addr; });
        for (const SymtabEntry *e : named)
            if (!take(*e))
                for (const Function &f : t->functions)
                    if (f.addr == e->addr && f.name != e->shown)
                        warnings->push_back(strprintf("%s in %s is at the address of %s, "
                                                      "which is probed already",
                                                      spec.c_str(), p, f.name.c_str()));
    }

    // Each function's first bytes, up to its end (or the next symbol's
    // address).
    for (size_t i = 0; i < t->functions.size(); i++) {
        Function &f = t->functions[i];
        uint32_t limit = sizes[i];
        if (limit == 0) {
            auto next = std::upper_bound(t->symbols.begin(), t->symbols.end(), f.addr,
                                         [](uint32_t a, const Symbol &s) { return a < s.addr; });
            limit = next == t->symbols.end() ? kTextBytes : next->addr - f.addr;
        }
        f.text = image_bytes(elf.elf, f.addr, std::min<uint32_t>(limit, kTextBytes));
    }

    std::vector<std::string> names;
    for (const Function &f : t->functions)
        names.push_back(f.name);
    if (t->build_id.empty())
        warnings->push_back(strprintf("%s has no build id: a module built for it tells another "
                                      "build of it only by the bytes of %s (link it with "
                                      "-Wl,--build-id)",
                                      p, listed(names).c_str()));

    DebugFacts facts;
    facts.path = path;
    facts.build_id = t->build_id;
    std::vector<SourceQuery> queries;
    for (const Function &f : t->functions)
        queries.push_back({f.name, f.addr});
    std::vector<SourceAnswer> answers = find_sources(facts, queries);
    // One warning for the functions that share a reason.
    std::vector<std::pair<std::vector<std::string>, const SourceAnswer *>> unknown;
    for (size_t i = 0; i < answers.size(); i++) {
        const SourceAnswer &a = answers[i];
        Function &f = t->functions[i];
        if (a.found) {
            f.source = a.file;
            f.line = a.line;
            if (!a.why.empty())
                warnings->push_back(strprintf("%s in %s: %s (%s)", f.name.c_str(), p, a.why.c_str(),
                                              a.fix.c_str()));
            continue;
        }
        auto same = std::find_if(unknown.begin(), unknown.end(), [&](const auto &u) {
            const SourceAnswer &b = *u.second;
            return a.undescribed ? b.undescribed && b.dwarf_file == a.dwarf_file
                                 : !b.undescribed && b.why == a.why && b.fix == a.fix;
        });
        if (same == unknown.end())
            unknown.push_back({{f.name}, &a});
        else
            same->first.push_back(f.name);
    }
    // A library's lines say "??" without a word: few are built with -g.
    if (library)
        unknown.clear();
    for (const auto &[names, a] : unknown) {
        std::string list = listed(names);
        const bool one = names.size() == 1;
        std::string why = a->why, fix = a->fix;
        if (a->undescribed && !one) {
            why = "the debug information in " + a->dwarf_file + " does not describe them";
            fix = "build the files that define them with -g";
        }
        warnings->push_back(strprintf("no debug information for %s in %s: %s; %s \"??\" and "
                                      "%s 0 (%s)",
                                      list.c_str(), p, why.c_str(),
                                      one ? "its source is" : "their sources are",
                                      one ? "its line" : "their lines", fix.c_str()));
    }
    return ReadStatus::Ok;
}

} // namespace

ReadStatus read_target(const std::string &path, const std::vector<std::string> &functions,
                       Target *t, std::string *error, std::vector<std::string> *warnings) {
    warnings->clear();
    // The program's own functions, then each library's, libraries in the
    // order first named.
    std::vector<std::string> own;
    std::vector<std::pair<std::string, std::vector<std::string>>> libs; // path, names
    for (const std::string &spec : functions) {
        std::string name, lib;
        if (!split_library(spec, &name, &lib)) {
            own.push_back(spec);
            continue;
        }
        if (name.empty()) {
            *error = "-f " + spec + ": no function before '@' (NAME@LIB, 'pattern*@LIB')";
            return ReadStatus::Refused;
        }
        std::string why;
        std::string found = find_library(path, lib, &why);
        if (found.empty()) {
            *error = why;
            return ReadStatus::Refused;
        }
        auto it = std::find_if(libs.begin(), libs.end(),
                               [&](const auto &l) { return l.first == found; });
        if (it == libs.end())
            it = libs.insert(libs.end(), {found, {}});
        it->second.push_back(name);
    }
    if (libs.size() > kMaxLibraries) {
        *error = strprintf("%zu libraries named: a module probes at most %u", libs.size(),
                           kMaxLibraries);
        return ReadStatus::Refused;
    }
    const bool main_default = libs.empty() || !own.empty();
    ReadStatus rs = read_image(path, own, false, main_default, t, error, warnings);
    if (rs != ReadStatus::Ok)
        return rs;
    for (const auto &[lib_path, names] : libs) {
        Target lt;
        std::vector<std::string> lib_warnings;
        rs = read_image(lib_path, names, true, false, &lt, error, &lib_warnings);
        if (rs != ReadStatus::Ok)
            return rs;
        warnings->insert(warnings->end(), lib_warnings.begin(), lib_warnings.end());
        if (t->path == lt.path) {
            *error = lib_path + " is the program itself: name its functions without '@'";
            return ReadStatus::Refused;
        }
        const int index = int(t->libraries.size());
        for (Function f : lt.functions) {
            f.library = index;
            t->functions.push_back(std::move(f));
        }
        lt.functions.clear();
        t->libraries.push_back(std::move(lt));
    }
    return ReadStatus::Ok;
}

std::string render_target(const Target &t) {
    const std::string name = last_component(t.path);
    const size_t n = t.functions.size();
    std::string o;
    if (n == 1)
        o += strprintf(
            "// The target: %s as linked at 0x%08x, with %s at\n"
            "// 0x%08x on line %d of %s and its %zu symbols.\n",
            comment_text(name).c_str(), t.load_base, comment_text(t.functions[0].name).c_str(),
            t.functions[0].addr, t.functions[0].line,
            comment_text(last_component(t.functions[0].source)).c_str(), t.symbols.size());
    else
        o += strprintf("// The target: %s as linked at 0x%08x, with %zu functions\n"
                       "// probed and its %zu symbols.\n",
                       comment_text(name).c_str(), t.load_base, n, t.symbols.size());
    o += "// Written by orvik-gen from the executable; do not edit.\n";
    if (t.limits.threads != Limits{}.threads || t.limits.skipped != Limits{}.skipped)
        o += "#include \"generated/limits.h\"\n";
    o += "#include \"generated/target.h\"\n"
         "#include \"generated/uprobes.h\"\n"
         "#include \"runtime/sym.h\"\n\n";
    o += "#define TARGET_PATH " + c_string(t.path) + "\n\n";
    o += "namespace orvik {\n\n";
    o += "const char vnt_target_path[] = TARGET_PATH;\n\n";
    if (t.pie)
        o += strprintf("// Position-independent: each process has the image where its loader put\n"
                       "// it, and the addresses below are as linked, from 0x%08x.\n"
                       "extern const bool vnt_target_pie = true;\n"
                       "extern const unsigned long vnt_target_link_base = 0x%08x;\n\n",
                       t.load_base, t.load_base);

    // What the trace prints of the path, the names and the sources: the
    // probe point quotes them, and a name ends at its '@'.
    const std::string pp_path = printable(t.path, "\"");
    const std::string path_literal = pp_path == t.path ? "TARGET_PATH" : c_string(pp_path);
    auto image_literal = [&](const Function &f) {
        if (f.library < 0)
            return path_literal;
        return c_string(printable(t.libraries[size_t(f.library)].path, "\""));
    };
    auto shown_name = [](const Function &f) { return c_string(printable(f.name, "\"@")); };
    auto shown_source = [](const Function &f) { return c_string(printable(f.source, "\"")); };

    o += "// The probed functions: where each is declared, where it is linked.\n";
    o += "const vnt_function vnt_target_functions[] = {\n";
    for (const Function &f : t.functions)
        o += "    {" + shown_name(f) + ", " + shown_source(f) +
             strprintf(", %d, 0x%08x},\n", f.line, f.addr);
    o += "};\n";
    o += strprintf("const unsigned vnt_target_num_functions = %zu;\n\n", n);

    o += "// An entry and a return probe on each function, then the end probe.\n";
    o += "const vant_probe vant_probes[] = {\n";
    for (const Function &f : t.functions) {
        std::string pp = "ORVIK_PP(" + image_literal(f) + ", " + shown_name(f) + ", " +
                         shown_source(f) + strprintf(", %d)", f.line);
        o += "    {probe_1999, " + pp + " \".call\"},\n";
        o += "    {probe_2000, " + pp + " \".return\"},\n";
    }
    o += "    {probe_2001, \"end\"},\n};\n";
    o += strprintf("const unsigned VANT_NUM_PROBES = %zu;\n", 2 * n + 1);
    o += "const vant_be_probe vant_be_probes[1] = {\n";
    o += strprintf("    {&vant_probes[%zu], VANT_SESSION_STOPPING, VANT_BE_END},\n};\n\n", 2 * n);

    o += "// The probe sites, two for each function: its entry, then its return.\n";
    o += "const vant_uprobe_spec vant_uprobe_specs[] = {\n";
    for (size_t i = 0; i < n; i++) {
        const int tfi = t.functions[i].library + 1;
        o += strprintf("    {%d, 0, 0x%08x, 0, &vant_probes[%zu]},\n", tfi, t.functions[i].addr,
                       2 * i);
        o += strprintf("    {%d, 1, 0x%08x, 0, &vant_probes[%zu]},\n", tfi, t.functions[i].addr,
                       2 * i + 1);
    }
    o += "};\n";
    o += strprintf("const int VANT_NUM_UPROBE_SPECS = %zu;\n\n", 2 * n);
    const Limits defaults;
    if (t.limits.procs == defaults.procs) {
        o += "// One slot per site for each of VANT_MAXUPROBE_PROCESSES processes.\n";
        o += strprintf("vant_uprobe vant_uprobes[VANT_MAXUPROBE_PROCESSES * %zu];\n", 2 * n);
        o += strprintf("const int VANT_MAXUPROBES = VANT_MAXUPROBE_PROCESSES * %zu;\n\n", 2 * n);
    } else {
        o += strprintf("// One slot per site for each of %u processes (built with --max-procs).\n",
                       t.limits.procs);
        o += strprintf("vant_uprobe vant_uprobes[%u * %zu];\n", t.limits.procs, 2 * n);
        o += strprintf("const int VANT_MAXUPROBES = %u * %zu;\n\n", t.limits.procs, 2 * n);
    }
    if (t.limits.threads != defaults.threads || t.limits.skipped != defaults.skipped) {
        o += "// The limits it was built with (--max-threads, --max-skipped), in place of\n"
             "// the module's defaults.\n";
        if (t.limits.threads != defaults.threads)
            o += strprintf("const int vnt_max_map_entries = %u;\n", t.limits.threads);
        if (t.limits.skipped != defaults.skipped)
            o += strprintf("const int vnt_max_skipped = %u;\n", t.limits.skipped);
        o += "\n";
    }

    bool known = std::any_of(t.functions.begin(), t.functions.end(),
                             [](const Function &f) { return !f.text.empty(); });
    if (!known) {
        o += "// The first bytes of each function are not known: nothing is compared.\n";
    } else {
        o += "// The first bytes of each function as the executable held them: a process\n"
             "// whose image holds others there runs another build, and gets no probe.\n";
    }
    o += "vnt_text_bytes vnt_target_text[] = {\n";
    for (const Function &f : t.functions) {
        o += strprintf("    {0x%08x, %zu, {", f.addr, f.text.size());
        for (size_t i = 0; i < f.text.size(); i++)
            o += strprintf(i ? ", 0x%02x" : "0x%02x", f.text[i]);
        o += "}";
        // A library's, at its own relocation.
        if (f.library >= 0)
            o += ", " + c_string(t.libraries[size_t(f.library)].path);
        o += "},\n";
    }
    o += "};\n";
    o += strprintf("const unsigned vnt_target_num_text = %zu;\n\n", n);

    o += "static _vnt_symbol _vnt_module_0_symbols_0[] = {\n";
    for (const Symbol &s : t.symbols)
        o += strprintf("    {0x%08x, ", s.addr) + c_string(printable(s.name)) + "},\n";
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
    std::string modules = "&_vnt_module_0";
    if (!t.libraries.empty()) {
        o += "// The probed libraries: each process of the program gets their probes where\n"
             "// it maps them.\n";
        o += "extern const vnt_library vnt_target_libraries[] = {\n";
        for (const Target &l : t.libraries)
            o += "    {" + c_string(l.path) + strprintf(", 0x%08x},\n", l.load_base);
        o += "};\n";
        o += strprintf("extern const unsigned vnt_target_num_libraries = %zu;\n\n",
                       t.libraries.size());
    }
    for (size_t li = 0; li < t.libraries.size(); li++) {
        const Target &l = t.libraries[li];
        const size_t m = li + 1;
        // Its probed functions, as offsets from where it is mapped.
        std::vector<Symbol> syms;
        for (const Function &f : t.functions)
            if (f.library == int(li))
                syms.push_back({f.addr, 0, f.name});
        std::sort(syms.begin(), syms.end(), [](const Symbol &a, const Symbol &b) {
            return a.addr != b.addr ? a.addr < b.addr : a.name < b.name;
        });
        o += strprintf("static _vnt_symbol _vnt_module_%zu_symbols_0[] = {\n", m);
        for (const Symbol &sy : syms)
            o += strprintf("    {0x%08x, ", sy.addr) + c_string(printable(sy.name)) + "},\n";
        o += "};\n\n";
        o += strprintf("static _vnt_section _vnt_module_%zu_sections[] = {\n", m);
        o += strprintf("    {\".dynamic\", 0, 0x%x, _vnt_module_%zu_symbols_0, %zu, nullptr, 0, "
                       "0},\n",
                       l.section_size, m, syms.size());
        o += "};\n\n";
        const bool lib_id = !l.build_id.empty();
        if (lib_id) {
            o += "// The GNU build id of " + comment_text(last_component(l.path)) + ".\n";
            o += strprintf("static unsigned char _vnt_module_%zu_build_id[%zu] = {\n", m,
                           l.build_id.size());
            for (size_t i = 0; i < l.build_id.size(); i++) {
                o += i % 10 == 0 ? "    " : " ";
                o += strprintf("0x%02x,", l.build_id[i]);
                if (i % 10 == 9 || i + 1 == l.build_id.size())
                    o += "\n";
            }
            o += "};\n\n";
        }
        o += strprintf("static _vnt_module _vnt_module_%zu = {\n", m);
        o += "    " + c_string(last_component(l.path)) + ", " + c_string(l.path) +
             strprintf(", _vnt_module_%zu_sections, 1, nullptr, nullptr, nullptr, 0, 0, 0,\n", m);
        o += strprintf("    %s, 0, %s, %s, 0, %zu,\n", hex8(l.eh_frame_addr).c_str(),
                       lib_id ? strprintf("_vnt_module_%zu_build_id", m).c_str() : "nullptr",
                       lib_id ? hex8(l.build_id_offset).c_str() : "0", l.build_id.size());
        o += "};\n\n";
        modules += strprintf(", &_vnt_module_%zu", m);
    }
    o += "_vnt_module *_vnt_modules[] = {" + modules + "};\n" +
         strprintf("unsigned _vnt_num_modules = %zu;\n\n", 1 + t.libraries.size()) +
         "} // namespace orvik\n";
    return o;
}

} // namespace orvik_gen
