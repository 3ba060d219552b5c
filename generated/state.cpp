// Session state and the probe counters.
#include "generated/state.h"

namespace orvik {

// Initially STARTING, a state in which vantrel_module_exit returns at once; the counters below
// start at zero and feed its closing warning.
atomic_t session_state = ATOMIC_INIT(VANT_SESSION_STARTING);
atomic_t error_count = ATOMIC_INIT(0);
atomic_t skipped_count = ATOMIC_INIT(0);
atomic_t skipped_count_lowstack = ATOMIC_INIT(0);
atomic_t skipped_count_reentrant = ATOMIC_INIT(0);
atomic_t skipped_count_uprobe_reg = ATOMIC_INIT(0);
atomic_t skipped_count_uprobe_unreg = ATOMIC_INIT(0);

} // namespace orvik
