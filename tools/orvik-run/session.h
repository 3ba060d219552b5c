// One tracing session of orvik-run on the host world: load the module,
// start or take the processes, stream the trace, stop, and wait for the
// command as the options say.
#pragma once

#include <cstddef>
#include <utility>
#include <functional>
#include <string>

#include "options.h"

namespace orvik::run {

// Where the trace goes: written whole, with the first failure kept (after
// it nothing more is written). A destination that was closed before
// orvik-run started fails its first write with EBADF.
class TraceOutput {
  public:
    TraceOutput(int fd, std::string name, bool closed)
        : fd_(fd), name_(std::move(name)), closed_(closed) {}
    // False when this or an earlier write failed. A reader that does not
    // read holds the write; while it waits, `waiting` is called every
    // 100 ms (it may stop the tracing: a SIGINT must not wait for the
    // reader).
    bool write(const char *data, size_t len);
    std::function<void()> waiting;
    // The errno of the failed write; 0 while none failed.
    int error() const { return error_; }
    const std::string &name() const { return name_; }

  private:
    int fd_;
    std::string name_;
    bool closed_;
    int error_ = 0;
};

// What the session runs with, settled before anything runs.
struct Plan {
    std::string module;        // the module file
    std::string module_temp;   // a directory to remove once the module is loaded
    bool module_given = false; // by -m
    std::string traced;        // the program traced, for messages ("" with -m)
    int out_fd = 1;
    std::string out_name = "standard output";
    bool out_closed = false;
};

// What a session leaves its caller to say once the world is gone.
struct SessionEnd {
    // The command ended with 127 and no probe was placed: its exec may
    // have failed (the world's child says no more than 127). The warning
    // that no probe was placed is in `warning`, not said yet: the caller
    // asks the kernel why first.
    bool exec_unseen = false;
    std::string warning;
};

// Runs the session; returns orvik-run's exit status.
int run_session(const Options &o, const Plan &plan, SessionEnd *end = nullptr);

} // namespace orvik::run
