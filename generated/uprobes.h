// The probe sites of the probed executable and the slots their live
// uprobes occupy, one slot per site in each process.
#pragma once

#include "generated/context.h"
#include "generated/target.h"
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
// Defined by the target description: for each probed function its entry
// (spec 2i, vant_probes[2i]) and its return (2i + 1); 2 for main alone.
extern const vant_uprobe_spec vant_uprobe_specs[];
extern const int VANT_NUM_UPROBE_SPECS;

// The executable's target (the first), then one for each probed library
// (vnt_target_libraries, in order): a spec's tfi names one of them.
struct vant_uprobe_tf {
    vant_task_finder_target finder;
    const char *pathname;
    const vnt_library *library; // null: the executable
};
constexpr int VANT_MAX_UPROBE_FINDERS = 1 + int(VNT_MAX_LIBRARIES);
extern vant_uprobe_tf vant_uprobe_finders[VANT_MAX_UPROBE_FINDERS];
// How many of them the description uses: 1 + its libraries.
int vant_num_uprobe_finders();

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
// The slots serve this many processes at a time, whatever the number of
// sites: the target description sizes vant_uprobes to
// VANT_MAXUPROBE_PROCESSES * VANT_NUM_UPROBE_SPECS (572 for main alone).
constexpr int VANT_MAXUPROBE_PROCESSES = 286;
extern vant_uprobe vant_uprobes[];
extern const int VANT_MAXUPROBES;
extern mutex vant_uprobes_lock;

} // namespace orvik
