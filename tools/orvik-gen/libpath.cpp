#include "libpath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <glob.h>
#include <sstream>
#include <sys/stat.h>

namespace orvik_gen {

namespace {

bool slurp(const std::string &path, std::string *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream s;
    s << f.rdbuf();
    *out = s.str();
    return true;
}

template <class T> bool at(const std::string &b, uint64_t off, T *out) {
    if (off > b.size() || b.size() - off < sizeof(T))
        return false;
    std::memcpy(out, b.data() + off, sizeof(T));
    return true;
}

bool is_elf32_i386(const std::string &b, uint16_t type) {
    Elf32_Ehdr eh;
    return at(b, 0, &eh) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
           eh.e_ident[EI_CLASS] == ELFCLASS32 && eh.e_machine == EM_386 &&
           (type == ET_NONE || eh.e_type == type);
}

// The dynamic entries of a 32-bit image and the strings they name
// (DT_NEEDED, DT_RPATH, DT_RUNPATH), from the file's bytes.
struct Dynamic {
    std::vector<std::string> needed;
    std::string rpath, runpath;
    bool has_runpath = false;
};

bool read_dynamic(const std::string &b, Dynamic *d) {
    Elf32_Ehdr eh;
    if (!is_elf32_i386(b, ET_NONE) || !at(b, 0, &eh) || eh.e_phentsize != sizeof(Elf32_Phdr))
        return false;
    std::vector<Elf32_Phdr> ph(eh.e_phnum);
    for (unsigned i = 0; i < eh.e_phnum; i++)
        if (!at(b, uint64_t(eh.e_phoff) + i * sizeof(Elf32_Phdr), &ph[i]))
            return false;
    auto file_offset = [&](uint32_t vaddr, uint64_t *off) {
        for (const Elf32_Phdr &p : ph)
            if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr - p.p_vaddr < p.p_filesz) {
                *off = uint64_t(p.p_offset) + (vaddr - p.p_vaddr);
                return true;
            }
        return false;
    };
    for (const Elf32_Phdr &p : ph) {
        if (p.p_type != PT_DYNAMIC)
            continue;
        std::vector<Elf32_Dyn> dyn;
        for (uint64_t o = p.p_offset; o + sizeof(Elf32_Dyn) <= uint64_t(p.p_offset) + p.p_filesz;
             o += sizeof(Elf32_Dyn)) {
            Elf32_Dyn e;
            if (!at(b, o, &e) || e.d_tag == DT_NULL)
                break;
            dyn.push_back(e);
        }
        uint64_t strtab = 0;
        bool have_strtab = false;
        for (const Elf32_Dyn &e : dyn)
            if (e.d_tag == DT_STRTAB)
                have_strtab = file_offset(e.d_un.d_ptr, &strtab);
        if (!have_strtab)
            return false;
        auto str = [&](uint32_t i) {
            uint64_t o = strtab + i;
            if (o >= b.size())
                return std::string();
            return std::string(b.c_str() + o, strnlen(b.c_str() + o, b.size() - o));
        };
        for (const Elf32_Dyn &e : dyn) {
            if (e.d_tag == DT_NEEDED)
                d->needed.push_back(str(e.d_un.d_val));
            else if (e.d_tag == DT_RPATH)
                d->rpath = str(e.d_un.d_val);
            else if (e.d_tag == DT_RUNPATH) {
                d->runpath = str(e.d_un.d_val);
                d->has_runpath = true;
            }
        }
        return true;
    }
    return false;
}

std::string dir_of(const std::string &p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

// A colon-separated list of directories, with $ORIGIN (and ${ORIGIN}) the
// directory of the program; an empty entry is the current directory, as
// the loader takes it.
void add_list(const std::string &list, const std::string &origin, std::vector<std::string> *out) {
    size_t i = 0;
    while (i <= list.size()) {
        size_t end = list.find(':', i);
        if (end == std::string::npos)
            end = list.size();
        std::string d = list.substr(i, end - i);
        for (const char *tok : {"${ORIGIN}", "$ORIGIN"})
            for (size_t at = d.find(tok); at != std::string::npos; at = d.find(tok))
                d.replace(at, std::strlen(tok), origin);
        out->push_back(d.empty() ? "." : d);
        i = end + 1;
    }
}

void add_conf(const std::string &path, int depth, std::vector<std::string> *out) {
    std::string text;
    if (depth > 8 || !slurp(path, &text))
        return;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        size_t b = line.find_first_not_of(" \t"), e = line.find_last_not_of(" \t\r");
        if (b == std::string::npos)
            continue;
        line = line.substr(b, e - b + 1);
        if (line.rfind("include", 0) == 0 && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
            std::string pattern = line.substr(line.find_first_not_of(" \t", 7));
            if (pattern[0] != '/')
                pattern = dir_of(path) + "/" + pattern;
            glob_t g{};
            if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
                for (size_t i = 0; i < g.gl_pathc; i++)
                    add_conf(g.gl_pathv[i], depth + 1, out);
            globfree(&g);
        } else if (line[0] == '/') {
            out->push_back(line);
        }
    }
}

} // namespace

