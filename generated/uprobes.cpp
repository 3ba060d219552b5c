// The task-finder target of the probed executable and the slots' lock; the
// probe sites and the slots themselves are the target description's.
#include "generated/uprobes.h"

#include "generated/target.h"
#include "runtime/uprobes-common.h"

namespace orvik {

static vant_uprobe_tf make_finder(const char *path) {
    vant_uprobe_tf tf{};
    tf.finder.procname = path;
    tf.finder.callback = vant_uprobe_process_found;
    tf.pathname = path;
    return tf;
}

vant_uprobe_tf vant_uprobe_finders[VANT_NUM_UPROBE_FINDERS] = {make_finder(vnt_target_path)};

mutex vant_uprobes_lock;

// An executable at a fixed address unless its description says otherwise;
// weak, as the limits are, so the module's objects serve every description.
__attribute__((weak)) extern const bool vnt_target_pie = false;
__attribute__((weak)) extern const unsigned long vnt_target_link_base = 0;

} // namespace orvik
