/*
 * Finds or builds the module for a traced program and keeps built modules in a cache directory.
 * module_for drives it: it names the module after the program, the request and the build tools,
 * checks owners and modes on the way to it, and returns a cached file or runs the builder in a
 * child process. A new module is written under a temporary name, renamed into place, and the cache
 * is then trimmed. Runs share state only through the file system: modification times order the
 * trimming, and the process ID in a temporary name tells a running build from a stopped one.
 */
#include "module_cache.h"

#include "libpath.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "status_line.h"

extern char **environ;

namespace orvik::run {

namespace {

// Reads a whole small file; false if it cannot be read.
bool slurp(const std::string &path, std::string *out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out->append(buf, size_t(n));
    ::close(fd);
    // n is 0 only at the end of the file. After a read error it is -1, and *out may hold the part
    // read so far.
    return n == 0;
}

// FNV-1a, 64 bits: a cache key, not a defence (the cache is the user's own).
struct Fnv {
    uint64_t h = 0xcbf29ce484222325ull;
    void add(const void *data, size_t n) {
        auto *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < n; ++i)
            h = (h ^ p[i]) * 0x100000001b3ull;
    }
    // The terminating null is hashed too, so "ab" then "c" gives another key than "a" then "bc".
    void add(const std::string &s) { add(s.data(), s.size() + 1); }
    std::string hex() const {
        char b[17];
        std::snprintf(b, sizeof b, "%016llx", (unsigned long long)h);
        return b;
    }
};

// A file's identity for the key: which file it is and when it changed.
std::string file_identity(const std::string &path) {
    // stat follows links, so this identifies the file a link leads to. "missing" is a usable part
    // of a key: the key changes once the file appears.
    struct stat st;
    if (::stat(path.c_str(), &st) < 0)
        return "missing";
    char b[160];
    std::snprintf(b, sizeof b, "%llu:%llu:%lld:%lld.%09ld", (unsigned long long)st.st_dev,
                  (unsigned long long)st.st_ino, (long long)st.st_size,
                  (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return b;
}

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    // "/usr/bin/x" gives "/usr/bin", "/x" gives "/", and "x" gives ".".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string self_exe() {
    char buf[PATH_MAX];
    // readlink does not terminate what it writes, so one byte is kept back for the null.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    buf[n] = 0;
    return buf;
}

// Reads pieces of a file at offsets, within its size (an executable's
// headers and notes; not the whole of it, which may be large).
class FileReader {
  public:
    explicit FileReader(const std::string &path) {
        // When the open fails or the file is not a regular one, size_ stays 0 and read refuses any
        // request for bytes before it reaches the descriptor.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
            size_ = uint64_t(st.st_size);
    }
    ~FileReader() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    FileReader(const FileReader &) = delete;
    FileReader &operator=(const FileReader &) = delete;

    bool read(uint64_t off, void *out, size_t n) const {
        // Subtracting avoids the overflow that off + n could have with offsets from a damaged
        // header. With size 100, off 90 and n 20, 20 > 10 refuses the read.
        if (off > size_ || n > size_ - off)
            return false;
        for (size_t got = 0; got < n;) {
            ssize_t r = ::pread(fd_, static_cast<char *>(out) + got, n - got, off_t(off + got));
            if (r < 0 && errno == EINTR)
                continue;
            // 0 here means that the file became shorter after its size was taken.
            if (r <= 0)
                return false;
            got += size_t(r);
        }
        return true;
    }
    template <typename T> bool get(uint64_t off, T *out) const {
        return read(off, out, sizeof *out);
    }
    uint64_t size() const { return size_; }

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// The 32-bit and 64-bit ELF records have the same field names, so one body serves both;
// read_build_id picks the types from the file's class byte.
template <typename Ehdr, typename Phdr, typename Shdr, typename Nhdr>
std::string build_id_of(const FileReader &f) {
    Ehdr eh;
    if (!f.get(0, &eh))
        return "";
    // The notes: from the sections when there are section headers, else
    // from the note segments.
    std::vector<std::pair<uint64_t, uint64_t>> notes;
    // A table whose entry size differs from the struct is not walked, since the offsets computed
    // from sizeof would be wrong.
    for (unsigned i = 0; eh.e_shentsize == sizeof(Shdr) && i < eh.e_shnum; ++i) {
        Shdr sh;
        if (f.get(eh.e_shoff + uint64_t(i) * sizeof(Shdr), &sh) && sh.sh_type == SHT_NOTE)
            notes.push_back({sh.sh_offset, sh.sh_size});
    }
    for (unsigned i = 0; notes.empty() && eh.e_phentsize == sizeof(Phdr) && i < eh.e_phnum; ++i) {
        Phdr ph;
        if (f.get(eh.e_phoff + uint64_t(i) * sizeof(Phdr), &ph) && ph.p_type == PT_NOTE)
            notes.push_back({ph.p_offset, ph.p_filesz});
    }
    for (auto [off, size] : notes) {
        // The size comes from the file, so the buffer is capped at 1 MiB whatever the header
        // claims.
        std::string note(size_t(std::min<uint64_t>(size, 1 << 20)), '\0');
        if (!f.read(off, note.data(), note.size()))
            continue;
        for (size_t at = 0; at + sizeof(Nhdr) <= note.size();) {
            Nhdr n;
            std::memcpy(&n, note.data() + at, sizeof n);
            uint64_t name = at + sizeof(Nhdr);
            // Name and descriptor are each padded to four bytes. For a note at 0 with a 4-byte
            // name and a 20-byte descriptor, name is 12, desc 16 and next 36. The sums are 64-bit,
            // so two 32-bit lengths cannot wrap.
            uint64_t desc = name + ((uint64_t(n.n_namesz) + 3) & ~uint64_t(3));
            uint64_t next = desc + ((uint64_t(n.n_descsz) + 3) & ~uint64_t(3));
            // This keeps the reads of name and descriptor below inside the buffer. next is at
            // least one header past at, so the loop also ends on notes of zero length.
            if (next > note.size())
                break;
            if (n.n_type == NT_GNU_BUILD_ID && n.n_namesz == 4 &&
                note.compare(name, 4, std::string("GNU\0", 4)) == 0 && n.n_descsz > 0) {
                std::string hex;
                char b[3];
                for (uint64_t i = 0; i < n.n_descsz; ++i) {
                    std::snprintf(b, sizeof b, "%02x", (unsigned char)note[desc + i]);
                    hex += b;
                }
                return hex;
            }
            at = size_t(next);
        }
    }
    return "";
}

// Makes dir and what is missing above it, each new one 0700.
bool make_dirs(const std::string &dir) {
    // "/a/b" makes "/a" and then "/a/b"; starting at 1 leaves out "/". EEXIST is accepted for a
    // part that is already there or that another process has just made, and the final stat checks
    // that the result is a directory.
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/')
            continue;
        std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) < 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The problem with one directory on the way to the cache, or "".
std::string unsafe_ancestor(const std::string &path, const struct stat &st, bool last) {
    uid_t me = ::geteuid();
    // This comes before the link test, so a link that another user owns is refused as well.
    if (st.st_uid != me && st.st_uid != 0)
        return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (S_ISLNK(st.st_mode))
        return "";
    // A sticky directory such as /tmp (mode 1777) passes on the way, because others cannot rename
    // or remove entries they do not own there. As the last directory it fails, because others
    // could still create files in it.
    if ((st.st_mode & 022) && (last || !(st.st_mode & S_ISVTX)))
        return path + " is writable by others";
    // Root may own the directories above, but the cache directory itself must belong to the
    // effective user.
    if (last && st.st_uid != me)
        return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return "";
}

// Every directory from / down to path (lstat: a link is judged where it
// is, and the caller checks again where it leads).
std::string unsafe_chain(const std::string &path) {
    // "/home/u/c" gives "/", "/home", "/home/u" and "/home/u/c". The path has to be absolute, as
    // the walk starts at the root.
    std::vector<std::string> parts = {"/"};
    for (size_t at = 1; at < path.size(); ++at)
        if (path[at] == '/')
            parts.push_back(path.substr(0, at));
    if (path != "/")
        parts.push_back(path);
    for (size_t i = 0; i < parts.size(); ++i) {
        struct stat st;
        if (::lstat(parts[i].c_str(), &st) < 0)
            return parts[i] + ": " + std::strerror(errno);
        if (std::string why = unsafe_ancestor(parts[i], st, i + 1 == parts.size()); !why.empty())
            return why;
    }
    return "";
}

// Runs orvik-build PROG -o OUT -f F...; its messages (standard output and
// error) in *said. True when it built the module. Each step it announces
// (ORVIK_BUILD_STATUS_FD: "describe", "compile") goes to `step` as it
// begins. SIGINT and SIGTERM are blocked in the caller: one that comes
// while the builder runs ends the builder's process group (the compilers
// it started with it) and is given back in *interrupted.
bool run_builder(const std::string &builder, const ModuleRequest &req, const std::string &out,
                 std::string *said, int *interrupted,
                 const std::function<void(const std::string &)> &step,
                 const std::function<void()> &waiting) {
    // Made before the fork: the child only execs.
    std::vector<std::string> args = {builder, req.program, "-o", out};
    for (const std::string &f : req.functions) {
        args.push_back("-f");
        args.push_back(f);
    }
    for (const std::string &l : limit_options(req))
        args.push_back(l);
    // These pointers lead into the strings in args, so args must not change between here and the
    // exec. The same holds for env and envp.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its steps come on descriptor 3.
    constexpr int STATUS_FD = 3;
    // An inherited value is dropped in the copy below, so the builder sees this one alone. 22 is
    // the length of the name with its "=".
    std::vector<std::string> env = {"ORVIK_BUILD_STATUS_FD=" + std::to_string(STATUS_FD)};
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "ORVIK_BUILD_STATUS_FD=", 22) != 0)
            env.push_back(*e);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int p[2], st_pipe[2];
    if (::pipe2(p, O_CLOEXEC) < 0) {
        *said = std::string("orvik-run: pipe: ") + std::strerror(errno) + "\n";
        return false;
    }
    // The reading end must not block, because take_steps reads until nothing is left and would
    // otherwise hang the loop.
    if (::pipe2(st_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        *said = std::string("orvik-run: pipe: ") + std::strerror(errno) + "\n";
        ::close(p[0]);
        ::close(p[1]);
        return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        *said = std::string("orvik-run: fork: ") + std::strerror(errno) + "\n";
        for (int fd : {p[0], p[1], st_pipe[0], st_pipe[1]})
            ::close(fd);
        return false;
    }
    if (pid == 0) {
        // Its own group, so that an interruption ends all of it; with the
        // signals orvik-run blocks let through again.
        ::setpgid(0, 0);
        // A signal mask survives exec. Without this the builder would inherit the blocked SIGTERM
        // and the kill below would not end it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Blocking for the writer: a step is a few bytes.
        int flags = ::fcntl(st_pipe[1], F_GETFL);
        ::fcntl(st_pipe[1], F_SETFL, flags & ~O_NONBLOCK);
        ::dup2(st_pipe[1], STATUS_FD);
        ::dup2(p[1], 1);
        ::dup2(p[1], 2);
        // The builder gets an empty standard input, so it cannot take what was meant for the
        // traced command or the terminal.
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, 0);
        ::execve(builder.c_str(), argv.data(), envp.data());
        // Standard error is the message pipe by now, so this text arrives in *said. _exit ends the
        // child without flushing the stdio buffers it copied from the parent.
        std::fprintf(stderr, "orvik-run: %s: %s\n", builder.c_str(), std::strerror(errno));
        _exit(127);
    }
    ::close(p[1]);
    ::close(st_pipe[1]);
    // Holds the start of a line whose end has not arrived: "desc" and then "ribe\n" is reported
    // once, as "describe".
    std::string steps;
    bool steps_open = true;
    // The steps announced so far, each whole line once; at the pipe's end
    // it is not polled again.
    auto take_steps = [&] {
        char b[256];
        ssize_t n = -1;
        while (steps_open && (n = ::read(st_pipe[0], b, sizeof b)) != 0) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // EAGAIN means only that the pipe is empty for now; any other error ends the
                // reading of steps.
                steps_open = errno == EAGAIN;
                break;
            }
            steps.append(b, size_t(n));
        }
        // n is 0 only when the writing end is closed everywhere. Polling such a pipe would return
        // at once each time and make the loop spin.
        steps_open = steps_open && n != 0;
        for (size_t nl; (nl = steps.find('\n')) != std::string::npos; steps.erase(0, nl + 1))
            if (step)
                step(steps.substr(0, nl));
    };
    // Both sides set the group: whichever runs first, the kill below
    // reaches it.
    ::setpgid(pid, pid);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    char buf[4096];
    for (;;) {
        struct timespec zero = {0, 0};
        // The signals are blocked, so they stay pending until this call takes them without
        // waiting. A later one is taken as well but changes nothing. *interrupted has to be 0 on
        // entry, or the builder's group is never sent SIGTERM.
        if (int sig = sigtimedwait(&stops, nullptr, &zero); sig > 0 && !*interrupted) {
            *interrupted = sig;
            ::kill(-pid, SIGTERM);
        }
        // Its messages and its steps, in the order they came; the step
        // pipe is not waited on to its end (the compilers inherit it).
        pollfd pf[2] = {{p[0], POLLIN, 0}, {steps_open ? st_pipe[0] : -1, POLLIN, 0}};
        // The timeout brings the loop back to the signal check and to waiting() at least about ten
        // times a second while the builder is silent. poll ignores an entry whose descriptor is
        // -1.
        int ready = ::poll(pf, 2, 100);
        take_steps();
        if (waiting)
            waiting();
        // POLLHUP must lead to a read too: at the end of the pipe it can come without POLLIN, and
        // only the read that returns 0 ends the loop. A poll that failed, for example with EINTR,
        // is tried again.
        if (ready <= 0 || !(pf[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // The end comes when no process holds the writing end any more, which is why the parent
        // closed its own copy after the fork.
        if (n <= 0)
            break;
        said->append(buf, size_t(n));
    }
    ::close(p[0]);
    // Picks up steps written between the last poll and the end of the messages.
    take_steps();
    ::close(st_pipe[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A build that was interrupted counts as failed even if the builder still exited with 0.
    return !*interrupted && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// What orvik-build said, for the user: orvik-gen's sentences as
// orvik-run's own, without orvik-build's closing "no module built".
void relay_builder_messages(const std::string &said,
                            const std::function<void(const std::string &)> &say) {
    size_t at = 0;
    while (at < said.size()) {
        size_t nl = said.find('\n', at);
        // The last line may lack its newline; the rest of the text is then taken as a line.
        std::string l = said.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? said.size() : nl + 1;
        if (l.empty() || l.rfind("orvik-build: no module built for ", 0) == 0)
            continue;
        // 11 is the length of "orvik-gen: ", so "orvik-gen: no symbol" becomes "orvik-run: no
        // symbol".
        if (l.rfind("orvik-gen: ", 0) == 0)
            l = "orvik-run: " + l.substr(11);
        say(l);
    }
}

} // namespace

bool resolve_program(const std::string &prog, std::string *path, std::string *why) {
    auto check = [](const std::string &p, int *err) {
        struct stat st;
        if (::stat(p.c_str(), &st) < 0) {
            *err = errno;
            return false;
        }
        // Tested before access, because a directory that may be searched would pass X_OK.
        if (S_ISDIR(st.st_mode)) {
            *err = EISDIR;
            return false;
        }
        if (!S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) < 0) {
            *err = EACCES;
            return false;
        }
        return true;
    };
    int err = 0;
    // A name with a slash is not looked up on PATH, and *path keeps it as given, with links
    // unresolved.
    if (prog.find('/') != std::string::npos) {
        if (check(prog, &err)) {
            *path = prog;
            return true;
        }
        *why = prog + ": " + std::strerror(err);
        return false;
    }
    const char *env = std::getenv("PATH");
    std::string dirs = env ? env : "/bin:/usr/bin";
    bool denied = false;
    for (size_t at = 0; at <= dirs.size();) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string dir = dirs.substr(at, colon - at);
        at = colon + 1;
        std::string cand = (dir.empty() ? "." : dir) + "/" + prog;
        if (check(cand, &err)) {
            *path = cand;
            return true;
        }
        // One candidate that exists but cannot be run is remembered, so the user reads "Permission
        // denied" even when the later directories lack the name altogether.
        denied |= err == EACCES;
    }
    *why = prog + (denied ? ": Permission denied" : ": command not found");
    return false;
}

std::string read_build_id(const std::string &path) {
    FileReader f(path);
    // get takes the size from the array type, so all EI_NIDENT bytes are read and a shorter file
    // gives "".
    unsigned char ident[EI_NIDENT];
    if (!f.get(0, &ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return "";
    if (ident[EI_CLASS] == ELFCLASS32)
        return build_id_of<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Nhdr>(f);
    if (ident[EI_CLASS] == ELFCLASS64)
        return build_id_of<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Nhdr>(f);
    return "";
}

std::string cache_dir() {
    const char *sudo_uid = std::getenv("SUDO_UID");
    // Root reached through sudo by another user does not use HOME or XDG_CACHE_HOME. A directory
    // of the calling user's would fail the owner check, which accepts only the effective user and
    // root. atol gives 0 for text that is not a number, which counts as not under sudo.
    bool under_sudo = ::geteuid() == 0 && sudo_uid && std::atol(sudo_uid) != 0;
    std::string root;
    if (!under_sudo) {
        const char *xdg = std::getenv("XDG_CACHE_HOME");
        const char *home = std::getenv("HOME");
        // A relative value is passed over, because unsafe_chain walks down from the root.
        if (xdg && xdg[0] == '/')
            root = xdg;
        else if (home && home[0] == '/')
            root = std::string(home) + "/.cache";
    }
    if (root.empty()) {
        struct passwd *pw = ::getpwuid(::geteuid());
        root = std::string(pw && pw->pw_dir && pw->pw_dir[0] == '/' ? pw->pw_dir : "/") + "/.cache";
    }
    std::string dir;
    // Runs of slashes are squeezed: "/x/" gives "/x/orvik". Otherwise the comparison with
    // realpath's result in unsafe_dir would differ for a path without links.
    for (char c : root + "/orvik")
        if (c != '/' || dir.empty() || dir.back() != '/')
            dir += c;
    return dir;
}

std::string unsafe_dir(const std::string &dir) {
    // The path is judged twice: first as written, which covers the links on it, then as resolved,
    // which covers the directories those links lead to.
    if (std::string why = unsafe_chain(dir); !why.empty())
        return why;
    char real[PATH_MAX];
    if (!::realpath(dir.c_str(), real))
        return dir + ": " + std::strerror(errno);
    return real == dir ? "" : unsafe_chain(real);
}

std::string unsafe_file(const std::string &path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW turns a link into ELOOP.
    // The checks below use fstat on the descriptor, so they judge the very file that was opened.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // "missing" is a fixed word that module_for compares with, to tell an ordinary first build
    // from a file it must warn about.
    if (fd < 0)
        return errno == ENOENT  ? "missing"
               : errno == ELOOP ? path + " is a symbolic link"
                                : path + ": " + std::strerror(errno);
    struct stat st;
    int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc < 0)
        return path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file";
    // Stricter than unsafe_module: a file owned by root passes only when running as root.
    if (st.st_uid != ::geteuid())
        return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_mode & 022)
        return path + " is writable by others";
    return "";
}

const char *const MODULE_RULE =
    "a module is loaded only from a file that root or the user orvik-run runs as owns, in "
    "directories they own, none of them writable by anyone else";

std::string unsafe_module(const std::string &path) {
    if (path.empty())
        return "no module named";
    // judge starts at the root, so a relative path gets the working directory in front and the
    // directories above it are judged as well.
    std::string abs = path;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return std::string("the working directory: ") + std::strerror(errno);
        abs = std::string(cwd) + "/" + path;
    }
    // The file as the loader will open it: whoever may change a directory
    // or a link on the way may change what it opens.
    auto judge = [](const std::string &file) -> std::string {
        uid_t me = ::geteuid();
        // Doubled slashes add no extra part: "/a//m.so" gives "/", "/a" and the file.
        std::vector<std::string> parts = {"/"};
        for (size_t at = 1; at < file.size(); ++at)
            if (file[at] == '/' && file[at - 1] != '/')
                parts.push_back(file.substr(0, at));
        parts.push_back(file);
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string &p = parts[i];
            bool last = i + 1 == parts.size();
            struct stat st;
            if (::lstat(p.c_str(), &st) < 0)
                return p + ": " + std::strerror(errno);
            if (st.st_uid != me && st.st_uid != 0)
                return p + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
            if (S_ISLNK(st.st_mode))
                continue; // its mode means nothing; where it leads is judged below
            if (!last && !S_ISDIR(st.st_mode))
                return p + ": " + std::strerror(ENOTDIR);
            if (last && !S_ISREG(st.st_mode))
                return p + " is not a regular file";
            // The sticky bit excuses a directory on the way but not the file itself, whose
            // contents others could then change.
            if ((st.st_mode & 022) && (last || !(st.st_mode & S_ISVTX)))
                return p + " is writable by others";
        }
        return "";
    };
    if (std::string why = judge(abs); !why.empty())
        return why;
    char real[PATH_MAX];
    if (!::realpath(abs.c_str(), real))
        return abs + ": " + std::strerror(errno);
    // A different real path means that links were followed, so the directories and the file they
    // lead to are judged too.
    return real == abs ? "" : judge(real);
}

