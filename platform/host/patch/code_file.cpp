// An ELF file's functions and code: FUNC symbols, frame description
// entries with their exception landing pads, and the index of where
// control may arrive in its code (index.cpp), built from its sections.
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "host/patch/decode.h"
#include "host/patch/patch.h"
#include "host/program/names.h"
#include "host/program/start.h"

namespace host::patch {

namespace {

using detail::le32;

struct Segment {
    uint32_t vaddr = 0;
    uint32_t filesz = 0;
    uint64_t offset = 0;
};

// A loaded section's bytes.
struct Section {
    uint32_t addr = 0;
    uint32_t size = 0;
    uint64_t offset = 0;
    bool exec = false;
};

struct Symbol {
    uint32_t start = 0;
    uint32_t end = 0;
    std::string name;
};

// The range of a frame description entry.
struct Frame {
    uint32_t start = 0;
    uint32_t end = 0;
};

// fde_encoding also returns this for an augmentation it cannot follow, and read_encoded refuses
// it, so the entries of such a CIE are left out rather than read wrongly.
constexpr uint8_t PE_OMIT = 0xff; // DW_EH_PE_omit: no value, or one not understood

// Reads a value in the pointer encoding `enc` of .eh_frame (DW_EH_PE_*),
// found at address `field`: absolute or pc-relative, of any size.
bool read_encoded(const uint8_t *&p, const uint8_t *end, uint8_t enc, uint64_t field,
                  uint64_t *out) {
    // Bit 0x80 marks an indirect value: the result would be the address of a slot holding the
    // pointer, and that slot is filled in memory, not here.
    if (enc == PE_OMIT || (enc & 0x80))
        return false;
    auto fixed = [&](size_t n, bool is_signed) {
        if (static_cast<size_t>(end - p) < n)
            return false;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= static_cast<uint64_t>(p[i]) << (8 * i);
        // Sign extension to 64 bits lets a later addition to `field` go backwards: the two bytes
        // fe ff become -2. At n == 8 there is nothing to extend, and the shift by 64 would be
        // undefined.
        if (is_signed && n < 8 && (v >> (8 * n - 1)) & 1)
            v |= ~uint64_t{0} << (8 * n);
        p += n;
        *out = v;
        return true;
    };
    auto leb = [&](bool is_signed) {
        uint64_t v = 0;
        unsigned shift = 0;
        uint8_t b = 0;
        do {
            // Stops at the end of the data and after ten bytes, before a shift of 64 or more. A
            // failed read may leave `p` partly advanced, so callers give up on the entry.
            if (p == end || shift > 63)
                return false;
            b = *p++;
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            shift += 7;
        } while (b & 0x80);
        // Bit 0x40 of the last byte is the sign. For 80 7f, v is 0x3f80 with shift 14, and filling
        // the bits above gives -128.
        if (is_signed && shift < 64 && (b & 0x40))
            v |= ~uint64_t{0} << shift;
        *out = v;
        return true;
    };
    bool ok;
    switch (enc & 0x0f) {
    case 0x00: ok = fixed(4, false); break; // absptr, in a 32-bit file
    case 0x01: ok = leb(false); break;
    case 0x02: ok = fixed(2, false); break;
    case 0x03: ok = fixed(4, false); break;
    case 0x04: ok = fixed(8, false); break;
    case 0x09: ok = leb(true); break;
    case 0x0a: ok = fixed(2, true); break;
    case 0x0b: ok = fixed(4, true); break;
    case 0x0c: ok = fixed(8, true); break;
    default: return false;
    }
    if (!ok)
        return false;
    // The high bits say what the value is relative to. Bases other than zero and the field's own
    // address are refused, since no such base is passed in.
    switch (enc & 0x70) {
    case 0x00: return true;
    case 0x10: *out += field; return true; // pcrel
    default: return false;
    }
}

// What a CIE says of its FDEs: the encoding of their addresses, whether
// they have augmentation data, and the encoding of their LSDA pointer.
struct CieInfo {
    uint8_t fde = PE_OMIT;
    bool z = false;
    uint8_t lsda = PE_OMIT;
};

CieInfo cie_info(const Dwarf_CIE &cie) {
    CieInfo info;
    const char *aug = cie.augmentation;
    if (!aug || !*aug) {
        info.fde = 0x00;
        return info;
    }
    if (aug[0] != 'z')
        return info;
    info.z = true;
    const uint8_t *d = cie.augmentation_data;
    const uint8_t *end = d ? d + cie.augmentation_data_size : d;
    uint8_t fde = 0x00;
    for (const char *c = aug + 1; *c; ++c) {
        switch (*c) {
        case 'R':
            if (d >= end)
                return info;
            fde = *d++;
            break;
        case 'L':
            if (d >= end)
                return info;
            info.lsda = *d++;
            break;
        case 'P': {
            if (d >= end)
                return info;
            uint8_t enc = *d++;
            uint64_t ignored;
            if (!read_encoded(d, end, enc & 0x0f, 0, &ignored))
                return info;
            break;
        }
        case 'S':
        case 'B':
        case 'G':
            break;
        default:
            return info;
        }
    }
    info.fde = fde;
    return info;
}

bool read_uleb(const uint8_t *&p, const uint8_t *end, uint64_t *out) {
    return read_encoded(p, end, 0x01, 0, out);
}

// Identity of a file's contents for the cache in CodeFile::open; a change in one of these fields
// causes a reload.
struct Key {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;

