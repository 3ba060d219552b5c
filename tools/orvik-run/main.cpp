// orvik-run: runs a command (or takes a running process) under the
// module, streams the trace and stops the session cleanly.
//
// Exit status: 2 usage error; 1 a session that could not start or that
// reported errors; otherwise the command's own status (128+N when signal
// N killed it). After SIGINT or SIGTERM the tracing stops, every traced
// process is left running, and orvik-run waits for the command it started
// and exits with its status (a second signal: at once, with 128+N; with
// -x it exits 0 unless the process ended; with -a alone, 0).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "controller.h"
#include "messages.h"
#include "host/world.h"
#include "kernel/printk.h"

#ifndef ORVIK_DEFAULT_MODULE
#define ORVIK_DEFAULT_MODULE "orvik_hello.so"
#endif
#ifndef ORVIK_RUN_VERSION
#define ORVIK_RUN_VERSION "0"
#endif

namespace {

const char *const USAGE =
    "usage: orvik-run [options] -- PROG [ARGS...]\n"
    "       orvik-run [options] -c 'COMMAND'\n"
    "       orvik-run [options] -x PID\n"
    "       orvik-run [options] -a [-- PROG [ARGS...] | -c 'COMMAND']\n"
    "\n"
    "Runs PROG (or COMMAND through /bin/sh -c, or takes the running process PID\n"
    "and its future children) under the tracing module and writes the trace\n"
    "as it comes. With -a it traces every process of the machine that runs the\n"
    "module's program, until SIGINT or SIGTERM (or while PROG or COMMAND runs).\n"
    "\n"
    "options:\n"
    "  -m MODULE.so  the module to load (default: orvik_hello.so next to this\n"
    "                program, else " ORVIK_DEFAULT_MODULE ")\n"
    "  -o FILE       write the trace to FILE instead of standard output\n"
    "  -b MB         size of the trace buffer in megabytes (module default: 0)\n"
    "  -a            the whole machine (needs CAP_SYS_ADMIN, and CAP_SYS_PTRACE for\n"
    "                other users' processes: run it as root)\n"
    "  --no-pin      do not keep the tracer and the command (and its children) on\n"
    "                one CPU, where a stop costs least (-x, and -a alone, never pin)\n"
    "  --help        this text\n"
    "  --version     the version\n"
    "\n"
    "exit status: 2 usage error; 1 the session could not start or reported\n"
    "errors; otherwise the command's own exit status (128+N if killed by\n"
    "signal N).\n"
    "\n"
    "SIGINT or SIGTERM stops the tracing: the command runs on untraced and\n"
    "orvik-run exits with its status when it ends (a second signal: at once).\n";

int usage_error(const std::string &msg) {
    std::fprintf(stderr, "orvik-run: %s\n%s", msg.c_str(), USAGE);
    return 2;
}

std::string default_module() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = 0;
        std::string dir(buf);
        dir = dir.substr(0, dir.rfind('/'));
        for (const char *rel :
             {"/orvik_hello.so", "/../orvik_hello.so", "/../module/orvik_hello.so"}) {
            std::string p = dir + rel;
            if (::access(p.c_str(), R_OK) == 0)
                return p;
        }
    }
    return ORVIK_DEFAULT_MODULE;
}

bool parse_int(const char *s, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno || !end || *end || end == s)
        return false;
    *out = v;
    return true;
}

// 32-bit ELF? Reads the class byte; false for anything unreadable.
bool is_elf64(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    char h[5] = {};
    f.read(h, 5);
    return f && std::memcmp(h, "\177ELF", 4) == 0 && h[4] == 2;
}

