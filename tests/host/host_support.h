// What the host tests share: where the examples are, symbol addresses of
// 32-bit executables, whether this machine lets us trace at all, what
// /proc says of a process, waiting with a deadline, and directories of
// their own. (Running programs and orvik-run: run_support.h.)
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/capability.h>
#include <string>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace host_test {

inline std::string env_or(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

inline std::string examples_dir() {
#ifdef ORVIK_HOST_EXAMPLES
    return env_or("ORVIK_EXAMPLES_DIR", ORVIK_HOST_EXAMPLES);
#else
    return env_or("ORVIK_EXAMPLES_DIR", "");
#endif
}

inline std::string example(const char *name) {
    return examples_dir() + "/" + name;
}

inline bool exists(const std::string &p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Address of symbol `name` in a 32-bit ELF executable (0: not found).
inline uint32_t elf32_symbol(const std::string &path, const char *name) {
    std::string img = read_file(path);
    auto at = [&](size_t off, size_t n) { return off + n <= img.size(); };
    auto u16 = [&](size_t off) {
        uint16_t v;
        std::memcpy(&v, img.data() + off, 2);
        return v;
    };
    auto u32 = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, img.data() + off, 4);
        return v;
    };
    if (!at(0, 52) || img.compare(0, 4, "\177ELF") != 0 || img[4] != 1)
        return 0;
    uint32_t shoff = u32(32);
    uint16_t shentsize = u16(46), shnum = u16(48);
    for (uint16_t i = 0; i < shnum; ++i) {
        size_t sh = shoff + size_t(i) * shentsize;
        if (!at(sh, 40) || u32(sh + 4) != 2 /* SHT_SYMTAB */)
            continue;
        uint32_t off = u32(sh + 16), size = u32(sh + 20), link = u32(sh + 24);
        size_t strsh = shoff + size_t(link) * shentsize;
        uint32_t stroff = u32(strsh + 16);
        for (uint32_t s = off; s + 16 <= off + size && at(s, 16); s += 16) {
            uint32_t nm = u32(s);
            if (at(stroff + nm, std::strlen(name) + 1) &&
                std::strcmp(img.data() + stroff + nm, name) == 0)
                return u32(s + 4);
        }
    }
    return 0;
}

// File bytes at a virtual address of a -no-pie executable (its loadable
// segments map file offset + vaddr - p_vaddr).
inline std::string elf32_bytes(const std::string &path, uint32_t vaddr, size_t n) {
    std::string img = read_file(path);
    if (img.size() < 52)
        return "";
    auto u32 = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, img.data() + off, 4);
        return v;
    };
    uint32_t phoff = u32(28);
    uint16_t phentsize, phnum;
    std::memcpy(&phentsize, img.data() + 42, 2);
    std::memcpy(&phnum, img.data() + 44, 2);
    for (uint16_t i = 0; i < phnum; ++i) {
        size_t ph = phoff + size_t(i) * phentsize;
        if (u32(ph) != 1 /* PT_LOAD */)
            continue;
        uint32_t off = u32(ph + 4), va = u32(ph + 8), filesz = u32(ph + 16);
        if (vaddr >= va && vaddr + n <= va + filesz)
            return img.substr(off + (vaddr - va), n);
    }
    return "";
}

// A child of this process that sits in pause() until it is killed.
inline pid_t spawn_paused() {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::pause();
        _exit(0);
    }
    return pid;
}

// Empty when this process may trace its children; else why not.
inline std::string cannot_trace() {
    pid_t pid = spawn_paused();
    std::string why;
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) < 0)
        why = std::string("ptrace is not permitted here: ") + std::strerror(errno);
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, __WALL);
    return why;
}

// Empty when the example exists and a 32-bit program runs here.
inline std::string cannot_run(const std::string &prog) {
    if (!exists(prog))
        return prog + " is not built";
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(prog.c_str(), prog.c_str(), (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) == 127)
        return "32-bit programs cannot run here (" + prog + ")";
    return "";
}

// Polls cond every 10 ms for up to `seconds`; false if it never held.
template <typename Cond> bool poll_until(Cond cond, int seconds = 120) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        ::usleep(10000);
    }
    return true;
}

// A file of /proc/PID ("" once the process is gone): read with read(2),
// as a stream read throws when the process ends under it.
inline std::string proc_file(pid_t pid, const std::string &name) {
    std::string s;
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, size_t(n));
    ::close(fd);
    return s;
}

// A field of /proc/PID/status ("" once the process is gone).
inline std::string status_field(pid_t pid, const char *field) {
    // Not "\n" + proc_file(...): gcc 12 at -O3 takes that for an
    // overlapping copy (-Wrestrict).
    std::string s = proc_file(pid, "status");
    s.insert(s.begin(), '\n');
    std::string key = std::string("\n") + field + ":";
    size_t at = s.find(key);
    if (at == std::string::npos)
        return "";
    at = s.find_first_not_of(" \t", at + key.size());
    return s.substr(at, s.find('\n', at) - at);
}

// The process's state letter and word ("" once it is gone).
inline std::string state_of(pid_t pid) {
    return status_field(pid, "State");
}
// Neither a zombie nor gone.
inline bool alive(pid_t pid) {
    std::string s = state_of(pid);
    return !s.empty() && s[0] != 'Z' && s[0] != 'X';
}
inline bool untraced(pid_t pid) {
    return status_field(pid, "TracerPid") == "0";
}

// The first child process of pid (0: none yet).
inline pid_t child_of(pid_t pid) {
    std::string s = proc_file(pid, "task/" + std::to_string(pid) + "/children");
    return s.empty() ? 0 : pid_t(std::atol(s.c_str()));
}