    bool operator==(const Key &) const = default;
};

Key key_of(const struct stat &st) {
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

} // namespace

struct CodeFile::Impl {
    std::string path;
    int fd = -1;
    Elf *elf = nullptr;
    const uint8_t *image = nullptr;
    size_t image_size = 0;
    std::vector<Segment> code;    // executable PT_LOAD segments
    std::vector<Segment> loads;   // every PT_LOAD segment
    std::vector<Section> sections; // loaded sections with bytes in the file
    std::vector<Symbol> symbols;  // sorted by start
    uint32_t longest_symbol = 0;
    std::vector<uint32_t> text_symbols; // every symbol's address in an executable section
    // Those of them that only the compiler's local labels (.L…) name.
    std::vector<uint32_t> labels, not_labels;
    std::vector<std::pair<uint32_t, std::string>> symbol_names; // their names, functions' first
    std::vector<Frame> frames;    // from .eh_frame and .debug_frame, sorted by start
    uint32_t longest_frame = 0;
    std::vector<uint32_t> landing_pads;
    uint32_t got = 0;

    mutable std::once_flag index_once;
    mutable std::unique_ptr<Index> index;

    ~Impl() {
        if (elf)
            elf_end(elf);
        if (fd >= 0)
            close(fd);
    }

    // The segment that holds the whole range, or null. Only bytes present in the file count, not a
    // zero-filled tail in memory. A reversed range, such as one whose end wrapped to 0, is
    // refused.
    const Segment *segment_of(Extent link) const {
        for (const Segment &s : code)
            if (link.start >= s.vaddr && link.end >= link.start &&
                link.end - s.vaddr <= s.filesz)
                return &s;
        return nullptr;
    }

    bool load(std::string *error);
    void read_symbols(Elf *from, Elf_Scn *scn, const GElf_Shdr &shdr);
    void read_debug_symbols(const uint8_t *link, size_t size);
    void read_frames(Elf_Scn *scn, const GElf_Shdr &shdr, bool eh_frame);
    void read_lsda(uint64_t at, uint32_t fde_start);
    const uint8_t *bytes_at(uint32_t addr, uint32_t *left) const;
    std::optional<Extent> frame_extent(uint32_t link) const;
    void build_index() const;
};

bool CodeFile::Impl::load(std::string *error) {
    auto fail = [&](const std::string &why) {
        if (error)
            *error = path + ": " + why;
        return false;
    };
    if (elf_version(EV_CURRENT) == EV_NONE)
        return fail(std::string("libelf: ") + elf_errmsg(-1));
    elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    GElf_Ehdr ehdr;
    if (!elf || elf_kind(elf) != ELF_K_ELF || !gelf_getehdr(elf, &ehdr))
        return fail("not an ELF file");
    if (gelf_getclass(elf) != ELFCLASS32 || ehdr.e_machine != EM_386)
        return fail("not a 32-bit x86 ELF file");
    image = reinterpret_cast<const uint8_t *>(elf_rawfile(elf, &image_size));
    if (!image)
        return fail(std::string("libelf: ") + elf_errmsg(-1));

    size_t nphdr = 0;
    bool interp = false; // a program its loader runs, not a library
    if (elf_getphdrnum(elf, &nphdr) != 0)
        return fail("no program headers");
    for (size_t i = 0; i < nphdr; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) && ph.p_type == PT_INTERP)
            interp = true;
        if (!gelf_getphdr(elf, static_cast<int>(i), &ph) || ph.p_type != PT_LOAD)
            continue;
        if (ph.p_offset > image_size || ph.p_filesz > image_size - ph.p_offset ||
            ph.p_vaddr + ph.p_filesz > UINT32_MAX)
            return fail("a segment lies outside the file");
        Segment seg{static_cast<uint32_t>(ph.p_vaddr), static_cast<uint32_t>(ph.p_filesz),
                    ph.p_offset};
        loads.push_back(seg);
        if (ph.p_flags & PF_X)
            code.push_back(seg);
    }

