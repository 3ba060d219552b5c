// Whole sessions on the sim: a machine with processes, the module loaded
// through the real controller, probe hits in processes that run the
// target.
#pragma once

#include <map>
#include <string>

#include "controller.h"
#include "harness.h"
#include "kernel/ptrace.h"
#include "sim/process.h"

namespace orvik_test {

// The reference target the module is built for.
constexpr const char *TARGET = "/opt/orvik/examples/hello";
constexpr unsigned long MAIN = 0x080483e4;
extern const std::string PP_CALL;
extern const std::string PP_RETURN;

class Session {
  public:
    explicit Session(int cpus = 2);
    ~Session();

    Harness h;
    sim::Processes procs;
    orvik::ctl::Controller ctl;
    std::string out; // the relay stream as the controller read it

    // Loads the module (its statically linked instance, so tests can look
    // at its state) and attaches the controller to it.
    int load(int bufsize_mb = 0);
    // Loads the module's shared object through the controller, as
    // orvik-run does, and attaches to it.
    int load_file(const char *path = ORVIK_MODULE_PATH);
    // START with a target; the answer's res.
    int start(pid_t target = 0);
    // One round of the controller's service loop.
    void pump();
    // Rounds of the service loop until the module asks for the exit (it
    // does so from its work timer after an error), at most `rounds`.
    void await_exit_request(int rounds = 20);
    // EXIT, then read until the answer (at most `rounds` rounds), drain
    // and unload; the unload's result.
    int stop(int rounds = 1000);

    // A shell that forks a child which execs the target (the program of
    // the linked target description); returns the child.
    kernel::task_struct *run_target(kernel::task_struct *parent, int cpu = 0);
    // main is entered and returns `ret` `us` microseconds later, on `cpu`.
    void call_main(kernel::task_struct *t, long ret = 0, unsigned long us = 0, int cpu = 0);
    void enter_main(kernel::task_struct *t, int cpu = 0);
    // One call of main at the top of the stack (sp 0xbfff8000, nothing
    // kept of it), returning `ret` `ns` nanoseconds later, on `cpu`.
    void main_once(kernel::task_struct *t, long ret = 0, unsigned long ns = 0, int cpu = 0);
    void return_main(kernel::task_struct *t, long ret = 0, int cpu = 0);
    // The function at `addr` is called (one frame deeper than the last
    // call), and the innermost call returns `ret`.
    void enter(kernel::task_struct *t, unsigned long addr, int cpu = 0);
    void leave(kernel::task_struct *t, long ret = 0, int cpu = 0);

    // The lines the module prints for an entry and a return.
    static std::string entry_line(kernel::task_struct *t, long us, int depth = 0);
    static std::string return_line(kernel::task_struct *t, long us, const std::string &ret,
                                   int depth = 0);

  private:
    // Each thread's stack pointer at its innermost call.
    unsigned long &stack_pointer(kernel::task_struct *t);
    std::map<pid_t, unsigned long> sp_;
};

// The checks after a session that met a fault: the module unloaded
// (`unload_rc` 0) and nothing of it is left, no allocation (`leaked`) and
// no file.
void expect_nothing_left(int unload_rc, long leaked);
// Every line of `part` stands whole in `whole` (a faulted run printed a
// part of what the clean run printed).
void expect_lines_within(const std::string &part, const std::string &whole);

} // namespace orvik_test
