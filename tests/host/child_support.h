// A child process run as a user runs a command: standard input from
// /dev/null, standard output and error on pipes read as they come, in a
// process group of its own so that what it leaves behind can be killed
// with it; and a deadline, past which the whole group is killed and the
// run counts as failed, so that a hung program never hangs the suite.
// `Orvik` is orvik-run run that way (ORVIK_RUN_PATH from the build); the
// rest (Result, TempDir, the trace lines) is run_support.h's.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "run_support.h"

namespace host_test {

class Child {
  public:
    // Runs argv[0] with argv; the deadline counts from now. The child
    // keeps the descriptors this process has open without close-on-exec.
    explicit Child(const std::vector<std::string> &argv, int seconds = 120)
        : until_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {
        int o[2], e[2];
        if (argv.empty() || ::pipe2(o, O_CLOEXEC) || ::pipe2(e, O_CLOEXEC))
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(o[1], 1);
            ::dup2(e[1], 2);
            std::vector<char *> args;
            for (auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            _exit(127);
        }
        // Set on both sides, so that the group exists before either goes on.
        if (pid_ > 0)
            ::setpgid(pid_, pid_);
        ::close(o[1]);
        ::close(e[1]);
        out_ = o[0];
        err_ = e[0];
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() {
        if (pid_ > 0 && !reaped_)
            kill_group();
        if (out_ >= 0)
            ::close(out_);
        if (err_ >= 0)
            ::close(err_);
    }

    pid_t pid() const { return pid_; }
    bool past_deadline() const { return std::chrono::steady_clock::now() > until_; }

    // Reads both streams until `want` is in the output, or to their end,
    // or until the deadline; true when `want` was found (for an empty
    // `want`: when both streams ended).
    bool read_until(const std::string &want = "") {
        auto found = [&] { return !want.empty() && r_.out.find(want) != std::string::npos; };
        wait_until([&] { return found() || (out_ < 0 && err_ < 0); });
        return want.empty() ? out_ < 0 && err_ < 0 : found();
    }
    // Reads all along until done() holds (true) or the deadline (false).
    template <typename Done> bool wait_until(Done done) {
        while (!done()) {
            if (past_deadline())
                return false;
            if (!read_some(10) && out_ < 0 && err_ < 0)
                ::usleep(10000);
        }
        return true;
    }
    // Waits for the process to exit and for both streams to end (whoever
    // else holds them), reading all along; at the deadline kills the
    // process group and gives what was read, with code -1.
    Result finish() {
        int st = 0;
        bool ended = wait_until([&] {
            if (!reaped_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                r_.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            return reaped_ && out_ < 0 && err_ < 0;
        });
        if (!ended) {
            r_.timed_out = true;
            kill_group();
            while (read_some(0)) {
            }
            if (!reaped_)
                r_.code = -1;
        }
        return r_;
    }
    const Result &so_far() const { return r_; }

    // SIGKILL to the process group and to the process, which is reaped.
    void kill_group() {
        if (pid_ <= 0 || reaped_)
            return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        r_.code = -1;
    }

  private:
    // One poll of the streams; true when something was read.
    bool read_some(int timeout_ms) {
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (out_ < 0 && err_ < 0)
            return false;
        if (::poll(p, 2, timeout_ms) <= 0)
            return false;
        bool got_any = false;
        char buf[65536];
        for (int k = 0; k < 2; ++k) {
            int &fd = k ? err_ : out_;
            if (fd < 0 || !(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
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

    std::chrono::steady_clock::time_point until_;
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool reaped_ = false;
    Result r_;
};

inline std::vector<std::string> with_first(const std::string &first,
                                           const std::vector<std::string> &rest) {
    std::vector<std::string> v{first};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

// orvik-run with these arguments.
class Orvik : public Child {
  public:
    explicit Orvik(const std::vector<std::string> &args, int seconds = 120)
        : Child(with_first(orvik_run_path(), with_test_options(args)), seconds) {}
};

// Polls cond every 10 ms for up to `seconds`; false if it never held.
template <typename Cond> bool poll_until(Cond cond, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        ::usleep(10000);
    }
    return true;
}

} // namespace host_test
