// Test harness: a simulated machine, the module loader and the controller's
// side of the control file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/module.h"
#include "kernel/sched.h"
#include "sim/machine.h"

namespace orvik_test {

// One message as the controller reads it from .cmd.
struct Msg {
    uint32_t type = 0;
    std::string payload;
};

// Loads and unloads modules, and uses the user-side file API, as one
// controller task (uid 1000): the controller loads the module itself, so
// it owns the module's files.
class Harness {
  public:
    explicit Harness(int cpus = 2);
    ~Harness();

    sim::Machine &machine() { return machine_; }

    // 0 on success; the load's error otherwise.
    int load(const char *params = "", const char *path = ORVIK_MODULE_PATH);
    int unload();
    // The statically linked module instance: its load and unload entry
    // points run as the controller, so tests can also reach its statics.
    int init_static();
    void exit_static();
    kernel::module *mod() { return mod_; }

    // The controller process; it also loads the module, so it owns its files.
    kernel::task_struct *controller() { return controller_; }
    // The task that loads and unloads: the controller.
    kernel::task_struct *insmod() { return insmod_; }

    // The module's debugfs paths.
    std::string dir() const { return std::string("vantrel/") + name_; }
    std::string cmd_path() const { return dir() + "/.cmd"; }

    // User-side calls as the controller.
    int open(const std::string &path, int flags);
    long read(int fd, void *buf, size_t n);
    long write(int fd, const void *buf, size_t n);
    int close(int fd);

    // .cmd conversation helpers (as the controller).
    int open_cmd(int flags = 0);
    // One message; type UINT32_MAX and the error in payload on failure.
    long read_msg(int fd, Msg *m, size_t count = 4096);
    long send(int fd, uint32_t type, const void *payload = nullptr, size_t len = 0);
    // All messages currently queued (non-blocking reads until -EAGAIN).
    std::vector<Msg> drain(int fd);

  private:
    sim::Machine machine_;
    kernel::task_struct *insmod_;
    kernel::task_struct *controller_;
    kernel::module *mod_ = nullptr;
    bool static_loaded_ = false;
    std::string name_ = "orvik";
};

// Text of one Msg payload up to its NUL.
std::string text(const Msg &m);

} // namespace orvik_test
