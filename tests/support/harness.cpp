/*
 * Drives a simulated machine as one controller task: each wrapper takes on that task's identity
 * through an AsTask guard for the length of its call into the module loader, the transport or the
 * user file API. The shared object (load, unload) and the linked-in instance (init_static,
 * exit_static) are recorded separately, and the destructor takes down whichever is still up. On
 * the control descriptor a message is four bytes of type, then the payload; send builds that form
 * and read_msg splits it.
 */
#include "harness.h"

#include <cstring>
#include <fcntl.h>

#include "kernel/printk.h"
#include "kernel/user.h"
#include "runtime/transport/transport.h"

namespace orvik_test {

Harness::Harness(int cpus) : machine_(cpus) {
    kernel::klog_clear();
    // The controller loads the module itself, so it owns the module's files.
    controller_ = machine_.user_task("orvik-run", 1000, 1000);
    insmod_ = controller_;
}

Harness::~Harness() {
    if (mod_)
        unload();
    if (static_loaded_)
        exit_static();
}

int Harness::init_static() {
    kernel::AsTask as(insmod_);
    int rc = orvik::_vnt_transport_init();
    // A failed init leaves the flag false, so the destructor does not close a transport that never
    // came up.
    static_loaded_ = rc == 0;
    return rc;
}

void Harness::exit_static() {
    kernel::AsTask as(insmod_);
    orvik::_vnt_transport_close();
    static_loaded_ = false;
}

int Harness::load(const char *params, const char *path) {
    kernel::AsTask as(insmod_);
    kernel::module *m = nullptr;
    int rc = kernel::load_module(path, params, &m);
    if (rc == 0) {
        mod_ = m;
        // dir() and cmd_path() follow the loaded module's own name; a failed load leaves the
        // earlier name in place.
        name_ = m->name;
    }
    return rc;
}

int Harness::unload() {
    kernel::AsTask as(insmod_);
    int rc = kernel::unload_module(mod_);
    if (rc == 0)
        mod_ = nullptr;
    return rc;
}

int Harness::open(const std::string &path, int flags) {
    kernel::AsTask as(controller_);
    return kernel::user::open(path.c_str(), flags);
}
long Harness::read(int fd, void *buf, size_t n) {
    kernel::AsTask as(controller_);
    return kernel::user::read(fd, buf, n);
}
long Harness::write(int fd, const void *buf, size_t n) {
    kernel::AsTask as(controller_);
    return kernel::user::write(fd, buf, n);
}
int Harness::close(int fd) {
    kernel::AsTask as(controller_);
    return kernel::user::close(fd);
}

int Harness::open_cmd(int flags) { return open(cmd_path(), O_RDWR | flags); }

long Harness::read_msg(int fd, Msg *m, size_t count) {
    std::vector<char> buf(count + 1);
    long n = read(fd, buf.data(), count);
    // Fewer than four bytes cannot hold a type, so the raw result goes into the payload as text:
    // -11 becomes "-11".
    if (n < 4) {
        m->type = UINT32_MAX;
        m->payload = std::to_string(n);
        return n;
    }
    std::memcpy(&m->type, buf.data(), 4);
    m->payload.assign(buf.data() + 4, size_t(n - 4));
    return n;
}

long Harness::send(int fd, uint32_t type, const void *payload, size_t len) {
    std::vector<char> buf(4 + len);
    std::memcpy(buf.data(), &type, 4);
    if (len)
        std::memcpy(buf.data() + 4, payload, len);
    return write(fd, buf.data(), buf.size());
}

std::vector<Msg> Harness::drain(int fd) {
    // Reads without blocking: a separate non-blocking descriptor is not
    // possible (one opener), so the caller opens with O_NONBLOCK.
    std::vector<Msg> out;
    for (;;) {
        Msg m;
        long n = read_msg(fd, &m);
        // Any negative result ends the loop, -EAGAIN or another error alike, and that last message
        // is dropped.
        if (n < 0)
            break;
        out.push_back(m);
    }
    return out;
}

std::string text(const Msg &m) { return std::string(m.payload.c_str()); }

} // namespace orvik_test
