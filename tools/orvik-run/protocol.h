// The control protocol as the controller speaks it on .cmd. The message
// types and payloads are the module's own (runtime/transport/control.h):
// the one definition of the wire format, with its size checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/transport/control.h"

namespace orvik::ctl {

using orvik::_vnt_msg_relocation;
using orvik::_vnt_msg_start;
using orvik::_vnt_msg_tzinfo;

// One read returns one whole message: its type and at most one control
// buffer of payload.
constexpr size_t MSG_MAX = 4 + VNT_CTL_BUFFER_SIZE;
// The longest payload the controller sends (RELOCATION).
constexpr size_t SEND_MAX = sizeof(_vnt_msg_relocation);

// Writes one message of `type` with `len` bytes of payload as the calling
// task: 0, the write's error, or -EINVAL (nothing written) when the
// payload is longer than SEND_MAX.
int write_msg(int fd, uint32_t type, const void *payload, size_t len);

} // namespace orvik::ctl
