// Placing the script's uprobes in the processes the task finder reports,
// and giving their slots back.
#pragma once

#include "generated/uprobes.h"

namespace orvik {

// The target's callback: places the probes of `tgt`'s sites when a whole
// process is found, gives its slots back when it goes away. Always 0.
int vant_uprobe_process_found(vant_task_finder_target *tgt, task_struct *tsk, int register_p,
                              int process_p);
void vant_uprobe_change_plus(task_struct *tsk, unsigned long relocation, unsigned long length,
                             const vant_uprobe_tf *stf);
void vant_uprobe_change_semaphore_plus(task_struct *tsk, unsigned long relocation,
                                       unsigned long length, const vant_uprobe_tf *stf);
void vant_uprobe_change_minus(task_struct *tsk, unsigned long relocation, unsigned long length,
                              const vant_uprobe_tf *stf);

} // namespace orvik