std::string find_builder() {
    std::string exe = self_exe();
    if (exe.empty())
        return "";
    std::string dir = dir_of(exe);
    // The directory above is tried first and wins when both hold a builder.
    for (const std::string &cand : {dir + "/../orvik-build", dir + "/orvik-build"})
        if (::access(cand.c_str(), X_OK) == 0)
            return cand;
    return "";
}

std::vector<std::string> limit_options(const ModuleRequest &req) {
    std::vector<std::string> out;
    // A negative value means that no limit was asked for, while 0 is passed on. A max_procs of 64
    // gives "--max-procs=64".
    for (auto [name, value] : {std::pair{"--max-procs=", req.max_procs},
                               std::pair{"--max-threads=", req.max_threads},
                               std::pair{"--max-skipped=", req.max_skipped}})
        if (value >= 0)
            out.push_back(name + std::to_string(value));
    return out;
}

std::string module_objects(const std::string &builder) {
    std::string tools = dir_of(builder);
    std::string installed = tools + "/../lib/orvik/liborvik_module_base.a";
    struct stat st;
    // The second path is returned without a check; if nothing is there, file_identity puts
    // "missing" in the key.
    return ::stat(installed.c_str(), &st) == 0 ? installed
                                               : tools + "/../module/liborvik_module_base.a";
}