// Whether this process has the capability in its effective set.
inline bool has_cap(int cap) {
    __user_cap_header_struct hdr{};
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2] = {};
    return ::syscall(SYS_capget, &hdr, data) == 0 && ((data[cap / 32].effective >> (cap % 32)) & 1);
}

// How spawn starts a child besides its command line.
struct SpawnSetup {
    bool setsid = false;    // in a session of its own
    int go = -1;            // waits for a byte on this descriptor before its exec
    bool null_out = false;  // its standard output to /dev/null
    bool wait_exec = false; // spawn returns once the exec has happened (or failed)
};

// Starts argv[0] as a child; its pid. With wait_exec, returns once the
// exec has happened, or has failed: then the child is gone and -1 comes
// back.
inline pid_t spawn(const std::vector<std::string> &argv, const SpawnSetup &how = {}) {
    int fds[2] = {-1, -1};
    if (how.wait_exec && ::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (how.setsid)
            ::setsid();
        if (how.go >= 0) {
            char c;
            while (::read(how.go, &c, 1) < 0 && errno == EINTR) {
            }
        }
        if (how.null_out)
            ::dup2(::open("/dev/null", O_WRONLY), 1);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        char failed = 1;
        if (how.wait_exec)
            (void)!::write(fds[1], &failed, 1);
        _exit(127);
    }
    if (!how.wait_exec)
        return pid;
    ::close(fds[1]);
    char failed = 0;
    ssize_t n;
    // The write end closes at the exec; a byte means the exec failed.
    while ((n = ::read(fds[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    if (pid > 0 && n != 0) {
        int st;
        ::waitpid(pid, &st, 0);
        return -1;
    }
    return pid;
}

// Starts ARGV[0] as a child and returns its pid once the exec has happened
// (or failed: then the child is gone and -1 comes back), so that whoever
// looks at the child next sees the program and not a copy of the test.
inline pid_t spawn_execed(const std::vector<std::string> &argv) {
    SpawnSetup how;
    how.wait_exec = true;
    return spawn(argv, how);
}

inline std::string read_mem(pid_t pid, uint32_t addr, size_t n) {
    std::string buf(n, '\0');
    int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    ssize_t got = fd < 0 ? -1 : ::pread(fd, buf.data(), n, off_t(addr));
    if (fd >= 0)
        ::close(fd);
    return got == ssize_t(n) ? buf : "";
}

// A pseudo-terminal whose output nobody reads and that is full: a program
// writing a line to it (line-buffered, as on a terminal) blocks inside
// the function that prints.
struct FullTerminal {
    int master = -1, slave = -1;
    FullTerminal() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) || ::unlockpt(master))
            return;
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0)
            return;
        termios tio;
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
        int fl = ::fcntl(slave, F_GETFL);
        ::fcntl(slave, F_SETFL, fl | O_NONBLOCK);
        char junk[256];
        std::memset(junk, '.', sizeof junk);
        // The terminal moves data on to the reader's side in the
        // background, which makes room again: full means a few rounds in a
        // row that take nothing.
        for (int idle = 0; idle < 3;) {
            size_t took = 0;
            for (ssize_t n; (n = ::write(slave, junk, sizeof junk)) > 0;)
                took += size_t(n);
            for (ssize_t n; (n = ::write(slave, junk, 1)) > 0;)
                took += size_t(n);
            idle = took ? 0 : idle + 1;
            ::usleep(20000);
        }
        ::fcntl(slave, F_SETFL, fl);
    }
    ~FullTerminal() {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }
    bool ok() const { return slave >= 0; }
    // Reads what the terminal got until `want` shows up (or 60 s pass).
    std::string drain_until(const std::string &want) {
        std::string got;
        char buf[4096];
        poll_until(
            [&] {
                pollfd p{master, POLLIN, 0};
                while (::poll(&p, 1, 0) > 0) {
                    ssize_t n = ::read(master, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    got.append(buf, size_t(n));
                }
                return got.find(want) != std::string::npos;
            },
            60);
        return got;
    }
};

// Waits (up to 60 s) until the process sits in a write system call.
inline bool wait_blocked_in_write(pid_t pid) {
    return poll_until([&] { return proc_file(pid, "syscall").rfind("4 ", 0) == 0; }, 60);
}

// Writes `what` into a FIFO once some process has it open for reading
// (waiting up to `seconds` for that).
inline bool poke_fifo(const std::string &fifo, int seconds = 120, const std::string &what = "g") {
    int fd = -1;
    if (!poll_until([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
                    seconds))
        return false;
    bool ok = ::write(fd, what.data(), what.size()) == ssize_t(what.size());
    ::close(fd);
    return ok;
}

// A private directory under the temporary directory (its real path),
// removed with what is in it. `path` is empty when it could not be made.
struct TempDir {
    std::string path;
    TempDir() {
        std::error_code ec;
        std::string tmpl =
            (std::filesystem::temp_directory_path(ec) / "orvik-test.XXXXXX").string();
        if (!ec && ::mkdtemp(tmpl.data()))
            path = std::filesystem::canonical(tmpl, ec).string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// `s` quoted for the shell.
inline std::string shell_quote(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

#define HOST_SKIP_UNLESS_TRACEABLE(prog)                                                           \
    do {                                                                                           \
        std::string why_ = ::host_test::cannot_trace();                                            \
        if (why_.empty())                                                                          \
            why_ = ::host_test::cannot_run(prog);                                                  \
        if (!why_.empty())                                                                         \
            GTEST_SKIP() << why_;                                                                  \
    } while (0)

} // namespace host_test
