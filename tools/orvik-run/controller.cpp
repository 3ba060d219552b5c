/*
 * Drives one tracing module through two files in its directory: .cmd carries typed messages both
 * ways, and trace0 delivers the trace bytes. load or adopt must come first, because they set the
 * directory that attach and take_over open. start then waits for the module's verdict, and pump is
 * called repeatedly until it returns false, which happens once VNT_EXIT has arrived. Incoming
 * messages pass through handle, which keeps report_ and may call on_oob, while trace bytes go to
 * on_data. drain belongs before finish, which closes the files and unloads.
 */
#include "controller.h"

#include <cstdio>
#include <dlfcn.h>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>

#include "generated/limits.h"
#include "kernel/user.h"
#include "protocol.h"

namespace orvik::ctl {

int write_msg(int fd, uint32_t type, const void *payload, size_t len) {
    // Type and payload leave in a single write, so the message is not split between two calls.
    char buf[4 + SEND_MAX];
    if (len > SEND_MAX)
        return -EINVAL;
    std::memcpy(buf, &type, 4);
    // stop sends no payload and passes null, which must not reach memcpy.
    if (len)
        std::memcpy(buf + 4, payload, len);
    long n = kernel::user::write(fd, buf, 4 + len);
    return n < 0 ? int(n) : 0;
}

// Acts only if something is still held, such as a module whose unload failed in an earlier finish.
Controller::~Controller() {
    if (cmd_ >= 0 || relay_ >= 0 || mod_)
        finish();
}

int Controller::load(const char *module_path, int bufsize_mb) {
    std::string params = "_vnt_bufsize=" + std::to_string(bufsize_mb);
    int rc = kernel::load_module(module_path, params.c_str(), &mod_);
    if (rc == 0) {
        report_.loaded = true;
        dir_ = std::string("vantrel/") + mod_->name;
    }
    return rc;
}

// The symbol is itself a pointer variable and dlsym returns its address, hence the double
// indirection. The result is "" without a loaded module, without the symbol or when it holds null.
std::string Controller::target_path() const {
    if (!mod_ || !mod_->handle)
        return "";
    auto *p = static_cast<const char *const *>(dlsym(mod_->handle, "__module_target"));
    return p && *p ? *p : "";
}

Limits Controller::limits() const {
    Limits l;
    if (!mod_ || !mod_->handle)
        return l;
    auto *m = static_cast<const orvik::vnt_module_limits *>(dlsym(mod_->handle, "__module_limits"));
    if (!m || !m->slots || !m->sites || !m->map_entries || !m->skipped || *m->sites <= 0)
        return l;
    l.known = true;
    // The slots are shared out evenly among the sites: 4096 slots for 8 sites allow 512 processes.
    // The check above keeps the divisor positive.
    l.procs = *m->slots / *m->sites;
    l.sites = *m->sites;
    l.threads = *m->map_entries;
    l.skipped = *m->skipped;
    return l;
}

// For a module loaded elsewhere. mod_ is left alone, so finish closes the files but has no module
// of its own to unload.
void Controller::adopt(const char *module_name) {
    report_.loaded = true;
    dir_ = std::string("vantrel/") + module_name;
}

// The first message must be VNT_TRANSPORT and must already be queued: the channel does not block,
// so an empty one fails with -EAGAIN. Files opened before a failure stay open until finish.
int Controller::attach() {
    cmd_ = kernel::user::open((dir_ + "/.cmd").c_str(), O_RDWR | O_NONBLOCK);
    if (cmd_ < 0)
        return cmd_;
    relay_ = kernel::user::open((dir_ + "/trace0").c_str(), O_RDONLY);
    if (relay_ < 0)
        return relay_;
    char buf[MSG_MAX];
    long n = kernel::user::read(cmd_, buf, sizeof buf);
    if (n < 4)
        return n < 0 ? int(n) : -EPROTO;
    uint32_t type;
    std::memcpy(&type, buf, 4);
    report_.messages.push_back(type);
    return type == VNT_TRANSPORT ? 0 : -EPROTO;
}

// Opens the same files as attach but expects no greeting.
int Controller::take_over() {
    cmd_ = kernel::user::open((dir_ + "/.cmd").c_str(), O_RDWR | O_NONBLOCK);
    if (cmd_ < 0)
        return cmd_;
    relay_ = kernel::user::open((dir_ + "/trace0").c_str(), O_RDONLY);
    return relay_ < 0 ? relay_ : 0;
}

int Controller::send_tzinfo(int64_t gmtoff, const char *name) {
    _vnt_msg_tzinfo tz{};
    tz.tz_gmtoff = gmtoff;
    // A name that is too long is cut to fit and still ends in a NUL.
    std::snprintf(tz.tz_name, sizeof tz.tz_name, "%s", name);
    return write_msg(cmd_, VNT_TZINFO, &tz, sizeof tz);
}

int Controller::send_relocation(const char *module, const char *section, uint64_t address) {
    _vnt_msg_relocation r{};
    std::snprintf(r.module, sizeof r.module, "%s", module);
    std::snprintf(r.reloc, sizeof r.reloc, "%s", section);
    r.address = address;
    return write_msg(cmd_, VNT_RELOCATION, &r, sizeof r);
}

// Polls for the reply, running wait whenever the channel is empty. Handled messages count towards
// the tries too, and -ETIMEDOUT follows when they run out.
int Controller::start(pid_t target, const std::function<void()> &wait) {
    _vnt_msg_start st{int32_t(target), 0};
    int rc = write_msg(cmd_, VNT_START, &st, sizeof st);
    if (rc < 0)
        return rc;
    // The answer follows whatever the start queued before it (its errors).
    for (int tries = 0; tries < 100000; ++tries) {
        char buf[MSG_MAX];
        long n = kernel::user::read(cmd_, buf, sizeof buf);
        if (n >= 4) {
            uint32_t type;
            std::memcpy(&type, buf, 4);
            if (type == VNT_START && size_t(n) >= 4 + sizeof st) {
                report_.messages.push_back(type);
                std::memcpy(&st, buf + 4, sizeof st);
                report_.start_res = st.res;
                report_.started = st.res == 0;
                return st.res;
            }
            handle(type, buf + 4, size_t(n - 4));
            continue;
        }
        if (n != -EAGAIN)
            return n < 0 ? int(n) : -EPROTO;
        if (wait)
            wait();
    }
    return -ETIMEDOUT;
}

void Controller::handle(uint32_t type, const char *payload, size_t len) {
    report_.messages.push_back(type);
    switch (type) {
    case VNT_OOB_DATA: {
        // The payload need not end in a NUL, so its length bounds the string.
        std::string line(payload, strnlen(payload, len));
        if (line.rfind("ERROR: ", 0) == 0)
            report_.errors++;
        else if (line.rfind("WARNING: ", 0) == 0)
            report_.warnings++;
        // "WARNING: There were 12 transport failures." counts as one warning and also sets the
        // number to 12.
        int failures;
        if (std::sscanf(line.c_str(), "WARNING: There were %d transport failures.", &failures) == 1)
            report_.transport_failures = failures;
        report_.oob.push_back(line);
        if (on_oob)
            on_oob(line);
        break;
    }
    case VNT_REQUEST_EXIT:
        report_.exit_requested = true;
        stop();
        break;
    case VNT_EXIT:
        report_.exited = true;
        break;
    default:
        break;
    }
}

// Sends VNT_EXIT at most once, so the caller and handle may both ask for it. The module has not
// finished until its own VNT_EXIT comes back.
int Controller::stop() {
    if (exit_sent_ || cmd_ < 0)
        return 0;
    exit_sent_ = true;
    return write_msg(cmd_, VNT_EXIT, nullptr, 0);
}

void Controller::read_relay() {
    if (relay_ < 0)
        return;
    // The buffer is reused for each read, so on_data must copy whatever it wants to keep.
    relay_buf_.resize(65536);
    for (;;) {
        long n = kernel::user::read(relay_, relay_buf_.data(), relay_buf_.size());
        if (n <= 0)
            break;
        report_.bytes += uint64_t(n);
        if (on_data)
            on_data(relay_buf_.data(), size_t(n));
    }
}

bool Controller::pump() {
    if (cmd_ >= 0) {
        for (;;) {
            char buf[MSG_MAX];
            long n = kernel::user::read(cmd_, buf, sizeof buf);
            if (n < 4)
                break;
            uint32_t type;
            std::memcpy(&type, buf, 4);
            handle(type, buf + 4, size_t(n - 4));
        }
    }
    // Runs even if VNT_EXIT was just handled, so bytes already waiting are delivered before false
    // is returned.
    read_relay();
    return !report_.exited;
}

// Without an open relay the result is 0, the same as a timeout.
int Controller::wait_data(int timeout_ms) {
    if (relay_ < 0)
        return 0;
    return kernel::user::poll(relay_, POLLIN, timeout_ms);
}

void Controller::drain() {
    pump();
    read_relay();
    read_dropped();
}

void Controller::read_dropped() {
    int fd = kernel::user::open((dir_ + "/dropped").c_str(), O_RDONLY);
    if (fd < 0)
        return;
    // Zeroed and read one byte short, so strtoul finds a terminator.
    char buf[32] = {};
    long n = kernel::user::read(fd, buf, sizeof buf - 1);
    if (n > 0)
        report_.dropped = unsigned(std::strtoul(buf, nullptr, 10));
    kernel::user::close(fd);
}

// Both files are closed before the module is unloaded. mod_ is cleared only on success, so a later
// call can try again.
int Controller::finish() {
    if (relay_ >= 0)
        kernel::user::close(relay_);
    if (cmd_ >= 0)
        kernel::user::close(cmd_);
    relay_ = cmd_ = -1;
    int rc = 0;
    if (mod_) {
        rc = kernel::unload_module(mod_);
        if (rc == 0)
            mod_ = nullptr;
    }
    return rc;
}

} // namespace orvik::ctl
