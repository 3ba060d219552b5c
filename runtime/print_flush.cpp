// The flush of a print buffer into the relay data channel.
#include <cstring>

#include "runtime/print.h"
#include "runtime/transport/relay_v2.h"
#include "runtime/transport/transport.h"

namespace orvik {

DEFINE_SPINLOCK(_vnt_print_lock); // serialises every flush into the shared relay buffer

void vnt_print_flush(_vnt_pbuf *pb) {
    uint32_t n = pb->len;
    if (n == 0)
        return;
    pb->len = 0;
    if (_vnt_transport_get_state() != VNT_TRANSPORT_RUNNING)
        return;
    unsigned long flags;
    spin_lock_irqsave(&_vnt_print_lock, flags);
    void *entry = nullptr;
    size_t bytes_reserved = _vnt_data_write_reserve(n, &entry);
    if (bytes_reserved == n && entry)
        std::memcpy(entry, pb->buf, n);
    else
        atomic_inc(&_vnt_transport_failures);
    spin_unlock_irqrestore(&_vnt_print_lock, flags);
}

} // namespace orvik