    const uint8_t *debuglink = nullptr;
    size_t debuglink_size = 0;
    bool has_symtab = false;
    bool soname = false; // a library (that may run as a program too, as libc does)
    size_t shstrndx = 0;
    bool names = elf_getshdrstrndx(elf, &shstrndx) == 0;
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr))
            continue;
        const char *name = names ? elf_strptr(elf, shstrndx, shdr.sh_name) : nullptr;
        if ((shdr.sh_flags & SHF_ALLOC) && shdr.sh_type != SHT_NOBITS && shdr.sh_size &&
            shdr.sh_offset <= image_size && shdr.sh_size <= image_size - shdr.sh_offset &&
            shdr.sh_addr + shdr.sh_size <= UINT32_MAX && !(shdr.sh_flags & SHF_COMPRESSED))
            sections.push_back({static_cast<uint32_t>(shdr.sh_addr),
                                static_cast<uint32_t>(shdr.sh_size), shdr.sh_offset,
                                (shdr.sh_flags & SHF_EXECINSTR) != 0});
        if (name && strcmp(name, ".got.plt") == 0)
            got = static_cast<uint32_t>(shdr.sh_addr);
        if (name && strcmp(name, ".gnu_debuglink") == 0 && shdr.sh_type == SHT_PROGBITS &&
            shdr.sh_offset <= image_size && shdr.sh_size <= image_size - shdr.sh_offset) {
            debuglink = image + shdr.sh_offset;
            debuglink_size = shdr.sh_size;
        }
        if (shdr.sh_type == SHT_SYMTAB)
            has_symtab = true;
        if (shdr.sh_type == SHT_DYNAMIC && shdr.sh_entsize)
            if (Elf_Data *dyn = elf_getdata(scn, nullptr))
                for (size_t i = 0; i < shdr.sh_size / shdr.sh_entsize; ++i) {
                    GElf_Dyn d;
                    if (gelf_getdyn(dyn, static_cast<int>(i), &d) && d.d_tag == DT_SONAME)
                        soname = true;
                }
    }
    // Symbols and frames once the sections are known (the landing pads are
    // read from theirs).
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr))
            continue;
        if (shdr.sh_type == SHT_SYMTAB || shdr.sh_type == SHT_DYNSYM)
            read_symbols(elf, scn, shdr);
        const char *name = names ? elf_strptr(elf, shstrndx, shdr.sh_name) : nullptr;
        if (name && shdr.sh_type == SHT_PROGBITS && strcmp(name, ".eh_frame") == 0)
            read_frames(scn, shdr, true);
        else if (name && shdr.sh_type == SHT_PROGBITS && strcmp(name, ".debug_frame") == 0)
            read_frames(scn, shdr, false);
    }
    // A stripped file's symbols, static functions too, from the separate
    // debug file its .gnu_debuglink names.
    if (!has_symtab && debuglink)
        read_debug_symbols(debuglink, debuglink_size);
    std::stable_sort(symbols.begin(), symbols.end(),
                     [](const Symbol &a, const Symbol &b) { return a.start < b.start; });
    // By address, a function's name before a label's ("~"), then by name.
    std::sort(symbol_names.begin(), symbol_names.end());
    symbol_names.erase(std::unique(symbol_names.begin(), symbol_names.end(),
                                   [](const auto &a, const auto &b) { return a.first == b.first; }),
                       symbol_names.end());
    for (auto &n : symbol_names)
        if (n.second[0] == '~')
            n.second.erase(0, 1);
    // A program without main among its symbols (stripped, main not
    // exported) still names it: its start routine hands main's address to
    // the C library (as linked, a position-independent one's too; a
    // library's entry point, where it has one, is no program's start).
    std::string no_main;
    if ((ehdr.e_type == ET_EXEC || (ehdr.e_type == ET_DYN && interp && !soname)) &&
        std::none_of(symbol_names.begin(), symbol_names.end(),
                     [](const auto &n) { return n.second == "main"; }))
        if (uint32_t m =
                host::program::find_main(elf, static_cast<uint32_t>(ehdr.e_entry), &no_main)) {
            auto at = std::lower_bound(symbol_names.begin(), symbol_names.end(), m,
                                       [](const auto &n, uint32_t a) { return n.first < a; });
            if (at == symbol_names.end() || at->first != m)
                symbol_names.insert(at, {m, "main"});
            text_symbols.push_back(m);
            not_labels.push_back(m);
        }
    std::sort(text_symbols.begin(), text_symbols.end());
    text_symbols.erase(std::unique(text_symbols.begin(), text_symbols.end()), text_symbols.end());
    // An address another symbol names too is no mere label.
    std::sort(labels.begin(), labels.end());
    std::sort(not_labels.begin(), not_labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    labels.erase(std::remove_if(labels.begin(), labels.end(),
                                [&](uint32_t a) {
                                    return std::binary_search(not_labels.begin(),
                                                              not_labels.end(), a);
                                }),
                 labels.end());
    std::sort(frames.begin(), frames.end(),
              [](const Frame &a, const Frame &b) { return a.start < b.start; });
    return true;
}

