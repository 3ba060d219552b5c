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

_vnt_pbuf *_vnt_this_pbuf() { return per_cpu_ptr(Vnt_pbuf, smp_processor_id()); }

} // namespace orvik