int status_code(int st) {
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    std::string module, outfile, command;
    long bufsize = 0, xpid = 0;
    bool pin = true, have_c = false, have_x = false, have_a = false;
    std::vector<std::string> prog;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char *opt) -> const char * {
            if (i + 1 >= argc)
                return nullptr;
            (void)opt;
            return argv[++i];
        };
        if (a == "--") {
            for (++i; i < argc; ++i)
                prog.push_back(argv[i]);
            break;
        } else if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("orvik-run " ORVIK_RUN_VERSION "\n");
            return 0;
        } else if (a == "--no-pin") {
            pin = false;
        } else if (a == "-a") {
            have_a = true;
        } else if (a == "-m" || a == "-o" || a == "-b" || a == "-c" || a == "-x") {
            const char *v = value(a.c_str());
            if (!v)
                return usage_error("option " + a + " needs a value");
            if (a == "-m")
                module = v;
            else if (a == "-o")
                outfile = v;
            else if (a == "-c")
                command = v, have_c = true;
            else if (a == "-b") {
                if (!parse_int(v, &bufsize) || bufsize < 1 || bufsize > 4095)
                    return usage_error(std::string("-b wants a size in MB from 1 to 4095, not '") +
                                       v + "'");
            } else {
                if (!parse_int(v, &xpid) || xpid <= 0)
                    return usage_error(std::string("-x wants a process id, not '") + v + "'");
                have_x = true;
            }
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else {
            // PROG without "--": everything from here is the command.
            for (; i < argc; ++i)
                prog.push_back(argv[i]);
            break;
        }
    }
    int modes = (have_c ? 1 : 0) + (have_x ? 1 : 0) + (prog.empty() ? 0 : 1);
    if (modes == 0 && !have_a)
        return usage_error("nothing to trace: give -- PROG, -c 'COMMAND', -x PID or -a");
    if (modes > 1)
        return usage_error("give only one of -- PROG, -c 'COMMAND' and -x PID");
    if (have_a && have_x)
        return usage_error("-a traces the whole machine: give no -x PID with it");
    // With -a: what it needs, before anything is loaded; START names no
    // process (0), and with no command only a signal ends the session.
    bool spawns = modes > 0 && !have_x;
    if (have_a) {
        std::string missing = host::World::machine_privileges();
        if (!missing.empty()) {
            std::fprintf(stderr, "orvik-run: %s\n", missing.c_str());
            return 1;
        }
    }
    if (have_c)
        prog = {"/bin/sh", "-c", command};
    if (module.empty())
        module = default_module();
    if (::access(module.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "orvik-run: module %s: %s\n", module.c_str(), std::strerror(errno));
        return 1;
    }
    FILE *out = stdout;
    if (!outfile.empty()) {
        out = std::fopen(outfile.c_str(), "w");
        if (!out) {
            std::fprintf(stderr, "orvik-run: %s: %s\n", outfile.c_str(), std::strerror(errno));
            return 1;
        }
    }
    if (!have_c && !prog.empty() && prog[0].find('/') != std::string::npos && is_elf64(prog[0]))
        std::fprintf(stderr,
                     "orvik-run: warning: %s is a 64-bit program; the module probes 32-bit "
                     "programs only\n",
                     prog[0].c_str());

    // SIGINT and SIGTERM are taken synchronously (sigtimedwait) by the
    // main loop; the world blocks SIGCHLD for its tracer. The command gets
    // an empty mask back before its exec.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    // A process taken with -x keeps its own CPUs: pinning only the tracer
    // would not make its stops cheaper, polling does.
    host::Config cfg;
    cfg.pin = pin && spawns;
    host::World world(cfg);
    orvik::ctl::Controller ctl;
    ctl.on_data = [out](const char *data, size_t len) {
        std::fwrite(data, 1, len, out);
        std::fflush(out);
    };
    std::string traced; // the program the module traces, once loaded
    ctl.on_oob = [&traced, hinted = false](const std::string &line) mutable {
        std::fputs(line.c_str(), stderr);
        if (line.empty() || line.back() != '\n')
            std::fputc('\n', stderr);
        if (!hinted && orvik::ctl::is_image_mismatch(line)) {
            hinted = true;
            std::fputs(orvik::ctl::rebuild_hint(traced).c_str(), stderr);
        }
    };

    int rc = ctl.load(module.c_str(), int(bufsize));
    if (rc != 0) {
        std::fprintf(stderr, "orvik-run: cannot load module %s: %s\n", module.c_str(),
                     std::strerror(-rc));
        for (auto &l : kernel::klog_records())
            std::fprintf(stderr, "  %s\n", l.c_str());
        return 1;
    }
    traced = ctl.target_path();
    rc = ctl.attach();
    if (rc != 0) {
        std::fprintf(stderr, "orvik-run: cannot attach to the module: %s\n", std::strerror(-rc));
        ctl.finish();
        return 1;
    }
    {
        time_t now = std::time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        ctl.send_tzinfo(tm.tm_gmtoff, tm.tm_zone ? tm.tm_zone : "UTC");
    }

    std::string why;
    pid_t target = 0;
    if (have_a && world.watch_machine(traced, &why) < 0)
        target = -1;
    else if (have_x) {
        int r = world.attach(pid_t(xpid), &why);
        target = r < 0 ? r : pid_t(xpid);
    } else if (spawns) {
        target = world.spawn(prog, &why);
    }
    if (target < 0) {
        std::fprintf(stderr, "orvik-run: %s\n", why.c_str());
        ctl.finish();
        return 1;
    }

    int res = ctl.start(have_a ? 0 : target, [] { ::usleep(1000); });
    if (res != 0) {
        std::fprintf(stderr, "orvik-run: the session could not start (%s)\n",
                     res < 0 && res != -1 ? std::strerror(-res) : "see the errors above");
        for (auto &l : kernel::klog_records())
            std::fprintf(stderr, "  %s\n", l.c_str());
        ctl.stop();
        for (int i = 0; i < 2000 && ctl.pump(); ++i)
            ::usleep(1000);
        ctl.drain();
        ctl.finish();
        if (spawns)
            ::kill(target, SIGKILL);
        world.detach_all();
        return 1;
    }
    world.session_started();
    world.release();

    int stopped_by = 0;
    bool ended = false;
    int root_status = 0;
    for (;;) {
        ctl.wait_data(20);
        if (!ctl.pump())
            break;
        struct timespec zero = {0, 0};
        int sig = sigtimedwait(&stops, nullptr, &zero);
        if (sig > 0 && !stopped_by) {
            stopped_by = sig;
            ctl.stop();
        }
        if (!ended && world.root_ended(&root_status)) {
            ended = true;
            ctl.stop();
        }
    }
    ctl.drain();
    const auto &rep = ctl.report();
    std::string size = bufsize ? std::to_string(bufsize) + " MB" : "the module's default";
    if (rep.dropped)
        std::fprintf(stderr,
                     "orvik-run: %u sub-buffers of trace output were dropped: the reader fell "
                     "behind; raise the buffer with -b MB (now %s)\n",
                     rep.dropped, size.c_str());
    if (rep.transport_failures)
        std::fprintf(stderr,
                     "orvik-run: %d lines of trace output were lost; raise the buffer with -b MB "
                     "(now %s)\n",
                     rep.transport_failures, size.c_str());
    ctl.finish();
    world.detach_all();
    std::string first;
    if (unsigned long n = world.untraceable(&first))
        std::fprintf(stderr,
                     "orvik-run: warning: %lu process%s that ran %s could not be traced (%s)\n", n,
                     n == 1 ? "" : "es", orvik::ctl::shown_path(traced).c_str(), first.c_str());
    if (world.breakpoints_placed() == 0 && rep.errors == 0 && !stopped_by && !have_a)
        std::fputs(orvik::ctl::no_probe_warning(
                       traced, have_x ? "process " + std::to_string(xpid) : "the command",
                       have_x || have_c ? "" : orvik::ctl::resolve_command(prog[0]))
                       .c_str(),
                   stderr);
    if (out != stdout)
        std::fclose(out);

    // Stopped early, by a signal or by the module's own request after an
    // error: the command we started runs on untraced; we wait for it,
    // unless a (second) signal says not to.
    while (!ended && (stopped_by || rep.errors > 0) && spawns) {
        ended = world.wait_root(&root_status, 100);
        struct timespec zero = {0, 0};
        int sig = sigtimedwait(&stops, nullptr, &zero);
        if (!ended && sig > 0)
            return 128 + sig;
    }
    if (rep.errors > 0)
        return 1;
    if (!ended)
        ended = world.root_ended(&root_status);
    if (ended)
        return status_code(root_status);
    return 0;
}
