// Per-CPU print buffers and their flush into the relay data channel.
#pragma once

#include <cstdint>

#include "runtime/common.h"

namespace orvik {

constexpr unsigned VNT_PRINT_BUF_SIZE = 8192;

// Written only by code that stays on the buffer's CPU.
struct __vnt_pbuf {
    uint32_t len; // bytes of buf in use, 0 to 8192
    char buf[VNT_PRINT_BUF_SIZE];
};
static_assert(sizeof(__vnt_pbuf) == 8196);
using _vnt_pbuf = __vnt_pbuf;

// Per-CPU pointers; null before _vnt_print_init.
extern _vnt_pbuf *Vnt_pbuf;
extern char *Vnt_lbuf;
extern spinlock_t _vnt_print_lock;

int _vnt_print_init();
void _vnt_print_cleanup();

void _vnt_print(const char *str);
// The engine's conversions, not printf's: %p and %b take a 64-bit integer,
// %ld an int, and %m, %M, %b are its own; so no format attribute.
void _vnt_printf(const char *fmt, ...);
// 1 to 8192 bytes at the end of this CPU's print buffer, flushing first
// when they do not fit; null (nothing reserved) for any other request.
char *_vnt_reserve_bytes(int numbytes);
// Moves pb's content to the relay channel as one block and empties pb.
void vnt_print_flush(_vnt_pbuf *pb);
// The calling CPU's print buffer.
_vnt_pbuf *_vnt_this_pbuf();

} // namespace orvik
