// The probe sites of the probed executable and the slots their live
// uprobes occupy, one pair of slots per process.
#pragma once

#include "generated/context.h"
#include "kernel/mutex.h"
#include "kernel/uprobes.h"
#include "runtime/task_finder.h"

namespace orvik {

struct vant_uprobe_spec {
    unsigned tfi;           // index in vant_uprobe_finders
    unsigned return_p : 1;  // a return probe
    unsigned long address;  // absolute in the (unrelocated) executable
    unsigned long sdt_sem_offset; // its 16-bit semaphore, 0: none
    const vant_probe *const probe;
};
constexpr int VANT_NUM_UPROBE_SPECS = 2;
extern const vant_uprobe_spec vant_uprobe_specs[VANT_NUM_UPROBE_SPECS];

struct vant_uprobe_tf {
    vant_task_finder_target finder;
    const char *pathname;
};
constexpr int VANT_NUM_UPROBE_FINDERS = 1;
extern vant_uprobe_tf vant_uprobe_finders[VANT_NUM_UPROBE_FINDERS];

// One slot. The uprobe record comes first, and a uretprobe begins with its
// uprobe, so the record uprobes hands back is also the slot.
struct vant_uprobe {
    union {
        uprobe up;
        uretprobe urp;
    };
    int spec_index; // -1: free; claimed under vant_uprobes_lock
    unsigned long sdt_sem_address;
};
constexpr int VANT_MAXUPROBES = 572;
extern vant_uprobe vant_uprobes[VANT_MAXUPROBES];
extern mutex vant_uprobes_lock;

} // namespace orvik
