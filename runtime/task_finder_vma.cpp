// Mapped regions per process, as symbol lookup reads them.
#include "runtime/task_finder.h"

namespace orvik {

// Finds which mapped region of a process holds an address. Entries sit in hash chains picked by
// pid, and one reader-writer lock guards the table, so a lookup hashes the task, takes the lock
// for reading, walks one chain and copies the result out before unlocking.
hlist_head __vnt_tf_vma_map[__VNT_TF_TABLE_SIZE];
DEFINE_RWLOCK(__vnt_tf_vma_lock);

u32 __vnt_tf_vma_map_hash(task_struct *tsk) {
    return jhash_1word(u32(tsk->pid), 0) & (__VNT_TF_TABLE_SIZE - 1);
}

int vant_find_vma_map_info(task_struct *tsk, unsigned long addr, unsigned long *vm_start,
                           unsigned long *vm_end, char **path, void **user) {
    unsigned long flags;
    hlist_head *head = &__vnt_tf_vma_map[__vnt_tf_vma_map_hash(tsk)];
    hlist_node *node;
    __vnt_tf_vma_entry *entry, *found = nullptr;
    int rc = -ESRCH;

    read_lock_irqsave(&__vnt_tf_vma_lock, flags);
    hlist_for_each_entry(entry, node, head, hlist) {
        // Different pids can share a chain, so the pid is compared as well. The end is exclusive:
        // a region from 0x1000 to 0x2000 holds 0x1fff but not 0x2000.
        if (tsk->pid == entry->pid && addr >= entry->vm_start && addr < entry->vm_end) {
            found = entry;
            break;
        }
    }
    if (found) {
        if (vm_start)
            *vm_start = found->vm_start;
        if (vm_end)
            *vm_end = found->vm_end;
        if (path)
            *path = found->path;
        if (user)
            *user = found->user;
        rc = 0;
    }
    read_unlock_irqrestore(&__vnt_tf_vma_lock, flags);
    return rc;
}

} // namespace orvik
