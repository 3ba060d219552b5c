// Diagnostics: WARNING and ERROR lines queued on the control channel.
#include "runtime/io.h"

#include <cstring>

#include "kernel/percpu.h"
#include "kernel/printk.h"
#include "runtime/print.h"
#include "runtime/transport/control.h"
#include "runtime/transport/transport.h"

namespace orvik {

constexpr int VNT_LOG_BUF_LEN = 256;

void _vnt_vlog(enum code type, const char *, int, const char *fmt, va_list args) {
    if (!Vnt_lbuf)
        return;
    preempt_disable();
    char *b = per_cpu_ptr(Vnt_lbuf, smp_processor_id());
    int start = 0, room = VNT_LOG_BUF_LEN - 1;
    if (type == WARN) {
        std::memcpy(b, "WARNING: ", 9);
        start = 9;
        room = VNT_LOG_BUF_LEN - 10;
    } else if (type == ERROR) {
        std::memcpy(b, "ERROR: ", 7);
        start = 7;
        room = VNT_LOG_BUF_LEN - 8;
    }
    // room leaves two bytes for the added newline and the NUL.
    int num = vscnprintf(b + start, size_t(room), fmt, args);
    if (start + num && b[start + num - 1] != '\n') {
        b[start + num] = '\n';
        b[start + num + 1] = '\0';
        num++;
    }
    // A line that finds no free control buffer is lost: no retry here, as
    // this may run in a probe handler.
    _vnt_ctl_write(VNT_OOB_DATA, b, unsigned(start + num + 1));
    preempt_enable_no_resched();
}

void _vnt_warn(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    _vnt_vlog(WARN, nullptr, 0, fmt, args);
    va_end(args);
}

void _vnt_softerror(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    _vnt_vlog(ERROR, nullptr, 0, fmt, args);
    va_end(args);
}

void _vnt_exit() {
    _vnt_exit_flag = 1;
}

void _vnt_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    _vnt_vlog(ERROR, nullptr, 0, fmt, args);
    va_end(args);
    _vnt_exit();
}

} // namespace orvik
