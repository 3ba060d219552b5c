// orvik-run: runs a command (or takes a running process) under the
// module, streams the trace and stops the session cleanly.
//
// Exit status: 2 usage error; 1 nothing could be traced (a program that
// is not there or cannot be traced, a module that cannot be loaded), the
// session reported errors, or its trace or summary could not be written;
// otherwise the command's own status (128+N when signal N killed it).
// After SIGINT, SIGTERM or a reader of the trace that went away, the
// tracing stops, every traced process is left running, and orvik-run
// waits for the command it started and exits with its status (a second
// signal: at once, with 128+N; with -x it exits 0 unless the process
// ended).
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "exec_check.h"
#include "host/world.h"
#include "module_cache.h"
#include "mount.h"
#include "options.h"
#include "session.h"
#include "status_line.h"
#include "summary.h"

#ifndef ORVIK_RUN_VERSION
#define ORVIK_RUN_VERSION "0"
#endif

using namespace orvik::run;

namespace {

// Standard input, output and error that are closed get /dev/null, so that
// no file orvik-run opens takes their numbers (and the trace or a message
// lands in it); close-on-exec, so the command still finds them closed.
// True when standard output was closed.
bool hold_standard_fds() {
    bool out_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        out_closed |= fd == 1;
        int null = ::open("/dev/null", (fd ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (null >= 0 && null != fd) {
            ::dup3(null, fd, O_CLOEXEC);
            ::close(null);
        }
    }
    return out_closed;
}

std::string proc_file(pid_t pid, const char *name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string status_field(const std::string &status, const char *field) {
    std::string key = std::string("\n") + field + ":";
    size_t at = ("\n" + status).find(key);
    if (at == std::string::npos)
        return "";
    at = status.find_first_not_of(" \t", at + key.size() - 1);
    return at == std::string::npos ? "" : status.substr(at, status.find('\n', at) - at);
}

uint64_t hex_field(const std::string &status, const char *field) {
    return std::strtoull(status_field(status, field).c_str(), nullptr, 16);
}

// Why process pid cannot be traced, when that can be told before trying
// (and better than the attempt would tell it); empty otherwise.
std::string attach_refusal(pid_t pid) {
    if (::kill(pid, 0) < 0 && errno == ESRCH)
        return "no process " + std::to_string(pid);
    std::string status = proc_file(pid, "status");
    std::string tgid = status_field(status, "Tgid");
    if (pid == ::getpid() || tgid == std::to_string(::getpid()))
        return "cannot trace orvik-run itself (process " + std::to_string(pid) + " is orvik-run)";
    std::string comm = status_field(status, "Name");
    std::string who = "process " + std::to_string(pid) + (comm.empty() ? "" : " (" + comm + ")");
    std::string mine = proc_file(::getpid(), "status");
    constexpr int CAP_SYS_PTRACE = 19;
    bool may_ptrace = (hex_field(mine, "CapEff") >> CAP_SYS_PTRACE) & 1;
    uint64_t theirs = hex_field(status, "CapPrm"), ours = hex_field(mine, "CapEff");
    if (!may_ptrace && (theirs & ~ours))
        return "cannot trace " + who +
               ": it holds capabilities that orvik-run does not have, and tracing it would "
               "take CAP_SYS_PTRACE";
    // The kernel's own check, in its read-only form: a process whose
    // namespaces root may not even look at cannot be traced either.
    char link[256];
    std::string ns = "/proc/" + std::to_string(pid) + "/ns/user";
    if (::geteuid() == 0 && may_ptrace && ::readlink(ns.c_str(), link, sizeof link) < 0 &&
        (errno == EACCES || errno == EPERM))
        return "cannot trace " + who + ": " +
               (pid == 1 ? "it is this machine's init process, and the kernel" : "the kernel") +
               " does not let it be inspected or traced, not even by root";
    return "";
}

// --clean-cache: every module of the cache removed, and what that freed.
int clean_module_cache() {
    std::string dir = cache_dir(), why;
    CacheUse removed;
    bool ok = clean_cache(dir, &removed, &why);
    std::printf("orvik-run: removed %zu module%s (%.1f MB) from %s\n", removed.modules,
                removed.modules == 1 ? "" : "s", double(removed.bytes) / (1 << 20), dir.c_str());
    if (!ok)
        std::fprintf(stderr, "orvik-run: cannot remove %s\n", why.c_str());
    return ok ? 0 : 1;
}
// A trace that has shown no line of the module's by then is not one: it
// is refused there, without reading the rest (which may never end, as
// /dev/zero's does not).
constexpr uint64_t TRACE_LOOKAHEAD = 1 << 20;

// The files written at the end (the summary's, the timeline, the folded
// stacks): whether they can be is found out before anything runs, so that
// a wrong path does not cost the whole run (and its status 1 the
// command's own). False after saying why.
bool outputs_writable(const Options &o) {
    const std::pair<const std::string *, const char *> files[] = {
        {&o.summary_file, "the summary"},
        {&o.timeline, "the timeline"},
        {&o.folded, "the folded stacks"},
    };
    for (auto [file, what] : files) {
        if (file->empty())
            continue;
        if (std::string no = unwritable_output(*file); !no.empty()) {
            std::fprintf(stderr, "orvik-run: cannot write %s: %s\n", what, no.c_str());
            return false;
        }
    }
    return true;
}

int summarize_file(const Options &o) {
    if (!outputs_writable(o))
        return 1;
    Summary s;
    if (!o.folded.empty())
        s.keep_stacks();
    const std::string name = o.summary_of == "-" ? "standard input" : o.summary_of;
    int fd = o.summary_of == "-" ? 0 : ::open(o.summary_of.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "orvik-run: %s: %s\n", o.summary_of.c_str(), std::strerror(errno));
        return 1;
    }
    auto is_trace = [&s] { return s.lines() > 0 || s.end_lines() > 0; };
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "orvik-run: %s: %s\n", name.c_str(), std::strerror(errno));
            return 1;
        }
        s.feed(buf, size_t(n));
        if (s.bytes() >= TRACE_LOOKAHEAD && !is_trace()) {
            std::fprintf(stderr,
                         "orvik-run: %s is not a trace: its first MiB holds no line of one\n",
                         name.c_str());
            return 1;
        }
    }
    if (fd)
        ::close(fd);
    s.finish();
    if (!is_trace() && s.other_lines() > 0) {
        std::fprintf(stderr, "orvik-run: %s is not a trace: none of its %llu lines is one\n",
                     name.c_str(), (unsigned long long)s.other_lines());
        return 1;
    }
    if (s.other_lines() > 0)
        std::fprintf(stderr,
                     "orvik-run: warning: %llu line%s of %s %s (the program's own output?); "
                     "the summary leaves %s out\n",
                     (unsigned long long)s.other_lines(), s.other_lines() == 1 ? "" : "s",
                     name.c_str(),
                     s.other_lines() == 1 ? "is not a trace line" : "are not trace lines",
                     s.other_lines() == 1 ? "it" : "them");
    if (!o.folded.empty()) {
        std::string why;
        if (!write_file(o.folded, s.folded(), &why)) {
            std::fprintf(stderr, "orvik-run: cannot write the folded stacks: %s\n", why.c_str());
            return 1;
        }
    }
    std::string text = s.render(o.summary_all ? 0 : Summary::TOP);
    FILE *f = o.summary_file.empty() ? stdout : std::fopen(o.summary_file.c_str(), "w");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = f && std::fflush(f) == 0 && ok;
    int e = errno;
    if (f && f != stdout)
        ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "orvik-run: cannot write the summary to %s: %s\n",
                     o.summary_file.empty() ? "standard output" : o.summary_file.c_str(),
                     std::strerror(e));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    bool out_closed = hold_standard_fds();
    // A reader of the trace that goes away gives EPIPE, which stops the
    // tracing cleanly, instead of a SIGPIPE that would kill orvik-run with
    // the command still traced. A handler, not SIG_IGN: the command must
    // not inherit an ignored SIGPIPE across its exec.
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);

    Parsed parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "orvik-run: %s (try 'orvik-run --help')\n", parsed.error.c_str());
        return 2;
    }
    const Options &o = parsed.options;
    switch (o.action) {
    case Action::Help:
        std::fputs(HELP, stdout);
        return 0;
    case Action::Version:
        std::printf("orvik-run " ORVIK_RUN_VERSION "\n");
        return 0;
    case Action::SummaryOf:
        return summarize_file(o);
    case Action::CleanCache:
        return clean_module_cache();
    case Action::Trace:
        break;
    }
    // From here SIGINT and SIGTERM are taken when orvik-run looks for them
    // (while a module is built, then by the session), never lost in
    // between, even where they came in ignored.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    // Everything that can be refused is refused before anything runs.
    if (!o.mount.empty() && !Mount::available()) {
        std::fprintf(stderr,
                     "orvik-run: %s needs FUSE, and this orvik-run was built without it "
                     "(install libfuse3-dev and build again)\n",
                     o.serve ? "--serve" : "--mount");
        return 1;
    }
    std::string why, prog;
    if (o.whole_machine) {
        std::string missing = host::World::machine_privileges();
        if (!missing.empty()) {
            std::fprintf(stderr, "orvik-run: %s\n", missing.c_str());
            return 1;
        }
    }
    if (o.mode == Mode::Command && !resolve_program(o.command[0], &prog, &why)) {
        std::fprintf(stderr, "orvik-run: %s\n", why.c_str());
        return 1;
    }
    // A program the kernel would not run, told from its bytes, before a
    // module is built for it.
    if (o.mode == Mode::Command) {
        if (std::string no = exec_refusal(prog); !no.empty()) {
            std::fprintf(stderr, "orvik-run: %s\n", no.c_str());
            return 1;
        }
    }
    if (o.mode == Mode::Attach) {
        if (std::string no = attach_refusal(o.pid); !no.empty()) {
            std::fprintf(stderr, "orvik-run: %s\n", no.c_str());
            return 1;
        }
    }
    if (!outputs_writable(o))
        return 1;
    Plan plan;
    if (!o.output.empty()) {
        plan.out_fd = ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (plan.out_fd < 0) {
            std::fprintf(stderr, "orvik-run: %s: %s\n", o.output.c_str(), std::strerror(errno));
            return 1;
        }
        plan.out_name = o.output;
    } else {
        plan.out_closed = out_closed;
    }
    if (!o.module.empty()) {
        plan.module = o.module;
        plan.module_given = true;
        // Checked before the loader maps anything of it: its constructors
        // run as orvik-run, usually as root.
        if (::access(o.module.c_str(), R_OK) < 0) {
            std::fprintf(stderr, "orvik-run: module %s: %s\n", o.module.c_str(),
                         std::strerror(errno));
            return 1;
        }
        if (std::string unsafe = unsafe_module(o.module); !unsafe.empty()) {
            std::fprintf(stderr, "orvik-run: not loading module %s: %s; %s\n", o.module.c_str(),
                         unsafe.c_str(), MODULE_RULE);
            return 1;
        }
    } else {
        std::string traced = o.trace;
        if (!traced.empty()) {
            if (!resolve_program(o.trace, &traced, &why)) {
                std::fprintf(stderr, "orvik-run: -t %s\n", why.c_str());
                return 1;
            }
            if (std::string no = exec_refusal(traced); !no.empty()) {
                std::fprintf(stderr, "orvik-run: -t %s\n", no.c_str());
                return 1;
            }
        } else if (o.mode == Mode::Attach) {
            char exe[4096];
            std::string link = "/proc/" + std::to_string(o.pid) + "/exe";
            ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
            if (n <= 0) {
                std::fprintf(stderr,
                             "orvik-run: cannot tell which program process %d runs (%s): name "
                             "it with -t PROG\n",
                             int(o.pid), std::strerror(errno));
                return 1;
            }
            traced.assign(exe, size_t(n));
        } else {
            traced = prog;
        }
        ModuleRequest req;
        req.program = traced;
        if (!o.functions.empty())
            req.functions = o.functions;
        req.max_procs = o.max_procs;
        req.max_threads = o.max_threads;
        req.max_skipped = o.max_skipped;
        // On a terminal a long build says what it is doing, on a line
        // it clears again.
        StatusLine status = StatusLine::for_stderr();
        ModuleFile m = module_for(
            req, [](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); },
            &status);
        if (m.path.empty())
            return m.interrupted ? 128 + m.interrupted : 1;
        plan.module = m.path;
        plan.module_temp = m.temp_dir;
        plan.traced = traced;
    }
    if (plan.module_given && o.mode == Mode::Command && prog.find('/') != std::string::npos) {
        std::ifstream f(prog, std::ios::binary);
        char h[5] = {};
        f.read(h, 5);
        if (f && std::memcmp(h, "\177ELF", 4) == 0 && h[4] == 2)
            std::fprintf(stderr,
                         "orvik-run: warning: %s is a 64-bit program; the module probes 32-bit "
                         "programs only\n",
                         prog.c_str());
    }
    SessionEnd end;
    int code = run_session(o, plan, &end);
    if (end.exec_unseen) {
        // The world is gone: no other thread waits for children now. The
        // kernel's own answer, as a shell gives it (126: it could not be
        // run, 127: not found).
        std::vector<std::string> argv = o.command;
        argv[0] = prog;
        if (int e = exec_errno(argv); e > 0) {
            std::fprintf(stderr, "orvik-run: %s: %s\n", prog.c_str(), std::strerror(e));
            return e == ENOENT ? 127 : 126;
        }
        std::fputs(end.warning.c_str(), stderr);
    }
    return code;
}
