// What waitpid said about a traced thread, classified once, and the one
// place through which every wait of the host world goes.
#pragma once

#include <sys/types.h>

namespace host {

class WaitStatus {
  public:
    enum Type {
        EXIT,         // exited with exit_code()
        FATAL_SIGNAL, // killed by fatal_sig()
        SIGNAL_STOP,  // signal-delivery stop of stop_sig()
        GROUP_STOP,   // job-control stop (PTRACE_SEIZE: an event stop with a stop signal)
        SYSCALL_STOP, // system-call entry or exit (PTRACE_O_TRACESYSGOOD)
        PTRACE_EVENT, // ptrace_event(): fork, vfork, clone, exec, exit, vfork-done, stop
    };

    constexpr WaitStatus() = default;
    constexpr explicit WaitStatus(int status) : status_(status) {}

    Type type() const;
    int raw() const { return status_; }
    int exit_code() const;    // EXIT only, else -1
    int fatal_sig() const;    // FATAL_SIGNAL only, else 0
    int stop_sig() const;     // SIGNAL_STOP and GROUP_STOP, else 0
    int ptrace_event() const; // PTRACE_EVENT (PTRACE_EVENT_*), else 0
    // A PTRACE_EVENT_STOP that is not a group stop: PTRACE_INTERRUPT, or the
    // first stop of a thread attached by PTRACE_SEIZE or auto-attached.
    bool interrupt_stop() const;
    bool dead() const { return type() == EXIT || type() == FATAL_SIGNAL; }

  private:
    int status_ = 0;
};

const char *wait_type_name(WaitStatus::Type t);

// One reported change of a traced thread.
struct WaitResult {
    pid_t tid = 0; // 0: nothing to report (WNOHANG), -1: no traced child left
    WaitStatus status;
};

// THE wait of the host world: waitpid(pid, __WALL [| WNOHANG]). A signal
// ends an `interruptible` wait with tid 0 (that is how the tracer is woken
// for a jiffy or a command); otherwise EINTR is retried.
//
// NOTE: pid reuse. A thread id from here names the thread only until its
// death is reaped by this very call; from then on the number may name a
// new, unrelated thread (even one of our own new clones). So a death must
// drop the thread's mirror before the next wait, and a stop for an id we
// do not know is a new thread whose creating event has not been seen yet,
// never an old one come back.
WaitResult wait_traced(pid_t pid, bool nohang, bool interruptible = false);

} // namespace host
