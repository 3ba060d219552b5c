// Per-CPU print buffers.
#include "runtime/print.h"

#include <cstdarg>
#include <cstring>

#include "kernel/percpu.h"
#include "runtime/alloc.h"
#include "runtime/vsprintf.h"

namespace orvik {

_vnt_pbuf *Vnt_pbuf;
char *Vnt_lbuf;

constexpr unsigned VNT_LOG_BUF_SIZE = 256;

int _vnt_print_init() {
    Vnt_pbuf = static_cast<_vnt_pbuf *>(_vnt_alloc_percpu(sizeof(_vnt_pbuf)));
    if (!Vnt_pbuf)
        return -1;
    Vnt_lbuf = static_cast<char *>(_vnt_alloc_percpu(VNT_LOG_BUF_SIZE));
    if (!Vnt_lbuf) {
        _vnt_free_percpu(Vnt_pbuf);
        Vnt_pbuf = nullptr;
        return -1;
    }
    return 0;
}

void _vnt_print_cleanup() {
    if (Vnt_pbuf)
        _vnt_free_percpu(Vnt_pbuf);
    if (Vnt_lbuf)
        _vnt_free_percpu(Vnt_lbuf);
    Vnt_pbuf = nullptr;
    Vnt_lbuf = nullptr;
}

_vnt_pbuf *_vnt_this_pbuf() {
    return per_cpu_ptr(Vnt_pbuf, smp_processor_id());
}

// A string is never split between two blocks: when it does not fit behind
// what is there, the old content is flushed and the string starts afresh.
void _vnt_print(const char *str) {
    if (!Vnt_pbuf)
        return;
    _vnt_pbuf *pb = _vnt_this_pbuf();
    size_t room = VNT_PRINT_BUF_SIZE - pb->len;
    size_t n = strnlen(str, room);
    // n == room with str[room] the NUL: it ends exactly at the buffer's end.
    if (n < room || str[n] == '\0') {
        std::memcpy(pb->buf + pb->len, str, n);
        pb->len += uint32_t(n);
        return;
    }
    vnt_print_flush(pb);
    n = strnlen(str, VNT_PRINT_BUF_SIZE);
    std::memcpy(pb->buf, str, n);
    pb->len = uint32_t(n);
}

void _vnt_printf(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    _vnt_vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
}

// Requests outside 1 to 8192 bytes reserve nothing and return null, so no
// caller can be handed fewer bytes than it asked for.
char *_vnt_reserve_bytes(int numbytes) {
    if (numbytes <= 0 || numbytes > int(VNT_PRINT_BUF_SIZE) || !Vnt_pbuf)
        return nullptr;
    _vnt_pbuf *pb = _vnt_this_pbuf();
    if (unsigned(numbytes) > VNT_PRINT_BUF_SIZE - pb->len)
        vnt_print_flush(pb);
    char *ret = pb->buf + pb->len;
    pb->len += uint32_t(numbytes);
    return ret;
}

} // namespace orvik
