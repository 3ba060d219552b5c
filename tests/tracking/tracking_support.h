// Shared pieces of the process-tracking tests: a simulated machine with
// processes, the module's control channel for reading ERROR lines, and a
// recorder for task-finder callbacks.
#pragma once

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/sched.h"
#include "kernel/user.h"
#include "runtime/task_finder.h"
#include "runtime/transport/transport.h"
#include "sim/machine.h"
#include "sim/process.h"

namespace tracking_test {

// A machine, its processes and the module's transport (so that ERROR
// lines reach .cmd), with a controller task to read them as.
class TrackingRig {
  public:
    explicit TrackingRig(int cpus = 4) : machine(cpus), procs(machine) {
        ctl = machine.user_task("ctl", 1000, 1000);
        kernel::AsTask as(ctl);
        transport_rc = orvik::_vnt_transport_init();
        fd = kernel::user::open("vantrel/orvik/.cmd", O_RDWR | O_NONBLOCK);
        std::vector<std::string> first = drain(); // VNT_TRANSPORT
    }
    ~TrackingRig() {
        kernel::AsTask as(ctl);
        if (fd >= 0)
            kernel::user::close(fd);
        if (transport_rc == 0)
            orvik::_vnt_transport_close();
    }

    // The ERROR and WARNING lines queued since the last call, newline cut.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const std::string &m : drain())
            if (m.size() > 4 && m[0] == 2 && !m[1] && !m[2] && !m[3]) {
                std::string text(m.c_str() + 4);
                if (!text.empty() && text.back() == '\n')
                    text.pop_back();
                out.push_back(text);
            }
        return out;
    }

    // Session operations as the controller.
    int start() {
        kernel::AsTask as(ctl);
        return orvik::vant_start_task_finder();
    }
    void stop() {
        kernel::AsTask as(ctl);
        orvik::vant_stop_task_finder();
    }
    int reg(orvik::vant_task_finder_target *t) {
        kernel::AsTask as(ctl);
        return orvik::vant_register_task_finder_target(t);
    }

    sim::Machine machine;
    sim::Processes procs;
    kernel::task_struct *ctl = nullptr;
    int transport_rc = -1;
    int fd = -1;

  private:
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        kernel::AsTask as(ctl);
        char buf[512];
        for (;;) {
            long n = kernel::user::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            out.emplace_back(buf, size_t(n));
        }
        return out;
    }
};

// One callback call.
struct Call {
    std::string target;
    pid_t pid;
    int register_p;
    int process_p;
    bool operator==(const Call &o) const {
        return target == o.target && pid == o.pid && register_p == o.register_p &&
               process_p == o.process_p;
    }
};
inline std::ostream &operator<<(std::ostream &os, const Call &c) {
    return os << "{" << c.target << " " << c.pid << " " << c.register_p << " " << c.process_p
              << "}";
}

// A target with a name and a recording callback.
struct Target {
    orvik::vant_task_finder_target t{};
    const char *name = "";
    int result = 0; // what the callback returns
};

inline std::mutex &calls_lock() {
    static std::mutex m;
    return m;
}
inline std::vector<Call> &calls() {
    static std::vector<Call> c;
    return c;
}
inline std::vector<Call> take_calls() {
    std::lock_guard<std::mutex> g(calls_lock());
    std::vector<Call> out;
    out.swap(calls());
    return out;
}
inline int record_call(orvik::vant_task_finder_target *tgt, kernel::task_struct *tsk,
                       int register_p, int process_p) {
    Target *t = reinterpret_cast<Target *>(tgt); // t is Target's first member
    std::lock_guard<std::mutex> g(calls_lock());
    calls().push_back({t->name, tsk->pid, register_p, process_p});
    return t->result;
}

inline void make_target(Target *t, const char *name, const char *path, pid_t pid = 0) {
    t->name = name;
    t->t.procname = path;
    t->t.pid = pid;
    t->t.callback = record_call;
}

inline std::string pid_s(const kernel::task_struct *t) {
    return std::to_string(t->pid);
}

} // namespace tracking_test
