// What the loader checks before it maps a module: that the file is a
// whole shared object for this machine and carries a module's identity.
// Nothing in the file runs, and nothing is read past its end, until it
// has passed.
#include "kernel/module.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kernel {

namespace {

#if defined(__x86_64__)
constexpr unsigned NATIVE_MACHINE = EM_X86_64;
constexpr const char *NATIVE_NAME = "x86-64";
// pointer_at resolves only these two relocation types, and any other on a pointer it wants makes
// it fail. A further host needs its own branch with all four constants, or the build stops at the
// #error.
constexpr uint32_t RELOC_RELATIVE = R_X86_64_RELATIVE, RELOC_ABS = R_X86_64_64;
#elif defined(__aarch64__)
constexpr unsigned NATIVE_MACHINE = EM_AARCH64;
constexpr const char *NATIVE_NAME = "AArch64";
constexpr uint32_t RELOC_RELATIVE = R_AARCH64_RELATIVE, RELOC_ABS = R_AARCH64_ABS64;
#else
#error "the module loader knows the ELF machine of x86-64 and AArch64 hosts only"
#endif
constexpr unsigned char NATIVE_CLASS = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char NATIVE_DATA =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Shdr = ElfW(Shdr);
using Sym = ElfW(Sym);
using Rela = ElfW(Rela);

// The file's bytes, read once: every later look is a bounds-checked copy
// out of them.
class Image {
  public:
    std::vector<unsigned char> bytes;

