// What the tests that run programs and orvik-run share: the runner (a
// process with its output and error streams on pipes, read until a
// condition or their end with a deadline, and killed and reported when
// it does not end), the module for an example and the parsing of trace
// lines. The paths come from the build (tests/CMakeLists.txt:
// ORVIK_RUN_PATH, ORVIK_HOST_HELLO_MODULE, ORVIK_HOST_SOURCE_DIR, ...).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host_support.h"

namespace host_test {
// Whether the build gave the paths of orvik-run, the examples, their
// sources and their modules: without them the tests that trace skip.
#ifdef ORVIK_HOST_HELLO_MODULE
inline constexpr bool BUILT = true;
#else
inline constexpr bool BUILT = false;
#endif
} // namespace host_test

// Without the build's paths the tests skip; these only keep them compiling.
#ifndef ORVIK_RUN_PATH
#define ORVIK_RUN_PATH ""
#endif
#ifndef ORVIK_HOST_HELLO_MODULE
#define ORVIK_HOST_HELLO_MODULE ""
#endif
#ifndef ORVIK_HOST_SOURCE_DIR
#define ORVIK_HOST_SOURCE_DIR ""
#endif
#ifndef ORVIK_HOST_BUILD
#define ORVIK_HOST_BUILD ""
#endif
#ifndef ORVIK_HOST_MODULE_DIR
#define ORVIK_HOST_MODULE_DIR ""
#endif
#ifndef ORVIK_HOST_GEN_CASES
#define ORVIK_HOST_GEN_CASES ""
#endif

// Skips the test unless orvik-run and the examples are built and `prog`
// can be traced here.
#define HOST_SKIP_UNLESS_BUILT(prog)                                                               \
    if (!::host_test::BUILT)                                                                       \
        GTEST_SKIP() << "orvik-run and the examples are not built here";                           \
    HOST_SKIP_UNLESS_TRACEABLE(prog)

// The same for the example `name`; then declares `module`, the module
// that traces it.
#define HOST_SKIP_UNLESS_READY(name, module)                                                       \
    HOST_SKIP_UNLESS_BUILT(::host_test::example(name));                                            \
    std::string module = ::host_test::module_for(name);                                            \
    if (module.empty())                                                                            \
    GTEST_SKIP() << "no module for " << name << " (orvik-build failed)"

