// Session state and the probe counters shared by the whole module.
#pragma once

#include "runtime/common.h"

namespace orvik {

enum {
    VANT_SESSION_STARTING = 0,
    VANT_SESSION_RUNNING = 1,
    VANT_SESSION_ERROR = 2,
    VANT_SESSION_STOPPING = 3,
    VANT_SESSION_STOPPED = 4,
};

// All atomic: read and changed from any CPU and context.
extern atomic_t session_state;
extern atomic_t error_count;
extern atomic_t skipped_count;
extern atomic_t skipped_count_lowstack;
extern atomic_t skipped_count_reentrant;
extern atomic_t skipped_count_uprobe_reg;
extern atomic_t skipped_count_uprobe_unreg;

} // namespace orvik