void CodeFile::Impl::read_symbols(Elf *from, Elf_Scn *scn, const GElf_Shdr &shdr) {
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data || shdr.sh_entsize == 0)
        return;
    size_t n = shdr.sh_size / shdr.sh_entsize;
    for (size_t i = 0; i < n; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym))
            continue;
        int type = GELF_ST_TYPE(sym.st_info);
        // Any symbol in the text may be a way in (a label of hand-written
        // code, an alternative entry).
        if (type != STT_SECTION && type != STT_FILE && type != STT_TLS &&
            sym.st_shndx != SHN_UNDEF && sym.st_shndx != SHN_ABS && sym.st_shndx < SHN_LORESERVE &&
            sym.st_value <= UINT32_MAX) {
            for (const Section &sec : sections)
                if (sec.exec && sym.st_value >= sec.addr && sym.st_value - sec.addr < sec.size) {
                    text_symbols.push_back(static_cast<uint32_t>(sym.st_value));
                    const char *n = elf_strptr(from, shdr.sh_link, sym.st_name);
                    const bool label = type == STT_NOTYPE &&
                                       GELF_ST_BIND(sym.st_info) == STB_LOCAL && n &&
                                       n[0] == '.' && n[1] == 'L';
                    (label ? labels : not_labels).push_back(static_cast<uint32_t>(sym.st_value));
                    if (n && *n)
                        symbol_names.push_back({static_cast<uint32_t>(sym.st_value),
                                         std::string(type == STT_FUNC ? "" : "~") + n});
                    break;
                }
        }
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_size == 0 ||
            sym.st_shndx == SHN_UNDEF || sym.st_value + sym.st_size > UINT32_MAX)
            continue;
        const char *name = elf_strptr(from, shdr.sh_link, sym.st_name);
        Symbol s{static_cast<uint32_t>(sym.st_value),
                 static_cast<uint32_t>(sym.st_value + sym.st_size), name ? name : ""};
        longest_symbol = std::max(longest_symbol, s.end - s.start);
        symbols.push_back(std::move(s));
    }
}