namespace host_test {

// The module `out` that traces main of the program at `path`, built by
// orvik-build ("" when that failed). Kept while newer than the tree's own
// module (built from the same objects, so it changes whenever they do)
// and than the program.
inline std::string module_for_program(const std::string &path, const std::string &out) {
    struct stat mine, tree, prog;
    if (::stat(out.c_str(), &mine) == 0 && ::stat(ORVIK_HOST_HELLO_MODULE, &tree) == 0 &&
        ::stat(path.c_str(), &prog) == 0 && mine.st_mtim.tv_sec > tree.st_mtim.tv_sec &&
        mine.st_mtim.tv_sec > prog.st_mtim.tv_sec)
        return out;
    std::string tmp = out + "." + std::to_string(::getpid());
    std::string cmd =
        std::string(ORVIK_HOST_BUILD) + " " + path + " -o " + tmp + " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0 || ::rename(tmp.c_str(), out.c_str()) != 0)
        return "";
    return out;
}

// The module that traces main of an example: built by orvik-build once
// into the tests' module directory (hello's is the one the tree builds).
inline std::string module_for(const char *name) {
    if (std::string(name) == "hello")
        return ORVIK_HOST_HELLO_MODULE;
    ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
    return module_for_program(example(name),
                              std::string(ORVIK_HOST_MODULE_DIR) + "/orvik_" + name + ".so");
}

// `from` copied to `to` with its time (so a module built for it stays newer).
inline bool copy_of(const std::string &from, const std::string &to) {
    struct stat a, b;
    if (::stat(from.c_str(), &a) != 0)
        return false;
    if (::stat(to.c_str(), &b) == 0 && b.st_mtim.tv_sec == a.st_mtim.tv_sec &&
        b.st_size == a.st_size)
        return true;
    std::string bytes = read_file(from);
    std::string tmp = to + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    if (fd >= 0)
        ::close(fd);
    timespec times[2] = {a.st_atim, a.st_mtim};
    return ok && ::utimensat(AT_FDCWD, tmp.c_str(), times, 0) == 0 &&
           ::rename(tmp.c_str(), to.c_str()) == 0;
}

// The running test's own copy of an example and the module that traces it
// ("" when it could not be built): what -a watches for machine-wide, and
// so no other test's run of the example.
inline std::pair<std::string, std::string> own_copy(const char *name) {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string dir = std::string(ORVIK_HOST_MODULE_DIR) + "/machine";
    ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
    ::mkdir(dir.c_str(), 0755);
    dir += "/" + test;
    ::mkdir(dir.c_str(), 0755);
    std::string prog = dir + "/" + name;
    if (!copy_of(example(name), prog))
        return {prog, ""};
    return {prog, module_for_program(prog, dir + "/orvik_" + name + ".so")};
}

// One trace line: "USER, T comm(tid): <indent>rest" (entry) or
// "USER T comm(tid): <indent>rest" (return).
struct Line {
    bool entry = false;
    long long time = 0; // T: microseconds since the thread's outermost call
    std::string comm;
    pid_t tid = 0;
    size_t indent = 0;
    std::string rest;
    size_t text = 0; // length of "T comm(tid):<indent>", which the module cuts at 255
};

// Parses one trace line into *x; false when it is not one.
inline bool parse_line(const std::string &l, Line *x) {
    *x = Line();
    size_t at = 0;
    if (l.rfind("USER, ", 0) == 0)
        x->entry = true, at = 6;
    else if (l.rfind("USER ", 0) == 0)
        at = 5;
    size_t open = at ? l.find('(', at) : std::string::npos;
    size_t close = open == std::string::npos ? open : l.find("): ", open);
    size_t time = at ? l.find_first_not_of(' ', at) : std::string::npos;
    size_t comm = time == std::string::npos ? time : l.find(' ', time);
    if (close == std::string::npos || comm == std::string::npos || comm > open ||
        l.find_first_not_of("0123456789", time) != comm)
        return false;
    x->time = std::stoll(l.substr(time, comm - time));
    x->comm = l.substr(comm + 1, open - comm - 1);
    x->tid = pid_t(std::stol(l.substr(open + 1, close - open - 1)));
    size_t text = l.find_first_not_of(' ', close + 3);
    x->indent = (text == std::string::npos ? l.size() : text) - (close + 3);
    x->rest = text == std::string::npos ? "" : l.substr(text);
    x->text = close + 2 + x->indent - at;
    return true;
}

inline std::vector<Line> trace_lines(const std::string &out, std::vector<std::string> *others) {
    std::vector<Line> lines;
    std::istringstream in(out);
    std::string l;
    Line x;
    while (std::getline(in, l)) {
        if (parse_line(l, &x))
            lines.push_back(x);
        else
            others->push_back(l);
    }
    return lines;
}

// orvik-run's path in the build ("" where it is not built).
inline const char *orvik_run_path() {
    return ORVIK_RUN_PATH;
}

// The options every orvik-run of the tests gets first: the probe way
// under test, from ORVIK_TEST_PROBES (inline or trap; unset: orvik-run's
// default). The build runs the host tests once each way.
inline std::vector<std::string> with_test_options(const std::vector<std::string> &args) {
    std::vector<std::string> all;
    if (const char *p = std::getenv("ORVIK_TEST_PROBES"); p && *p)
        all.push_back(std::string("--probes=") + p);
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

struct Result {
    int code = -1; // exit status (128+N: killed by N; -1: it had not ended at a deadline)
    std::string out, err;
    bool timed_out = false; // a deadline passed and the process was killed
};

// How to start a process besides its command line.
struct RunSetup {
    std::map<std::string, std::string> env; // set in its environment
    std::vector<std::string> unset;         // removed from it
    std::string cwd;                        // its working directory ("": ours)
    int out_fd = -1;      // its standard output: this file (-2: closed); -1: a pipe we read
    int in_fd = -1;       // its standard input: this file; -1: ours
    bool null_in = false; // its standard input: /dev/null
    // In a process group of its own, killed with it, so that what it
    // leaves behind goes too.
    bool own_group = false;
    // Its end is its exit, not the end of its streams: processes it
    // leaves running (traced ones, say) may hold them open.
    bool ends_at_exit = false;
    // A deadline for the whole run, counted from its start; 0: each wait
    // has its own (120 s unless it says otherwise).
    int seconds = 0;
    // For orvik-run: run through these first (a shell, say) ...
    std::vector<std::string> argv0;
    // ... or this whole command line instead of orvik-run and its
    // arguments (a program that runs orvik-run itself).
    std::vector<std::string> argv;
};

// A process run as a user runs a command: standard input from /dev/null,
// in a process group of its own, and one deadline for all of it, past
// which the whole group is killed and the run counts as failed, so that
// a hung program never hangs the suite.
inline RunSetup as_a_user(int seconds = 120) {
    RunSetup s;
    s.null_in = true;
    s.own_group = true;
    s.seconds = seconds;
    return s;
}

// A process that runs in `dir`.
inline RunSetup in_dir(const std::string &dir) {
    RunSetup s;
    s.cwd = dir;
    return s;
}

// A process whose end is its exit (RunSetup::ends_at_exit).
inline RunSetup ending_at_exit() {
    RunSetup s;
    s.ends_at_exit = true;
    return s;
}

// A running process with its error stream (and output, unless
// redirected) on pipes, read into a Result as they come, 64 KB at a time.
class Process {
  public:
    using Clock = std::chrono::steady_clock;

    // Runs argv[0] (found on PATH when it has no slash) with argv. The
    // child keeps the descriptors this process has open without
    // close-on-exec.
    explicit Process(const std::vector<std::string> &argv, const RunSetup &setup = {})
        : setup_(setup), start_(Clock::now()) {
        if (!argv.empty())
            name_ = argv[0].substr(argv[0].rfind('/') + 1);
        int o[2] = {-1, -1}, e[2];
        if (argv.empty() || (setup.out_fd == -1 && ::pipe2(o, O_CLOEXEC)) || ::pipe2(e, O_CLOEXEC))
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (setup.own_group)
                ::setpgid(0, 0);
            if (setup.out_fd == -1)
                ::dup2(o[1], 1);
            else if (setup.out_fd == -2)
                ::close(1);
            else
                ::dup2(setup.out_fd, 1);
            ::dup2(e[1], 2);
            if (setup.null_in)
                ::dup2(::open("/dev/null", O_RDONLY), 0);
            else if (setup.in_fd >= 0)
                ::dup2(setup.in_fd, 0);
            for (auto &[k, v] : setup.env)
                ::setenv(k.c_str(), v.c_str(), 1);
            for (auto &k : setup.unset)
                ::unsetenv(k.c_str());
            if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0)
                _exit(126);
            std::vector<char *> args;
            for (auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            _exit(127);
        }
        // Set on both sides, so that the group exists before either goes on.
        if (pid_ > 0 && setup.own_group)
            ::setpgid(pid_, pid_);
        if (o[1] >= 0)
            ::close(o[1]);
        ::close(e[1]);
        out_ = o[0];
        err_ = e[0];
    }
    ~Process() {
        kill();
        close_out();
        if (err_ >= 0)
            ::close(err_);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    const Result &so_far() const { return r_; }
    // Stops reading the output and closes our end of its pipe.
    void close_out() {
        if (out_ >= 0)
            ::close(out_);
        out_ = -1;
    }
    // While held, the output is not read: once its pipe is full, the
    // process blocks writing to it.
    void hold_output(bool on) { hold_ = on; }
    bool streams_ended() const { return out_ < 0 && err_ < 0; }

    // Where a wait of `seconds` that starts now ends; for 0, at the run's
    // own deadline (RunSetup::seconds), or without one in 120 s.
    Clock::time_point deadline(int seconds = 0) const {
        if (seconds == 0 && setup_.seconds > 0)
            return start_ + std::chrono::seconds(setup_.seconds);
        return Clock::now() + std::chrono::seconds(seconds ? seconds : 120);
    }

    // Reads both streams all along until done() holds (true) or `until`
    // passes (false).
    template <typename Done> bool wait(Done done, Clock::time_point until) {
        while (!done()) {
            if (Clock::now() > until)
                return false;
            if (!read_some(10) && streams_ended())
                ::usleep(10000);
        }
        return true;
    }
    // Reads both streams until `done` holds of what they gave so far (or,
    // without it, to their end); false at the deadline (see deadline).
    bool read_while(const std::function<bool(const Result &)> &done, int seconds = 0) {
        wait([&] { return (done && done(r_)) || streams_ended(); }, deadline(seconds));
        return done ? done(r_) : streams_ended();
    }
    // Reads both streams until `want` is in the output, or to their end.
    bool read_until(const std::string &want = "", int seconds = 0) {
        if (want.empty())
            return read_while(nullptr, seconds);
        return read_while([&](const Result &r) { return r.out.find(want) != std::string::npos; },
                          seconds);
    }
    // Reads until the output holds `what` n times, counted as it comes
    // (it may grow fast and large).
    bool read_until_count(const std::string &what, size_t n, int seconds = 0) {
        size_t seen = 0, from = 0;
        return read_while(
            [&](const Result &r) {
                for (size_t at; (at = r.out.find(what, from)) != std::string::npos; from = at + 1)
                    ++seen;
                if (r.out.size() >= what.size())
                    from = std::max(from, r.out.size() - what.size() + 1);
                return seen >= n;
            },
            seconds);
    }

    // Waits for the process to end (its exit, and the end of both streams
    // unless RunSetup::ends_at_exit), reading all along, then takes what
    // is left in the pipes. One that has not ended by the deadline (see
    // deadline) is killed, with its group if it has one, and the result
    // says so: timed_out, code -1 unless it had exited, and a note at the
    // end of err.
    Result finish(int seconds = 0) {
        hold_ = false;
        bool ended = wait(
            [&] {
                reap(WNOHANG);
                return reaped_ && (setup_.ends_at_exit || streams_ended());
            },
            deadline(seconds));
        if (!ended) {
            int given = seconds ? seconds : setup_.seconds ? setup_.seconds : 120;
            r_.timed_out = true;
            r_.err +=
                "\n[" + name_ + " did not end within " + std::to_string(given) + " s: killed]\n";
            kill();
            wait([&] { return streams_ended(); }, Clock::now() + std::chrono::seconds(10));
        }
        while (read_some(0)) {
        }
        return r_;
    }

    // SIGKILL to the process (and its group, if it has one), which is
    // then reaped.
    void kill() {
        if (pid_ <= 0 || reaped_)
            return;
        if (setup_.own_group)
            ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        reap(0);
    }

  private:
    void reap(int flags) {
        int st = 0;
        if (pid_ <= 0 || reaped_ || ::waitpid(pid_, &st, flags) != pid_)
            return;
        reaped_ = true;
        r_.code = r_.timed_out ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // One poll of the streams; true when something was read.
    bool read_some(int timeout_ms) {
        if (streams_ended())
            return false;
        pollfd p[2] = {{hold_ ? -1 : out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(p, 2, timeout_ms) <= 0)
            return false;
        bool got_any = false;
        char buf[65536];
        for (int k = 0; k < 2; ++k) {
            int &fd = k ? err_ : out_;
            if (fd < 0 || p[k].fd < 0 || !(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got <= 0) {
                ::close(fd);
                fd = -1;
            } else {
                (k ? r_.err : r_.out).append(buf, size_t(got));
                got_any = true;
            }
        }
        return got_any;
    }

    RunSetup setup_;
    Clock::time_point start_;
    std::string name_;
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool reaped_ = false, hold_ = false;
    Result r_;
};

// orvik-run's command line in the tests: orvik-run with the tests'
// options and `args`, after setup.argv0; or setup.argv.
inline std::vector<std::string> orvik_command(const std::vector<std::string> &args,
                                              const RunSetup &setup) {
    if (!setup.argv.empty())
        return setup.argv;
    std::vector<std::string> all = setup.argv0;
    all.push_back(orvik_run_path());
    for (auto &a : with_test_options(args))
        all.push_back(a);
    return all;
}

// A running orvik-run (see orvik_command).
class OrvikProcess : public Process {
  public:
    explicit OrvikProcess(const std::vector<std::string> &args, const RunSetup &setup = {})
        : Process(orvik_command(args, setup), setup) {}
};

inline Result orvik_run(const std::vector<std::string> &args, const RunSetup &setup = {}) {
    return OrvikProcess(args, setup).finish();
}

// A command run to its end (see Process::finish).
inline Result run(const std::vector<std::string> &argv, const RunSetup &setup = {}) {
    return Process(argv, setup).finish();
}

// How often `what` stands in `s`.
inline size_t count_of(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

// What orvik-run says first with -a and -x: which limits hold, those of a
// module built without limits asked for (with -m: built into the module).
inline std::string limits_line(bool module_given) {
    return std::string("orvik-run: limits: 286 processes traced at a time, 2048 threads with "
                       "traced calls in the session, 100 skipped probes before it ends (") +
           (module_given ? "built into the module: orvik-build " : "") +
           "--max-procs N, --max-threads N, --max-skipped N)\n";
}

// The environment of an orvik-run with a module cache of its own (in
// dir) and not under sudo.
inline RunSetup own_cache(const std::string &dir) {
    RunSetup s;
    s.env["XDG_CACHE_HOME"] = dir;
    s.unset = {"SUDO_UID", "SUDO_USER"};
    return s;
}

} // namespace host_test