std::string cache_name(const ModuleRequest &req, const std::string &builder) {
    char real[PATH_MAX];
    // With links resolved, two names for one program share one module.
    std::string program = ::realpath(req.program.c_str(), real) ? real : req.program;
    std::string build_id = read_build_id(program);
    // Without a build ID the whole content is hashed, so a changed program still gets another
    // name.
    if (build_id.empty()) {
        std::string bytes;
        Fnv content;
        if (slurp(program, &bytes))
            content.add(bytes.data(), bytes.size());
        build_id = "nobuildid-" + content.hex();
    }
    // orvik-build names its orvik-gen and its module objects: orvik-gen
    // beside it, the objects in ../module (the build tree) or ../lib/orvik
    // (installed).
    std::string tools = dir_of(builder);
    std::string script;
    slurp(builder, &script);
    Fnv key;
    // Changing this text changes every key, so no module cached before would be found again.
    key.add("orvik-run module cache 1");
    key.add("program " + program);
    // The order counts: the same functions named in another order give another key. The word in
    // front keeps a function from being taken for a limit or a library of the same text.
    for (const std::string &f : req.functions)
        key.add("function " + f);
    // A library's module is good for that build of it only: a changed
    // library (a new build id, or other bytes) builds a new one.
    std::string name, lib, why;
    for (const std::string &f : req.functions)
        if (orvik_gen::split_library(f, &name, &lib)) {
            // A library that is not found is still added, with an empty path and ID, so the key
            // changes once it can be found.
            std::string path = orvik_gen::find_library(program, lib, &why);
            std::string id = path.empty() ? "" : read_build_id(path);
            if (id.empty() && !path.empty()) {
                std::string bytes;
                Fnv content;
                if (slurp(path, &bytes))
                    content.add(bytes.data(), bytes.size());
                id = "nobuildid-" + content.hex();
            }
            key.add("library " + lib + " " + path + " " + id);
        }
    // Only limits asked for: a module with the module's own keeps its key.
    for (const std::string &l : limit_options(req))
        key.add("limit " + l);
    key.add("builder " + file_identity(builder));
    key.add(script);
    key.add("gen " + file_identity(tools + "/orvik-gen"));
    key.add("objects " + file_identity(module_objects(builder)));
    // cache_entries recognises modules by this ".so" ending.
    return build_id + "-" + key.hex() + ".so";
}