    // [off, off + n) lies inside the file (no overflow).
    bool has(uint64_t off, uint64_t n) const {
        // The order of the two tests keeps the subtraction from wrapping: it is reached only when
        // off is within the file. With 100 bytes, off 90 and n 20 give 20 <= 10, which is false;
        // off 100 with n 0 passes.
        return off <= bytes.size() && n <= bytes.size() - off;
    }
    // Copies instead of casting a pointer, since an offset taken from the file need not be aligned
    // for T. On false *out is left untouched, so an uninitialised target must not be read then.
    template <typename T> bool get(uint64_t off, T *out) const {
        if (!has(off, sizeof(T)))
            return false;
        std::memcpy(out, bytes.data() + off, sizeof(T));
        return true;
    }
};

std::string num(uint64_t v) {
    return std::to_string(v);
}

const char *elf_type_name(unsigned type) {
    switch (type) {
    case ET_REL:
        return "an object file";
    case ET_EXEC:
        return "an executable";
    case ET_CORE:
        return "a core file";
    default:
        return "not a shared object";
    }
}

// The file offset of `len` bytes at virtual address `vaddr`, when they lie
// in the file part of one loadable segment.
bool file_offset(const std::vector<Phdr> &loads, uint64_t vaddr, uint64_t len, uint64_t *off) {
    // Only p_filesz counts, not p_memsz, so an address in the zero-filled tail of a segment has no
    // offset. With p_vaddr 0x1000, p_offset 0x800 and p_filesz 0x200, 8 bytes at 0x11f8 give
    // offset 0x9f8, while at 0x11f9 they would pass the end and fail. The length is tested first
    // so that p_filesz - len cannot wrap.
    for (const Phdr &ph : loads)
        if (vaddr >= ph.p_vaddr && len <= ph.p_filesz && vaddr - ph.p_vaddr <= ph.p_filesz - len) {
            *off = ph.p_offset + (vaddr - ph.p_vaddr);
            return true;
        }
    return false;
}

// A NUL-terminated string of 1 to max-1 printable characters at vaddr.
bool string_at(const Image &img, const std::vector<Phdr> &loads, uint64_t vaddr, size_t max,
               std::string *out) {
    out->clear();
    // Each byte's address is translated anew, so the string is never followed out of the file part
    // of a segment. The NUL has to come within max bytes: with max 56 the longest string accepted
    // has 55 characters. On failure *out may keep the characters read so far.
    for (size_t i = 0; i < max; ++i) {
        uint64_t off;
        if (!file_offset(loads, vaddr + i, 1, &off))
            return false;
        unsigned char c = img.bytes[off];
        if (c == 0)
            return !out->empty();
        if (c < 0x20 || c > 0x7e)
            return false;
        out->push_back(char(c));
    }
    return false;
}

// Both pointers are set together or stay null. They point into the section vector of
// check_module_file, which must not be resized while they are in use.
struct DynSyms {
    const Shdr *symtab = nullptr;
    const Shdr *strtab = nullptr;
};

// The defined dynamic symbol `name`, or false.
bool find_symbol(const Image &img, const DynSyms &d, const char *name, Sym *out) {
    size_t want = std::strlen(name);
    for (uint64_t at = d.symtab->sh_offset;
         at + sizeof(Sym) <= d.symtab->sh_offset + d.symtab->sh_size; at += sizeof(Sym)) {
        Sym s;
        if (!img.get(at, &s))
            return false;
        // An undefined entry is an import, which does not count as a definition. The length test
        // keeps the name and its NUL inside the string table: in a table of 20 bytes, init_module
        // (11 characters) at st_name 8 gives 11 > 11, false, and its NUL is the last byte, 19.
        // st_name is checked first, so the subtraction cannot wrap.
        if (s.st_shndx == SHN_UNDEF || s.st_name >= d.strtab->sh_size ||
            want > d.strtab->sh_size - s.st_name - 1)
            continue;
        const unsigned char *n = img.bytes.data() + d.strtab->sh_offset + s.st_name;
        // The NUL test makes this a match of the whole name, not of a prefix.
        if (std::memcmp(n, name, want) == 0 && n[want] == 0) {
            *out = s;
            return true;
        }
    }
    return false;
}

// The value the dynamic linker will store at vaddr, a pointer: from a
// relocation that names it, else the bytes the file holds there.
bool pointer_at(const Image &img, const std::vector<Shdr> &sections, const std::vector<Phdr> &loads,
                uint64_t vaddr, uint64_t *value) {
    // Results are link-time addresses, without the load base, which is the form file_offset and
    // string_at expect. The first relocation found for vaddr decides, even when it cannot be
    // resolved.
    for (const Shdr &sh : sections) {
        if (sh.sh_type != SHT_RELA || sh.sh_entsize != sizeof(Rela))
            continue;
        for (uint64_t at = sh.sh_offset; at + sizeof(Rela) <= sh.sh_offset + sh.sh_size;
             at += sizeof(Rela)) {
            Rela r;
            if (!img.get(at, &r) || r.r_offset != vaddr)
                continue;
            uint32_t type = uint32_t(ELF64_R_TYPE(r.r_info));
            if (type == RELOC_RELATIVE) {
                *value = uint64_t(r.r_addend);
                return true;
            }
            // The value is the symbol's address plus the addend: a symbol at 0x4000 with addend
            // 0x10 gives 0x4010. An undefined symbol would be bound to another object at load
            // time, so its value cannot be told from this file.
            if (type == RELOC_ABS && sh.sh_link < sections.size()) {
                const Shdr &syms = sections[sh.sh_link];
                Sym s;
                uint64_t idx = ELF64_R_SYM(r.r_info);
                if (syms.sh_type != SHT_DYNSYM ||
                    !img.get(syms.sh_offset + idx * sizeof(Sym), &s) || s.st_shndx == SHN_UNDEF)
                    return false;
                *value = s.st_value + uint64_t(r.r_addend);
                return true;
            }
            return false;
        }
    }
    uint64_t off;
    return file_offset(loads, vaddr, sizeof(uint64_t), &off) && img.get(off, value);
}

// The one source of the -ENOEXEC results here, so that code comes with a text in *why when the
// caller passed one. load_module prints the text for -ENOEXEC and strerror for other codes.
int refuse(std::string *why, std::string text) {
    if (why)
        *why = std::move(text);
    return -ENOEXEC;
}

} // namespace

