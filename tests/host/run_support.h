// What the orvik-run tests share: the module for an example and the
// parsing of trace lines. Included by tests that get the build's paths
// (ORVIK_HOST_HELLO_MODULE, ORVIK_HOST_BUILD, ORVIK_HOST_MODULE_DIR).
#pragma once

#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <chrono>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host_support.h"

// Without the build's paths (no orvik-run or examples) the tests skip;
// these only keep them compiling.
#ifndef ORVIK_HOST_HELLO_MODULE
#define ORVIK_HOST_HELLO_MODULE ""
#endif
#ifndef ORVIK_HOST_BUILD
#define ORVIK_HOST_BUILD ""
#endif
#ifndef ORVIK_HOST_MODULE_DIR
#define ORVIK_HOST_MODULE_DIR ""
#endif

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
#ifdef ORVIK_RUN_PATH
    return ORVIK_RUN_PATH;
#else
    return "";
#endif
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

// How to start orvik-run besides its arguments.
struct RunSetup {
    std::map<std::string, std::string> env; // set in its environment
    std::vector<std::string> unset;         // removed from it
    std::string cwd;                        // its working directory ("": ours)
    int out_fd = -1; // its standard output: this file (-2: closed); -1: a pipe we read
    int in_fd = -1;  // its standard input: this file; -1: ours
    std::vector<std::string> argv0; // run through these first (a shell, say)
    // The whole command line, instead of orvik-run and its arguments (a
    // program that runs orvik-run itself).
    std::vector<std::string> argv;
};

// A running orvik-run with its error stream (and output, unless redirected)
// on pipes.
class OrvikProcess {
  public:
    explicit OrvikProcess(const std::vector<std::string> &args, const RunSetup &setup = {}) {
        int o[2] = {-1, -1}, e[2];
        if ((setup.out_fd == -1 && ::pipe2(o, O_CLOEXEC)) || ::pipe2(e, O_CLOEXEC))
            return;
        std::vector<std::string> all = setup.argv0;
        if (!setup.argv.empty()) {
            all.insert(all.end(), setup.argv.begin(), setup.argv.end());
        } else {
            all.push_back(orvik_run_path());
            for (auto &a : with_test_options(args))
                all.push_back(a);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            if (setup.out_fd == -1)
                ::dup2(o[1], 1);
            else if (setup.out_fd == -2)
                ::close(1);
            else
                ::dup2(setup.out_fd, 1);
            ::dup2(e[1], 2);
            if (setup.in_fd >= 0)
                ::dup2(setup.in_fd, 0);
            for (auto &[k, v] : setup.env)
                ::setenv(k.c_str(), v.c_str(), 1);
            for (auto &k : setup.unset)
                ::unsetenv(k.c_str());
            if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0)
                _exit(126);
            std::vector<char *> argv;
            for (auto &a : all)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        if (o[1] >= 0)
            ::close(o[1]);
        ::close(e[1]);
        out_ = o[0];
        err_ = e[0];
    }
    ~OrvikProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        close_out();
        if (err_ >= 0)
            ::close(err_);
    }
    OrvikProcess(const OrvikProcess &) = delete;
    OrvikProcess &operator=(const OrvikProcess &) = delete;

    pid_t pid() const { return pid_; }
    // Stops reading the output and closes our end of its pipe.
    void close_out() {
        if (out_ >= 0)
            ::close(out_);
        out_ = -1;
    }
    // Reads both streams until `want` is in the output, or to their end.
    // Gives up after `seconds`.
    bool read_until(const std::string &want = "", int seconds = 120) {
        if (want.empty())
            return read_while(nullptr, seconds);
        return read_while([&](const Result &r) { return r.out.find(want) != std::string::npos; },
                          seconds);
    }
    // Reads both streams until `done` holds of what they gave so far (or,
    // without it, to their end). Gives up after `seconds`.
    bool read_while(const std::function<bool(const Result &)> &done, int seconds = 120) {
        char buf[65536];
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (done && done(r_))
                return true;
            if (out_ < 0 && err_ < 0)
                return !done || done(r_);
            pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0)
                continue;
            for (int k = 0; k < 2; ++k) {
                int &fd = k ? err_ : out_;
                if (fd < 0 || !(p[k].revents & (POLLIN | POLLHUP)))
                    continue;
                ssize_t got = ::read(fd, buf, sizeof buf);
                if (got <= 0) {
                    ::close(fd);
                    fd = -1;
                } else {
                    (k ? r_.err : r_.out).append(buf, size_t(got));
                }
            }
        }
        return false;
    }
    // Reads to the end and reaps orvik-run; one that has not ended within
    // two minutes is killed, and the result says so.
    Result finish() {
        if (!read_until()) {
            ::kill(pid_, SIGKILL);
            r_.err += "\n[orvik-run did not end within 120 s: killed]\n";
            read_until("", 10);
        }
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        r_.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return r_;
    }
    const Result &so_far() const { return r_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool reaped_ = false;
    Result r_;
};

inline Result orvik_run(const std::vector<std::string> &args, const RunSetup &setup = {}) {
    return OrvikProcess(args, setup).finish();
}

// A private directory under /tmp, removed with what is in it.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/orvik-run-test.XXXXXX";
        if (::mkdtemp(t))
            path = t;
    }
    ~TempDir() {
        if (!path.empty())
            (void)std::system(("rm -rf '" + path + "'").c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

// The environment of an orvik-run with a module cache of its own (in
// dir) and not under sudo.
inline RunSetup own_cache(const std::string &dir) {
    RunSetup s;
    s.env["XDG_CACHE_HOME"] = dir;
    s.unset = {"SUDO_UID", "SUDO_USER"};
    return s;
}

} // namespace host_test
