// Per-CPU print buffers and their flush into the relay data channel.
#pragma once

#include <cstdint>

#include "runtime/common.h"

namespace orvik {

constexpr unsigned VNT_PRINT_BUF_SIZE = 8192;

struct __vnt_pbuf {
    uint32_t len;
    char buf[VNT_PRINT_BUF_SIZE];
};
using _vnt_pbuf = __vnt_pbuf;

// Per-CPU pointers; null before _vnt_print_init.
extern _vnt_pbuf *Vnt_pbuf;
extern char *Vnt_lbuf;
extern spinlock_t _vnt_print_lock;

int _vnt_print_init();
void _vnt_print_cleanup();

void _vnt_print(const char *str);
void _vnt_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *_vnt_reserve_bytes(int numbytes);
void vnt_print_flush(_vnt_pbuf *pb);
// The calling CPU's print buffer.
_vnt_pbuf *_vnt_this_pbuf();

} // namespace orvik