// Returns 0 or a negative errno, and leaves fd open for the caller on every path. The steps build
// on each other: header, then segments, then sections, then symbols, each using ranges the earlier
// ones have bounded. *id is written only once the file has passed.
int check_module_file(int fd, std::string *why, module_identity *id) {
    struct stat st;
    if (::fstat(fd, &st) < 0)
        return -errno;
    if (!S_ISREG(st.st_mode))
        return refuse(why, S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file");
    Image img;
    img.bytes.resize(size_t(st.st_size));
    // pread may return fewer bytes than asked, so the loop goes on from got; it also leaves the
    // descriptor's own position alone. An end of file before the size fstat gave means the file
    // shrank. An empty file skips the loop and is refused below as not ELF.
    for (size_t got = 0; got < img.bytes.size();) {
        ssize_t n = ::pread(fd, img.bytes.data() + got, img.bytes.size() - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            return refuse(why, "became shorter while it was read");
        got += size_t(n);
    }

    Ehdr eh;
    // A file too short for the header is called truncated only if it starts with the ELF magic; 20
    // bytes of plain text are simply not ELF.
    if (!img.get(0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return refuse(why,
                      img.has(0, SELFMAG) && std::memcmp(img.bytes.data(), ELFMAG, SELFMAG) == 0
                          ? "is truncated: its ELF header ends past the end of the file"
                          : "is not an ELF file");
    // Class and byte order come before any wider field is used, because Ehdr has the host's layout
    // and e_machine, e_type and the offsets are read in the host's byte order.
    if (eh.e_ident[EI_CLASS] != NATIVE_CLASS)
        return refuse(why, std::string("is a ") +
                               (eh.e_ident[EI_CLASS] == ELFCLASS32 ? "32" : "64") +
                               "-bit ELF file; modules of this machine are " +
                               (NATIVE_CLASS == ELFCLASS64 ? "64" : "32") + "-bit " + NATIVE_NAME +
                               " shared objects");
    if (eh.e_ident[EI_DATA] != NATIVE_DATA)
        return refuse(why, "has the byte order of another machine");
    if (eh.e_machine != NATIVE_MACHINE)
        return refuse(why, "is built for another machine (ELF machine " + num(eh.e_machine) +
                               "); this one loads " + NATIVE_NAME + " modules");
    // Position-independent executables are ET_DYN too and pass here; the symbol checks below have
    // to tell them from modules.
    if (eh.e_type != ET_DYN)
        return refuse(why, std::string("is ") + elf_type_name(eh.e_type) +
                               ", not a shared object: a module is linked with -shared");

    // Every byte the dynamic linker maps or reads must be in the file: a
    // segment that runs past its end would fault (SIGBUS) when touched.
    if (eh.e_phentsize != sizeof(Phdr) || !img.has(eh.e_phoff, uint64_t(eh.e_phnum) * sizeof(Phdr)))
        return refuse(why, "is truncated: its program headers end past the end of the file (" +
                               num(img.bytes.size()) + " bytes)");
    std::vector<Phdr> loads;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Phdr ph;
        // The result can be ignored: the whole table was found to lie inside the file just above.
        // The same holds for the section headers below.
        img.get(eh.e_phoff + uint64_t(i) * sizeof(Phdr), &ph);
        // The range is checked for every segment type, but only PT_LOAD ones are kept, since they
        // alone give addresses a place in the file. A segment without file bytes has no range to
        // check.
        if (ph.p_filesz && !img.has(ph.p_offset, ph.p_filesz))
            return refuse(why, "is truncated: segment " + num(i) + " (" + num(ph.p_filesz) +
                                   " bytes at offset " + num(ph.p_offset) +
                                   ") ends past the end of the file (" + num(img.bytes.size()) +
                                   " bytes)");
        if (ph.p_type == PT_LOAD)
            loads.push_back(ph);
    }
    if (loads.empty())
        return refuse(why, "has nothing to load");
    // The symbols and relocations are found through the section headers, so a file stripped of
    // them is refused.
    if (eh.e_shnum == 0 || eh.e_shentsize != sizeof(Shdr) ||
        !img.has(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Shdr)))
        return refuse(why,
                      eh.e_shnum == 0
                          ? "has no section headers, so its identity cannot be read"
                          : "is truncated: its section headers end past the end of the file (" +
                                num(img.bytes.size()) + " bytes)");
    std::vector<Shdr> sections(eh.e_shnum);
    DynSyms dyn;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Shdr &sh = sections[i];
        img.get(eh.e_shoff + uint64_t(i) * sizeof(Shdr), &sh);
        // SHT_NOBITS sections such as .bss have a size but occupy no bytes in the file, so their
        // range means nothing here.
        if (sh.sh_type != SHT_NOBITS && sh.sh_size && !img.has(sh.sh_offset, sh.sh_size))
            return refuse(why, "is truncated: section " + num(i) + " (" + num(sh.sh_size) +
                                   " bytes at offset " + num(sh.sh_offset) +
                                   ") ends past the end of the file (" + num(img.bytes.size()) +
                                   " bytes)");
    }
    for (const Shdr &sh : sections)
        if (sh.sh_type == SHT_DYNSYM && sh.sh_link < sections.size() &&
            sections[sh.sh_link].sh_type == SHT_STRTAB && sections[sh.sh_link].sh_size > 0) {
            dyn.symtab = &sh;
            dyn.strtab = &sections[sh.sh_link];
        }

    // The identity the loader reads once it is mapped: __this_module with
    // a name, and the two entry points.
    Sym this_module{}, init{}, cleanup{};
    bool has_this = dyn.symtab && find_symbol(img, dyn, "__this_module", &this_module);
    bool has_init = dyn.symtab && find_symbol(img, dyn, "init_module", &init);
    bool has_cleanup = dyn.symtab && find_symbol(img, dyn, "cleanup_module", &cleanup);
    if (!has_this || !has_init || !has_cleanup) {
        std::string missing;
        // Names each absent symbol: with only __this_module defined, the text ends in
        // "init_module, cleanup_module".
        for (auto [ok, name] : {std::pair{has_this, "__this_module"},
                                {has_init, "init_module"},
                                {has_cleanup, "cleanup_module"}})
            if (!ok)
                missing += (missing.empty() ? "" : ", ") + std::string(name);
        return refuse(why, "is not a module: it does not define " + missing);
    }
    // The object must be at least as large as struct module, so that the name and release fields
    // read below lie within it.
    if (ELF64_ST_TYPE(this_module.st_info) != STT_OBJECT || this_module.st_size < sizeof(module) ||
        ELF64_ST_TYPE(init.st_info) != STT_FUNC || ELF64_ST_TYPE(cleanup.st_info) != STT_FUNC)
        return refuse(why, "is not a module: its __this_module, init_module or cleanup_module is "
                           "not what a module defines");
    uint64_t name_ptr = 0;
    std::string name;
    if (!pointer_at(img, sections, loads, this_module.st_value + offsetof(module, name),
                    &name_ptr) ||
        !string_at(img, loads, name_ptr, 56, &name))
        return refuse(why, "is not a module: its identity (__this_module) has no name");
    if (id) {
        // The release is compared by the loader before the file is mapped:
        // a module of another release must not run its constructors either.
        uint64_t release_ptr = 0;
        id->name = name;
        id->release.clear();
        // An unreadable release is not an error here: it is left empty, 0 is still returned, and
        // load_module's comparison with the running release decides. The second clear drops what
        // string_at may have stored before it failed.
        if (pointer_at(img, sections, loads, this_module.st_value + offsetof(module, release),
                       &release_ptr) &&
            release_ptr && !string_at(img, loads, release_ptr, 65, &id->release))
            id->release.clear();
    }
    return 0;
}

} // namespace kernel
