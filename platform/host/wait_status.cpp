/*
 * Decodes waitpid's raw status word and does the waiting. type() works out the kind afresh from
 * the stored word, and the accessors ask it before they extract a field, so its order of tests
 * settles them all.
 */
#include "host/wait_status.h"

#include <cerrno>
#include <csignal>
#include <sys/ptrace.h>
#include <sys/wait.h>

namespace host {

static bool is_stop_signal(int sig) {
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

WaitStatus::Type WaitStatus::type() const {
    if (WIFEXITED(status_))
        return EXIT;
    if (WIFSIGNALED(status_))
        return FATAL_SIGNAL;
    // Only stops are left.
    int sig = WSTOPSIG(status_);
    // The event sits above the 16 bits of an ordinary status: a fork stop, 0x1057f, gives event 1
    // and signal 5 (SIGTRAP).
    int event = (status_ >> 16) & 0xff;
    if (sig == (SIGTRAP | 0x80))
        return SYSCALL_STOP;
    // Both kinds carry this event; only the signal tells a job-control stop from an interrupt's
    // SIGTRAP.
    if (event == PTRACE_EVENT_STOP)
        return is_stop_signal(sig) ? GROUP_STOP : PTRACE_EVENT;
    if (event)
        return PTRACE_EVENT;
    return SIGNAL_STOP;
}

int WaitStatus::exit_code() const {
    return type() == EXIT ? WEXITSTATUS(status_) : -1;
}
int WaitStatus::fatal_sig() const {
    return type() == FATAL_SIGNAL ? WTERMSIG(status_) : 0;
}
int WaitStatus::stop_sig() const {
    Type t = type();
    return t == SIGNAL_STOP || t == GROUP_STOP ? WSTOPSIG(status_) : 0;
}
int WaitStatus::ptrace_event() const {
    return type() == PTRACE_EVENT ? (status_ >> 16) & 0xff : 0;
}
bool WaitStatus::interrupt_stop() const {
    // False for a group stop, since ptrace_event() gives 0 there.
    return ptrace_event() == PTRACE_EVENT_STOP;
}

const char *wait_type_name(WaitStatus::Type t) {
    switch (t) {
    case WaitStatus::EXIT:
        return "exit";
    case WaitStatus::FATAL_SIGNAL:
        return "fatal signal";
    case WaitStatus::SIGNAL_STOP:
        return "signal stop";
    case WaitStatus::GROUP_STOP:
        return "group stop";
    case WaitStatus::SYSCALL_STOP:
        return "syscall stop";
    case WaitStatus::PTRACE_EVENT:
        return "ptrace event";
    }
    return "?";
}

WaitResult wait_traced(pid_t pid, bool nohang, bool interruptible) {
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, __WALL | (nohang ? WNOHANG : 0));
        if (r < 0 && errno == EINTR) {
            if (interruptible)
                return {0, WaitStatus()};
            continue;
        }
        if (r < 0)
            return {-1, WaitStatus()};
        return {r, WaitStatus(status)};
    }
}

} // namespace host
