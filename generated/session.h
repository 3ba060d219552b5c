// The compiled script's session start and stop, as the transport calls them.
#pragma once

#include "runtime/transport/control.h"
#include "runtime/transport/transport.h"

namespace orvik {

// Target process of the START message; 0 for none.
extern pid_t _vnt_target;

void _vnt_handle_start(struct _vnt_msg_start *st) EXCLUDES(_vnt_transport_mutex);
// The session's start and stop run under the transport mutex, so that a
// stop never overtakes a start.
int probe_start() REQUIRES(_vnt_transport_mutex);
void probe_exit() REQUIRES(_vnt_transport_mutex);

} // namespace orvik