// Every FDE of a CFI section: its initial location and address range, in
// the encoding its CIE gives.
void CodeFile::Impl::read_frames(Elf_Scn *scn, const GElf_Shdr &shdr, bool eh_frame) {
    if (shdr.sh_flags & SHF_COMPRESSED)
        elf_compress(scn, 0, 0);
    Elf_Data *data = elf_getdata(scn, nullptr);
    const unsigned char *ident = reinterpret_cast<const unsigned char *>(elf_getident(elf, nullptr));
    if (!data || !data->d_buf || !ident)
        return;
    const uint8_t *base = static_cast<const uint8_t *>(data->d_buf);
    std::map<Dwarf_Off, CieInfo> cies; // CIE offset -> what it says of its FDEs
    for (int pass = 0; pass < 2; ++pass) {
        Dwarf_Off off = 0, next = 0;
        Dwarf_CFI_Entry e;
        while (dwarf_next_cfi(ident, data, eh_frame, off, &next, &e) == 0) {
            const bool cie = dwarf_cfi_cie_p(&e);
            if (pass == 0 && cie) {
                cies[off] = cie_info(e.cie);
            } else if (pass == 1 && !cie) {
                auto it = cies.find(e.fde.CIE_pointer);
                const uint8_t *p = e.fde.start;
                uint64_t start = 0, range = 0;
                if (it != cies.end() && it->second.fde != PE_OMIT &&
                    read_encoded(p, e.fde.end, it->second.fde, shdr.sh_addr + (p - base), &start) &&
                    read_encoded(p, e.fde.end, it->second.fde & 0x0f, 0, &range) && range > 0 &&
                    start < UINT32_MAX && range <= UINT32_MAX - start) {
                    Frame f{static_cast<uint32_t>(start), static_cast<uint32_t>(start + range)};
                    longest_frame = std::max(longest_frame, f.end - f.start);
                    frames.push_back(f);
                    // The landing pads of its exceptions, in .eh_frame.
                    uint64_t aug = 0, lsda = 0;
                    if (eh_frame && it->second.z && it->second.lsda != PE_OMIT &&
                        read_uleb(p, e.fde.end, &aug) && aug <= uint64_t(e.fde.end - p) &&
                        read_encoded(p, e.fde.end, it->second.lsda, shdr.sh_addr + (p - base),
                                     &lsda) &&
                        lsda)
                        read_lsda(lsda, f.start);
                }
            }
            off = next;
        }
    }
}

const uint8_t *CodeFile::Impl::bytes_at(uint32_t addr, uint32_t *left) const {
    for (const Section &s : sections)
        if (addr >= s.addr && addr - s.addr < s.size) {
            *left = s.size - (addr - s.addr);
            return image + s.offset + (addr - s.addr);
        }
    return nullptr;
}

namespace {

uint32_t crc32_of(const uint8_t *p, size_t n) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; i++)
        c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

} // namespace

// The symbol tables of the debug file `link` (a .gnu_debuglink: its name,
// then at the next 4-byte boundary the CRC of its bytes) names, where a
// debugger looks for it: beside the file, in .debug beside it, under
// /usr/lib/debug. One whose bytes do not match the CRC is another build's.
void CodeFile::Impl::read_debug_symbols(const uint8_t *link, size_t size) {
    const size_t len = strnlen(reinterpret_cast<const char *>(link), size);
    const size_t crc_at = (len + 4) & ~size_t(3);
    if (len == 0 || crc_at + 4 > size)
        return;
    const std::string name(reinterpret_cast<const char *>(link), len);
    const uint32_t crc = static_cast<uint32_t>(le32(link + crc_at));
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    for (const std::string &cand :
         {dir + name, dir + ".debug/" + name, "/usr/lib/debug" + dir + name}) {
        if (cand == path)
            continue;
        int dfd = ::open(cand.c_str(), O_RDONLY | O_CLOEXEC);
        if (dfd < 0)
            continue;
        bool read = false;
        Elf *d = elf_begin(dfd, ELF_C_READ_MMAP, nullptr);
        size_t dsize = 0;
        const auto *bytes = d ? reinterpret_cast<const uint8_t *>(elf_rawfile(d, &dsize)) : nullptr;
        if (bytes && elf_kind(d) == ELF_K_ELF && gelf_getclass(d) == ELFCLASS32 &&
            crc32_of(bytes, dsize) == crc) {
            for (Elf_Scn *scn = elf_nextscn(d, nullptr); scn; scn = elf_nextscn(d, scn)) {
                GElf_Shdr shdr;
                if (gelf_getshdr(scn, &shdr) && shdr.sh_type == SHT_SYMTAB)
                    read_symbols(d, scn, shdr);
            }
            read = true;
        }
        if (d)
            elf_end(d);
        close(dfd);
        if (read)
            return;
    }
}

