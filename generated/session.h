// The compiled script's session start and stop, as the transport calls them.
#pragma once

#include "runtime/transport/control.h"

namespace orvik {

// Target process of the START message; 0 for none.
extern pid_t _vnt_target;

void _vnt_handle_start(struct _vnt_msg_start *st);
int probe_start();
void probe_exit();

} // namespace orvik
