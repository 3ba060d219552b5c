// The probe sites of main and the slots.
#include "generated/uprobes.h"

#include "generated/target.h"
#include "runtime/uprobes-common.h"

namespace orvik {

const vant_uprobe_spec vant_uprobe_specs[VANT_NUM_UPROBE_SPECS] = {
    {0, 0, vnt_target_main, 0, &vant_probes[0]},
    {0, 1, vnt_target_main, 0, &vant_probes[1]},
};

static vant_uprobe_tf make_finder(const char *path) {
    vant_uprobe_tf tf{};
    tf.finder.procname = path;
    tf.finder.callback = vant_uprobe_process_found;
    tf.pathname = path;
    return tf;
}

vant_uprobe_tf vant_uprobe_finders[VANT_NUM_UPROBE_FINDERS] = {make_finder(vnt_target_path)};

vant_uprobe vant_uprobes[VANT_MAXUPROBES];
mutex vant_uprobes_lock;

} // namespace orvik