// An LSDA's call-site table: each landing pad, from the landing pad base
// (the function's start unless the LSDA gives another).
void CodeFile::Impl::read_lsda(uint64_t at, uint32_t fde_start) {
    uint32_t left = 0;
    if (at > UINT32_MAX)
        return;
    const uint8_t *p = bytes_at(static_cast<uint32_t>(at), &left);
    if (!p)
        return;
    const uint8_t *const start = p, *const end = p + left;
    auto field = [&] { return at + uint64_t(p - start); };
    if (p == end)
        return;
    uint8_t lp_enc = *p++;
    uint64_t lp_start = fde_start;
    if (lp_enc != PE_OMIT && !read_encoded(p, end, lp_enc, field(), &lp_start))
        return;
    if (p == end)
        return;
    uint8_t tt_enc = *p++;
    uint64_t ignored;
    if (tt_enc != PE_OMIT && !read_uleb(p, end, &ignored))
        return;
    if (p == end)
        return;
    uint8_t cs_enc = *p++;
    uint64_t length = 0;
    if (!read_uleb(p, end, &length) || length > uint64_t(end - p))
        return;
    const uint8_t *table_end = p + length;
    while (p < table_end) {
        uint64_t cs_start, cs_len, pad, action;
        if (!read_encoded(p, table_end, cs_enc & 0x0f, 0, &cs_start) ||
            !read_encoded(p, table_end, cs_enc & 0x0f, 0, &cs_len) ||
            !read_encoded(p, table_end, cs_enc & 0x0f, 0, &pad) || !read_uleb(p, table_end, &action))
            return;
        if (pad && lp_start + pad <= UINT32_MAX)
            landing_pads.push_back(static_cast<uint32_t>(lp_start + pad));
    }
}

std::optional<Extent> CodeFile::Impl::frame_extent(uint32_t link) const {
    // Finds the first frame starting after `link`; candidates lie before it and are tried from the
    // nearest start backwards.
    auto it = std::upper_bound(frames.begin(), frames.end(), link,
                               [](uint32_t a, const Frame &f) { return a < f.start; });
    while (it != frames.begin()) {
        --it;
        // Starts only get lower from here, so no earlier frame can reach `link` either. With a
        // longest frame of 0x40, one starting at 0x10c0 ends by 0x1100 and cannot contain 0x1100.
        if (link - it->start >= longest_frame)
            break;
        if (link < it->end)
            return Extent{it->start, it->end};
    }
    return std::nullopt;
}

void CodeFile::Impl::build_index() const {
    Index::Source src;
    for (const Section &s : sections)
        src.sections.push_back({s.addr, image + s.offset, s.size, s.exec});
    src.symbols = text_symbols;
    src.labels = labels;
    for (const Symbol &sym : symbols)
        src.functions.push_back({sym.start, sym.end});
    for (const Frame &f : frames)
        src.functions.push_back({f.start, f.end});
    src.landing_pads = landing_pads;
    src.got = got;
    index = std::make_unique<Index>(src);
}

CodeFile::CodeFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
CodeFile::~CodeFile() = default;

const std::string &CodeFile::path() const { return impl_->path; }

std::shared_ptr<const CodeFile> CodeFile::open(const std::string &path, std::string *error) {
    static std::mutex lock;
    static std::map<std::string, std::pair<Key, std::shared_ptr<const CodeFile>>> cache;

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (error)
            *error = path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    // Taken from the open descriptor, so it describes the very file that load reads even if the
    // path is replaced meanwhile.
    Key key = key_of(st);
    // Held across the load, so threads asking for the same new file load it once; opens of other
    // paths wait as well.
    std::lock_guard<std::mutex> hold(lock);
    auto it = cache.find(path);
    if (it != cache.end() && it->second.first == key) {
        // This descriptor served only for the comparison; the cached object has its own.
        close(fd);
        return it->second.second;
    }
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->fd = fd;
    // A failure is not cached, so the next call tries again. `impl` closes the descriptor on
    // return.
    if (!impl->load(error))
        return nullptr;
    std::shared_ptr<const CodeFile> file(new CodeFile(std::move(impl)));
    // Replaces a stale entry for the path. Holders of the older object keep it alive through their
    // own shared_ptr.
    cache[path] = {key, file};
    return file;
}

