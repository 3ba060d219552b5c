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
// The sites of `stf` at relocation that lie in [start, start + length).
void vant_uprobe_change_plus_in(task_struct *tsk, unsigned long relocation, unsigned long start,
                                unsigned long length, const vant_uprobe_tf *stf);
// A library target's map callbacks: its code mapped, its probes placed
// there; a range unmapped, the probes in it given back. Always 0.
int vant_uprobe_mmap_found(vant_task_finder_target *tgt, task_struct *tsk, char *path,
                           dentry *dentry, unsigned long addr, unsigned long length,
                           unsigned long offset, unsigned long vm_flags);
int vant_uprobe_munmap_found(vant_task_finder_target *tgt, task_struct *tsk, unsigned long addr,
                             unsigned long length);
void vant_uprobe_change_semaphore_plus(task_struct *tsk, unsigned long relocation,
                                       unsigned long length, const vant_uprobe_tf *stf);
void vant_uprobe_change_minus(task_struct *tsk, unsigned long relocation, unsigned long length,
                              const vant_uprobe_tf *stf);

} // namespace orvik