bool split_library(const std::string &spec, std::string *name, std::string *lib) {
    size_t at = spec.rfind('@');
    if (at == std::string::npos)
        return false;
    *name = spec.substr(0, at);
    *lib = spec.substr(at + 1);
    return true;
}

std::vector<std::string> library_search_path(const std::string &program) {
    std::vector<std::string> dirs;
    std::string bytes;
    Dynamic d;
    char real[PATH_MAX];
    const std::string origin = dir_of(::realpath(program.c_str(), real) ? real : program);
    bool have = slurp(program, &bytes) && read_dynamic(bytes, &d);
    if (have && !d.has_runpath && !d.rpath.empty())
        add_list(d.rpath, origin, &dirs);
    if (const char *env = std::getenv("LD_LIBRARY_PATH"); env && *env)
        add_list(env, origin, &dirs);
    if (have && d.has_runpath && !d.runpath.empty())
        add_list(d.runpath, origin, &dirs);
    add_conf("/etc/ld.so.conf", 0, &dirs);
    for (const char *sys : {"/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu", "/lib32", "/usr/lib32",
                            "/lib", "/usr/lib"})
        dirs.push_back(sys);
    return dirs;
}

std::string find_library(const std::string &program, const std::string &lib, std::string *error) {
    auto library_at = [](const std::string &p) {
        std::string bytes;
        struct stat st;
        char real[PATH_MAX];
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !slurp(p, &bytes) ||
            !is_elf32_i386(bytes, ET_DYN) || !::realpath(p.c_str(), real))
            return std::string();
        return std::string(real);
    };
    if (lib.empty()) {
        *error = "no library after '@' (give a soname, libc.so.6, or a path)";
        return {};
    }
    if (lib.find('/') != std::string::npos) {
        std::string bytes;
        struct stat st;
        if (::stat(lib.c_str(), &st) != 0) {
            *error = "cannot read " + lib + ": " + std::strerror(errno);
            return {};
        }
        std::string found = library_at(lib);
        if (found.empty())
            *error = lib + " is not a 32-bit x86 shared library";
        return found;
    }
    for (const std::string &dir : library_search_path(program)) {
        std::string found = library_at(dir + "/" + lib);
        if (!found.empty())
            return found;
    }
    *error = "no library " + lib + " for " + program +
             " (not a 32-bit library on its loader's search path: its RUNPATH, "
             "LD_LIBRARY_PATH, /etc/ld.so.conf, the system's directories; give its path)";
    return {};
}

std::vector<std::string> needed_libraries(const std::string &program) {
    std::string bytes;
    Dynamic d;
    if (!slurp(program, &bytes) || !read_dynamic(bytes, &d))
        return {};
    return d.needed;
}

} // namespace orvik_gen