std::optional<Function> CodeFile::function_at(uint32_t addr, uint32_t bias) const {
    const Impl &m = *impl_;
    // From here on addresses are the file's own; the bias is added back only to the result.
    const uint32_t link = addr - bias;
    if (!m.segment_of({link, link + 1}))
        return std::nullopt;

    // Every sized symbol that contains the address, as one range.
    std::optional<Function> found;
    auto it = std::upper_bound(m.symbols.begin(), m.symbols.end(), link,
                               [](uint32_t a, const Symbol &s) { return a < s.start; });
    while (it != m.symbols.begin()) {
        --it;
        if (link - it->start >= m.longest_symbol)
            break;
        // A short symbol can lie between the address and a longer one that starts earlier and
        // still covers it, so the walk goes on.
        if (link >= it->end)
            continue;
        if (!found) {
            found = Function{{it->start, it->end}, Function::Source::symbol, it->name};
        } else {
            found->extent.end = std::max(found->extent.end, it->end);
            // Starts never rise during the walk, so the name ends up being that of the lowest
            // start, and among equal starts the first one read. For a = [0x100, 0x140) and b =
            // [0x100, 0x150), read in that order, 0x120 gives [0x100, 0x150) named a.
            if (it->start <= found->extent.start) {
                found->extent.start = it->start;
                found->name = it->name;
            }
        }
    }
    if (!found) {
        if (auto e = m.frame_extent(link))
            found = Function{*e, Function::Source::frame_info, {}};
    }
    // The merged range must lie in one segment as a whole, so that `read` can return its bytes.
    if (!found || !m.segment_of(found->extent))
        return std::nullopt;
    found->extent.start += bias;
    found->extent.end += bias;
    return found;
}

std::optional<Function> CodeFile::function_named(std::string_view name, uint32_t bias) const {
    // The lowest address wins when a name occurs more than once. The extent is that one symbol's,
    // not merged with its aliases as in function_at.
    for (const Symbol &s : impl_->symbols)
        if (s.name == name && impl_->segment_of({s.start, s.end}))
            return Function{{s.start + bias, s.end + bias}, Function::Source::symbol, s.name};
    return std::nullopt;
}

std::vector<uint8_t> CodeFile::read(Extent e, uint32_t bias) const {
    Extent link{e.start - bias, e.end - bias};
    const Segment *s = impl_->segment_of(link);
    if (!s || e.end < e.start)
        return {};
    const uint8_t *from = impl_->image + s->offset + (link.start - s->vaddr);
    return {from, from + e.size()};
}

std::optional<uint32_t> CodeFile::far_branch_into(uint32_t lo, uint32_t hi, Extent except,
                                                  uint32_t bias) const {
    const Extent lexcept{except.start - bias, except.end - bias};
    for (const Index::Arrival &a : index().arrivals_in(lo - bias, hi - bias))
        if ((a.why == Index::Why::branch || a.why == Index::Why::pattern) &&
            !lexcept.contains(a.from))
            return a.from + bias;
    return std::nullopt;
}

const Index &CodeFile::index() const {
    std::call_once(impl_->index_once, [this] { impl_->build_index(); });
    return *impl_->index;
}

bool CodeFile::bias_of(uint32_t start, uint64_t offset, uint32_t *bias) const {
    for (const Segment &s : impl_->loads)
        if ((s.offset & ~uint64_t(4095)) == offset) {
            *bias = start - (s.vaddr & ~4095u);
            return true;
        }
    return false;
}

std::string CodeFile::name_at(uint32_t addr, uint32_t bias) const {
    const uint32_t link = addr - bias;
    const auto &v = impl_->symbol_names;
    auto it = std::lower_bound(v.begin(), v.end(), link,
                               [](const auto &n, uint32_t a) { return n.first < a; });
    // As the trace names the function: a C++ one qualified.
    return it != v.end() && it->first == link ? host::program::qualified_name(it->second)
                                              : std::string();
}

} // namespace host::patch
