#include "exec_check.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvik::run {

namespace {

#if defined(__x86_64__)
constexpr unsigned NATIVE_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NATIVE_MACHINE = EM_AARCH64;
#else
#error "orvik-run knows the ELF machines of x86-64 and AArch64 hosts only"
#endif

// Bytes of an open file at an offset, all of them or none.
bool read_at(int fd, uint64_t off, void *out, size_t n) {
    for (size_t got = 0; got < n;) {
        ssize_t r = ::pread(fd, static_cast<char *>(out) + got, n - got, off_t(off + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

// Whether a handler of the kernel's own (binfmt_misc) could take a file
// that is neither ELF nor a script: any entry registered there.
bool other_formats_registered() {
    DIR *d = ::opendir("/proc/sys/fs/binfmt_misc");
    if (!d)
        return false;
    bool any = false;
    while (dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != "register" && n != "status")
            any = true;
    }
    ::closedir(d);
    return any;
}

std::string said(const std::string &path, int err, const std::string &why = "") {
    return path + ": " + std::strerror(err) + (why.empty() ? "" : " (" + why + ")");
}

// The machines whose programs this kernel runs, by class: its own, and on
// x86-64 the i386 ones of its 32-bit emulation. (x32 programs, 32-bit of
// class and x86-64 of machine, are left to the kernel.)
bool runs_machine(unsigned char cls, unsigned machine, bool *unknown) {
    *unknown = false;
    if (cls == (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32))
        return machine == NATIVE_MACHINE;
#if defined(__x86_64__)
    if (cls == ELFCLASS32 && (machine == EM_386 || machine == 6 /* EM_486 */))
        return true;
    if (cls == ELFCLASS32 && machine == EM_X86_64) {
        *unknown = true;
        return true;
    }
#endif
    return false;
}

// The ELF header's fields the loader reads, of either class.
struct Header {
    unsigned char cls = 0;
    unsigned type = 0, machine = 0, phentsize = 0, phnum = 0;
    uint64_t phoff = 0;
};

bool read_header(int fd, Header *h) {
    unsigned char ident[EI_NIDENT];
    if (!read_at(fd, 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return false;
    h->cls = ident[EI_CLASS];
    if (h->cls == ELFCLASS32) {
        Elf32_Ehdr e;
        if (!read_at(fd, 0, &e, sizeof e))
            return false;
        *h = {h->cls, e.e_type, e.e_machine, e.e_phentsize, e.e_phnum, e.e_phoff};
        return true;
    }
    if (h->cls == ELFCLASS64) {
        Elf64_Ehdr e;
        if (!read_at(fd, 0, &e, sizeof e))
            return false;
        *h = {h->cls, e.e_type, e.e_machine, e.e_phentsize, e.e_phnum, e.e_phoff};
        return true;
    }
    return false;
}

// The loader's checks of an ELF file's header and program headers, as far
// as the interpreter's name: "" when they pass (with the interpreter's
// name in *interp, "" without one); else the errno of the refusal in
// *err and what was wrong.
std::string elf_refusal(int fd, int *err, std::string *interp) {
    *err = ENOEXEC;
    interp->clear();
    Header h;
    if (!read_header(fd, &h))
        return "its ELF header is cut short or of no class";
    bool unknown;
    if (h.type != ET_EXEC && h.type != ET_DYN)
        return "it is not an executable";
    if (!runs_machine(h.cls, h.machine, &unknown))
        return std::string("it is built for another machine (ELF machine ") +
               std::to_string(h.machine) + ", " + (h.cls == ELFCLASS32 ? "32" : "64") + "-bit)";
    if (unknown)
        return "";
    size_t phsize = h.cls == ELFCLASS32 ? sizeof(Elf32_Phdr) : sizeof(Elf64_Phdr);
    uint64_t all = uint64_t(h.phnum) * phsize;
    long page = ::sysconf(_SC_PAGESIZE);
    if (h.phentsize != phsize || all == 0 || all > 65536 || all > uint64_t(page > 0 ? page : 4096))
        return "its program headers are not what the loader takes";
    for (unsigned i = 0; i < h.phnum; ++i) {
        uint64_t type, off, size;
        if (h.cls == ELFCLASS32) {
            Elf32_Phdr p;
            if (!read_at(fd, h.phoff + i * phsize, &p, sizeof p))
                return "its program headers end past the end of the file";
            type = p.p_type, off = p.p_offset, size = p.p_filesz;
        } else {
            Elf64_Phdr p;
            if (!read_at(fd, h.phoff + i * phsize, &p, sizeof p))
                return "its program headers end past the end of the file";
            type = p.p_type, off = p.p_offset, size = p.p_filesz;
        }
        if (type != PT_INTERP)
            continue;
        // The first one is the interpreter.
        if (size < 2 || size > PATH_MAX)
            return "its interpreter's name is not one";
        std::string name(size_t(size), '\0');
        if (!read_at(fd, off, name.data(), name.size())) {
            *err = EIO;
            return "its interpreter's name lies past the end of the file";
        }
        if (name.back() != '\0')
            return "its interpreter's name is not one";
        *interp = name.c_str();
        return "";
    }
    return "";
}

} // namespace

std::string exec_refusal(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ""; // exec says why itself (a file one may run but not read, say)
    char head[4] = {};
    struct stat st;
    bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bool elf = whole && read_at(fd, 0, head, 4) && std::memcmp(head, ELFMAG, SELFMAG) == 0;
    std::string why;
    if (!whole) {
    } else if (!elf) {
        // A script, or a format only another handler could take.
        bool script = st.st_size >= 2 && head[0] == '#' && head[1] == '!';
        if (!script && !other_formats_registered())
            why = said(path, ENOEXEC);
    } else {
        int err = 0;
        std::string interp;
        std::string wrong = elf_refusal(fd, &err, &interp);
        if (!wrong.empty()) {
            why = said(path, err, wrong);
        } else if (!interp.empty()) {
            int ifd = ::open(interp.c_str(), O_RDONLY | O_CLOEXEC);
            Header ih;
            bool unknown;
            if (ifd < 0)
                why = said(path, errno,
                           "its interpreter " + interp + " " +
                               (errno == ENOENT ? "is not there" : "cannot be opened"));
            else if (!read_header(ifd, &ih) || !runs_machine(ih.cls, ih.machine, &unknown))
                why = said(path, ELIBBAD, "its interpreter " + interp + " is not one");
            if (ifd >= 0)
                ::close(ifd);
        }
    }
    ::close(fd);
    return why;
}

int exec_errno(const std::vector<std::string> &argv) {
    if (argv.empty())
        return -1;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(p[0]);
        ::close(p[1]);
        return -1;
    }
    if (pid == 0) {
        // Traced from here: a successful exec stops the child before the
        // program's first instruction, and it is killed there.
        ::close(p[0]);
        int e = ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0 ? errno : 0;
        if (e == 0) {
            ::execv(args[0], args.data());
            e = errno;
        } else {
            e = -e;
        }
        (void)!::write(p[1], &e, sizeof e);
        _exit(127);
    }
    ::close(p[1]);
    int e = 0;
    ssize_t n;
    while ((n = ::read(p[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(p[0]);
    if (n != ssize_t(sizeof e))
        e = 0; // the pipe closed at the exec: it went through
    if (e == 0)
        ::kill(pid, SIGKILL);
    // Its stop at the exec may come before its death: wait for the death.
    for (int st;;) {
        pid_t r = ::waitpid(pid, &st, __WALL);
        if ((r < 0 && errno != EINTR) || (r == pid && (WIFEXITED(st) || WIFSIGNALED(st))))
            break;
    }
    return e < 0 ? -1 : e;
}

} // namespace orvik::run
