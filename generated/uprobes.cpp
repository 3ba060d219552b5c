// The task-finder target of the probed executable and the slots' lock; the
// probe sites and the slots themselves are the target description's.
#include "generated/uprobes.h"

#include "generated/target.h"
#include "runtime/uprobes-common.h"

namespace orvik {

// A description that probes no library; weak, as the limits are.
__attribute__((weak)) extern const vnt_library vnt_target_libraries[1] = {{nullptr, 0}};
__attribute__((weak)) extern const unsigned vnt_target_num_libraries = 0;

// Filled in by runtime/uprobes-common.cpp, which reads the description's
// libraries where the weak default above is not in sight (the compiler
// would take its value for theirs).
vant_uprobe_tf vant_uprobe_finders[VANT_MAX_UPROBE_FINDERS];

mutex vant_uprobes_lock;

// An executable at a fixed address unless its description says otherwise;
// weak, as the limits are, so the module's objects serve every description.
__attribute__((weak)) extern const bool vnt_target_pie = false;
__attribute__((weak)) extern const unsigned long vnt_target_link_base = 0;

} // namespace orvik