namespace {

// What a cache directory holds: its modules, and the files of builds that
// were stopped (".building-PID-NAME" of a process that is gone; those of a
// build going on are not listed).
struct CacheEntry {
    std::string path;
    timespec used;  // its modification time: built or last taken
    uint64_t bytes; // on disk
    bool leftover;  // of a stopped build
};

std::vector<CacheEntry> cache_entries(const std::string &dir) {
    std::vector<CacheEntry> out;
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        bool leftover = name.rfind(".building-", 0) == 0;
        if (leftover) {
            // 10 is the length of ".building-". Text that is not a number gives 0 and is skipped,
            // which also keeps kill from addressing a process group. Signal 0 sends nothing; only
            // ESRCH proves the process gone, since EPERM means it exists under another user.
            long pid = std::strtol(name.c_str() + 10, nullptr, 10);
            if (pid <= 0 || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
                continue;
        } else if (name[0] == '.' || name.size() < 4 || name.compare(name.size() - 3, 3, ".so")) {
            continue;
        }
        std::string path = dir + "/" + name;
        struct stat st;
        // lstat measures a link itself, which is also what unlink would remove.
        if (::lstat(path.c_str(), &st) < 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            continue;
        // st_blocks counts units of 512 bytes: 8 blocks are 4096 bytes.
        out.push_back({path, st.st_mtim, uint64_t(st.st_blocks) * 512, leftover});
    }
    ::closedir(d);
    return out;
}

} // namespace

uint64_t cache_limit(const char *setting, std::string *warning) {
    if (!setting)
        return CACHE_MAX_DEFAULT;
    std::string v = setting;
    // digits, an optional fraction, an optional unit: 2G, 1.5G, 500MB, 64KiB
    size_t at = 0;
    // "1.5G" gives n = 1, then 1.5, and with shift 30 the result is 1610612736. MB and MiB both
    // mean 2 to the 20th.
    double n = 0;
    bool digits = false;
    while (at < v.size() && v[at] >= '0' && v[at] <= '9')
        n = n * 10 + (v[at++] - '0'), digits = true;
    if (at < v.size() && v[at] == '.') {
        double scale = 0.1;
        for (++at; at < v.size() && v[at] >= '0' && v[at] <= '9'; ++at, scale /= 10)
            n += (v[at] - '0') * scale, digits = true;
    }
    std::string unit;
    // Everything after the number is taken as the unit, so "5 G" or "5Gx" matches no entry and
    // ends in the warning.
    for (; at < v.size(); ++at)
        unit += char(std::toupper((unsigned char)v[at]));
    static const struct {
        const char *name;
        int shift;
    } units[] = {{"", 0},   {"B", 0},    {"K", 10},   {"KB", 10}, {"KIB", 10}, {"M", 20},
                 {"MB", 20}, {"MIB", 20}, {"G", 30},   {"GB", 30}, {"GIB", 30}, {"T", 40},
                 {"TB", 40}, {"TIB", 40}};
    for (const auto &u : units) {
        if (!digits || unit != u.name)
            continue;
        double bytes = std::ldexp(n, u.shift);
        // The bound lies just under 2 to the 63rd, so the conversion from double is defined. A
        // larger value leaves the loop without a match and gets the warning.
        if (bytes < 9.2e18)
            return uint64_t(bytes);
    }
    *warning = "ORVIK_CACHE_MAX=" + v +
               " is not a size (such as 500M or 2G; 0: no limit): the cache is kept to 1G";
    return CACHE_MAX_DEFAULT;
}

CacheUse trim_cache(const std::string &dir, uint64_t limit, const std::string &keep) {
    CacheUse removed;
    std::vector<CacheEntry> entries = cache_entries(dir);
    uint64_t total = 0;
    for (const CacheEntry &e : entries)
        total += e.bytes;
    // The stopped builds' files first, then the modules used least recently.
    std::sort(entries.begin(), entries.end(), [](const CacheEntry &a, const CacheEntry &b) {
        if (a.leftover != b.leftover)
            return a.leftover;
        if (a.used.tv_sec != b.used.tv_sec)
            return a.used.tv_sec < b.used.tv_sec;
        if (a.used.tv_nsec != b.used.tv_nsec)
            return a.used.tv_nsec < b.used.tv_nsec;
        return a.path < b.path;
    });
    for (const CacheEntry &e : entries) {
        // Leftovers sort first and go whatever the limit is; the first module met within the limit
        // ends the loop. With limit 100 and modules of 60, 50 and 30 from oldest to newest, the 60
        // goes and 80 remains.
        if (!e.leftover && (limit == 0 || total <= limit))
            break;
        // The module to keep stays even if it alone exceeds the limit. A file that cannot be
        // removed still counts in total, so newer ones may go in its place.
        if (e.path == keep || ::unlink(e.path.c_str()) < 0)
            continue;
        total -= e.bytes;
        removed.modules += !e.leftover;
        removed.bytes += e.bytes;
    }
    return removed;
}

bool clean_cache(const std::string &dir, CacheUse *removed, std::string *why) {
    *removed = {};
    bool ok = true;
    // Files of builds still going on are not listed, so they survive a full cleaning.
    for (const CacheEntry &e : cache_entries(dir)) {
        if (::unlink(e.path.c_str()) < 0) {
            // A file that is already gone is neither an error nor counted. Only the first failure
            // is reported, and the remaining files are still tried.
            if (errno != ENOENT && ok) {
                *why = e.path + ": " + std::strerror(errno);
                ok = false;
            }
            continue;
        }
        removed->modules += !e.leftover;
        removed->bytes += e.bytes;
    }
    return ok;
}

// An empty path in the result means failure, and say has then been told why unless the builder
// failed without a message. With SIGINT and SIGTERM blocked by the caller, run_builder can collect
// them. After a build for this run only, temp_dir is set beside path.
ModuleFile module_for(const ModuleRequest &req,
                      const std::function<void(const std::string &)> &say, StatusLine *status) {
    ModuleFile m;
    std::string builder = find_builder();
    if (builder.empty()) {
        say("orvik-run: cannot build a module for " + req.program + ": orvik-build is not beside " +
            self_exe() + " (install orvik whole, or give the module with -m MODULE.so)");
        return m;
    }
    std::string name = cache_name(req, builder);
    std::string dir = cache_dir();
    std::string where;
    // The directories are made first, because unsafe_dir reports a part that does not exist as a
    // problem.
    std::string why = make_dirs(dir) ? unsafe_dir(dir) : dir + ": " + std::strerror(errno);
    if (why.empty()) {
        std::string path = dir + "/" + name;
        std::string file = unsafe_file(path);
        if (file.empty()) {
            // Used now: the last to go when the cache is trimmed.
            const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
            ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
            m.path = path;
            return m;
        }
        // The file in the way needs no removal: the rename below replaces it, and if it is a link,
        // the link and not its target.
        if (file != "missing")
            say("orvik-run: warning: not using the cached module: " + file + "; building it anew");
        where = dir;
    } else {
        // Nowhere safe to keep it: built for this run only, in a
        // directory of our own.
        say("orvik-run: warning: not using the module cache " + dir + ": " + why +
            "; the module is built for this run only");
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/orvik-run.XXXXXX";
        // mkdtemp writes the final name into its argument, so it needs a writable buffer that ends
        // in a null.
        std::vector<char> t(templ.begin(), templ.end());
        t.push_back(0);
        if (!::mkdtemp(t.data())) {
            say("orvik-run: " + templ + ": " + std::strerror(errno));
            return m;
        }
        where = m.temp_dir = t.data();
    }
    std::string final_path = where + "/" + name;
    // The temporary file is in the same directory, so the rename stays on one file system and
    // others see the whole module or none. The process ID keeps two runs that build the same
    // module apart.
    std::string tmp = where + "/.building-" + std::to_string(::getpid()) + "-" + name;
    std::string said;
    // "building" once the module is compiled: a program that orvik-gen
    // refuses is refused without it.
    auto step = [&](const std::string &what) {
        // "describe" changes only the status line, while "compile" also prints a message. status
        // may be null.
        if (what == "describe" && status)
            status->set("reading " + req.program);
        if (what != "compile")
            return;
        if (status)
            status->hide();
        say("orvik-run: building the module for " + req.program);
        if (status)
            status->set("compiling the module for " + req.program);
    };
    bool built = run_builder(builder, req, tmp, &said, &m.interrupted, step, [status] {
        if (status)
            status->tick();
    });
    if (status)
        status->clear();
    // The mode is set before the rename, so the file never has the final name with bits that
    // unsafe_file would refuse.
    if (built && ::chmod(tmp.c_str(), 0600) == 0 &&
        ::rename(tmp.c_str(), final_path.c_str()) == 0) {
        // orvik-gen's warnings (no debug information, ...) still count.
        relay_builder_messages(said, say);
        m.path = final_path;
        // A module built for this run only leaves the cache as it is, with nothing to trim.
        if (m.temp_dir.empty()) {
            std::string warning;
            uint64_t limit = cache_limit(std::getenv("ORVIK_CACHE_MAX"), &warning);
            if (!warning.empty())
                say("orvik-run: warning: " + warning);
            trim_cache(where, limit, final_path);
        }
        return m;
    }
    // Saved before unlink can overwrite it. It is used only when the build succeeded and chmod or
    // rename failed.
    int e = errno;
    ::unlink(tmp.c_str());
    if (built)
        say("orvik-run: cannot keep the module in " + where + ": " + std::strerror(e));
    else if (m.interrupted)
        say(std::string("orvik-run: ") + (m.interrupted == SIGINT ? "SIGINT" : "SIGTERM") +
            " while building the module for " + req.program + ": nothing was traced");
    else
        relay_builder_messages(said, say);
    // rmdir removes only an empty directory, so the unlink above has to come first. Clearing
    // temp_dir then keeps the result from naming a directory that is gone.
    if (!m.temp_dir.empty())
        ::rmdir(m.temp_dir.c_str());
    m.temp_dir.clear();
    return m;
}

} // namespace orvik::run
