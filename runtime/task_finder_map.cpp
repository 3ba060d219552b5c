// Memory-map change tracking: the pending-call table, the per-target
// engines' system-call reports and the map callbacks.
#include <cstring>

#include "kernel/dcache.h"
#include "runtime/alloc.h"
#include "runtime/io.h"
#include "runtime/task_finder.h"

namespace orvik {

namespace {
// Turns the mmap, munmap and mprotect calls of a traced thread into callbacks on the targets that
// asked for them. The entry report saves the call number and arguments in a table hashed by thread
// id; the exit report of the same thread looks them up, runs the callbacks and gives the entry
// back. Entries come from a fixed pool, so until __vnt_tf_map_initialize has filled the free list
// every new call fails with -ENOMEM. A separate walk reports the file mappings a process already
// has. Both mmap paths copy the region's numbers under mmap_sem and call back after dropping it.
constexpr int VNT_PATH_MAX = 4096;
} // namespace

__vnt_tf_map_entry __vnt_tf_map_free_list_items[__VNT_TF_MAP_ENTRIES];
hlist_head __vnt_tf_map_free_list;
hlist_head __vnt_tf_map_table[__VNT_TF_TABLE_SIZE];
DEFINE_RWLOCK(__vnt_tf_map_lock);

// clang-format off
u32 jhash_1word(u32 a, u32 initval) {
    // All arithmetic is on u32: the subtractions are meant to wrap, and the right shifts must
    // bring in zeros, so a signed type would change the hash.
    constexpr u32 golden = 0x9e3779b9;
    u32 b = golden, c = initval;
    a += golden;
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
    return c;
}
// clang-format on

u32 __vnt_tf_map_hash(task_struct *tsk) {
    // The mask keeps the low four bits, giving a bucket from 0 to 15, and works only because the
    // table size is a power of two. The key is the thread id, so threads of one process have
    // separate entries.
    return jhash_1word(u32(tsk->pid), 0) & (__VNT_TF_TABLE_SIZE - 1);
}

void __vnt_tf_map_initialize() {
    unsigned long flags;
    write_lock_irqsave(&__vnt_tf_map_lock, flags);
    // NOTE: a fresh table at every start, so that an entry left in a bucket
    // by an earlier run is never also pushed on the free list.
    for (auto &bucket : __vnt_tf_map_table)
        INIT_HLIST_HEAD(&bucket);
    INIT_HLIST_HEAD(&__vnt_tf_map_free_list);
    // Each item is pushed at the head, so the list ends up reversed and the last array item is
    // handed out first.
    for (auto &entry : __vnt_tf_map_free_list_items) {
        INIT_HLIST_NODE(&entry.hlist);
        hlist_add_head(&entry.hlist, &__vnt_tf_map_free_list);
    }
    write_unlock_irqrestore(&__vnt_tf_map_lock, flags);
}

// Pops the head of the free list, or returns null once all 100 entries are in use. The caller must
// put the entry in a bucket before dropping the lock, or it is lost to both lists.
__vnt_tf_map_entry *__vnt_tf_map_get_free_entry() {
    hlist_node *node = __vnt_tf_map_free_list.first;
    if (!node)
        return nullptr;
    __vnt_tf_map_entry *entry = hlist_entry(node, __vnt_tf_map_entry, hlist);
    hlist_del(&entry->hlist);
    return entry;
}

void __vnt_tf_map_put_free_entry(__vnt_tf_map_entry *entry) {
    hlist_add_head(&entry->hlist, &__vnt_tf_map_free_list);
}

// Records a call at its entry so that the exit report can find it. Lookup and insertion share one
// write-lock hold, which keeps a thread to a single entry.
int __vnt_tf_add_map(task_struct *tsk, long syscall_no, unsigned long arg0, unsigned long arg1,
                     unsigned long arg2) {
    unsigned long flags;
    hlist_head *head = &__vnt_tf_map_table[__vnt_tf_map_hash(tsk)];
    hlist_node *node;
    __vnt_tf_map_entry *entry;

    write_lock_irqsave(&__vnt_tf_map_lock, flags);
    hlist_for_each_entry(entry, node, head, hlist) {
        // An entry whose exit never came: only its count goes up.
        if (tsk->pid == entry->pid) {
            // If two engines report the same call, usage goes from 1 to 2. The first exit brings
            // it back to 1 and still leaves the entry for the second, which frees it at 0.
            entry->usage++;
            write_unlock_irqrestore(&__vnt_tf_map_lock, flags);
            return 0;
        }
    }
    entry = __vnt_tf_map_get_free_entry();
    // With the pool empty the call goes untracked: its exit finds no entry and runs no callbacks.
    if (!entry) {
        write_unlock_irqrestore(&__vnt_tf_map_lock, flags);
        return -ENOMEM;
    }
    entry->usage = 1;
    entry->pid = tsk->pid;
    entry->syscall_no = syscall_no;
    entry->arg0 = arg0;
    entry->arg1 = arg1;
    entry->arg2 = arg2;
    hlist_add_head(&entry->hlist, head);
    write_unlock_irqrestore(&__vnt_tf_map_lock, flags);
    return 0;
}

// The entry is returned after the lock is dropped. It stays in its bucket while its usage is above
// zero, and the exit report that uses it is running on the thread that owns it.
__vnt_tf_map_entry *__vnt_tf_get_map_entry(task_struct *tsk) {
    unsigned long flags;
    hlist_head *head = &__vnt_tf_map_table[__vnt_tf_map_hash(tsk)];
    hlist_node *node;
    __vnt_tf_map_entry *entry;

    read_lock_irqsave(&__vnt_tf_map_lock, flags);
    hlist_for_each_entry(entry, node, head, hlist) {
        if (tsk->pid == entry->pid) {
            read_unlock_irqrestore(&__vnt_tf_map_lock, flags);
            return entry;
        }
    }
    read_unlock_irqrestore(&__vnt_tf_map_lock, flags);
    return nullptr;
}

void __vnt_tf_remove_map_entry(__vnt_tf_map_entry *entry) {
    unsigned long flags;
    write_lock_irqsave(&__vnt_tf_map_lock, flags);
    // The entry leaves its bucket before it joins the free list, because both lists link through
    // the same hlist node.
    if (--entry->usage == 0) {
        hlist_del(&entry->hlist);
        __vnt_tf_map_put_free_entry(entry);
    }
    write_unlock_irqrestore(&__vnt_tf_map_lock, flags);
}

// Each callback gets its own target, not the one that matched, and a failure is logged without
// stopping the rest. Both callers here pass a path inside a buffer they free or reuse afterwards,
// so a callback that wants to keep the path must copy it.
void __vnt_call_mmap_callbacks(vant_task_finder_target *tgt, task_struct *tsk, char *path,
                               dentry *dentry, unsigned long addr, unsigned long length,
                               unsigned long offset, unsigned long vm_flags) {
    if (!tsk || !tgt)
        return;
    vant_task_finder_target *cb_tgt;
    list_for_each_entry(cb_tgt, &tgt->callback_list_head, callback_list) {
        if (!cb_tgt->mmap_callback)
            continue;
        int rc = cb_tgt->mmap_callback(cb_tgt, tsk, path, dentry, addr, length, offset, vm_flags);
        if (rc != 0)
            _vnt_error("mmap callback for %d failed: %d", int(tsk->pid), rc);
    }
}

vm_area_struct *__vnt_find_file_based_vma(mm_struct *mm, unsigned long addr) {
    vm_area_struct *vma = find_vma(mm, addr);
    // find_vma returns the first region ending above addr, which may also start above it. With
    // regions 0x1000-0x2000 and 0x5000-0x6000, addr 0x3000 yields the second, and the vm_start
    // test rejects it. Anonymous regions are dropped too.
    if (vma && (!vma->vm_file || vma->vm_start > addr))
        vma = nullptr;
    return vma;
}

// Reports the whole region around addr, not just the new mapping: the kernel may merge it with a
// neighbour, and then the reported start lies below addr.
void __vnt_call_mmap_callbacks_with_addr(vant_task_finder_target *tgt, task_struct *tsk,
                                         unsigned long addr) {
    mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return;
    down_read(&mm->mmap_sem);
    vm_area_struct *vma = __vnt_find_file_based_vma(mm, addr);
    if (!vma) {
        up_read(&mm->mmap_sem);
        mmput(mm);
        return;
    }
    // These numbers are copied now because the region may change or vanish once mmap_sem is
    // released.
    unsigned long vm_start = vma->vm_start;
    unsigned long length = vma->vm_end - vma->vm_start;
    // vm_pgoff counts pages, callbacks get bytes: with 4096-byte pages, 3 becomes 0x3000.
    unsigned long offset = vma->vm_pgoff << PAGE_SHIFT;
    unsigned long vm_flags = vma->vm_flags;
    dentry *dentry = vma->vm_file->f_path.dentry;

    char *mmpath_buf = static_cast<char *>(_vnt_kmalloc(VNT_PATH_MAX));
    if (!mmpath_buf) {
        _vnt_error("Unable to allocate space for path");
        up_read(&mm->mmap_sem);
        mmput(mm);
        return;
    }
    // d_path builds the name at the end of the buffer, so the result usually points past its
    // start; mmpath_buf is what must be freed.
    char *mmpath = d_path(&vma->vm_file->f_path, mmpath_buf, VNT_PATH_MAX);
    if (!mmpath || IS_ERR(mmpath)) {
        long err = mmpath ? -PTR_ERR(mmpath) : 0;
        _vnt_error("Unable to get path (error %ld) for pid %d", err, int(tsk->pid));
        up_read(&mm->mmap_sem);
        _vnt_kfree(mmpath_buf);
        mmput(mm);
        return;
    }
    up_read(&mm->mmap_sem);
    __vnt_call_mmap_callbacks(tgt, tsk, mmpath, dentry, vm_start, length, offset, vm_flags);
    _vnt_kfree(mmpath_buf);
    mmput(mm);
}

// Runs at the exit of the call, when the range may already be gone, so callbacks have only the
// saved address and length to go by.
void __vnt_call_munmap_callbacks(vant_task_finder_target *tgt, task_struct *tsk, unsigned long addr,
                                 unsigned long length) {
    if (!tsk || !tgt)
        return;
    vant_task_finder_target *cb_tgt;
    list_for_each_entry(cb_tgt, &tgt->callback_list_head, callback_list) {
        if (!cb_tgt->munmap_callback)
            continue;
        int rc = cb_tgt->munmap_callback(cb_tgt, tsk, addr, length);
        if (rc != 0)
            _vnt_error("munmap callback for %d failed: %d", int(tsk->pid), rc);
    }
}

void __vnt_call_mprotect_callbacks(vant_task_finder_target *tgt, task_struct *tsk,
                                   unsigned long addr, unsigned long length, int prot) {
    if (!tsk || !tgt)
        return;
    vant_task_finder_target *cb_tgt;
    list_for_each_entry(cb_tgt, &tgt->callback_list_head, callback_list) {
        if (!cb_tgt->mprotect_callback)
            continue;
        int rc = cb_tgt->mprotect_callback(cb_tgt, tsk, addr, length, prot);
        if (rc != 0)
            _vnt_error("mprotect callback for %d failed: %d", int(tsk->pid), rc);
    }
}

namespace {
// One file mapping copied out of the region list by the first-time walk.
struct vma_cache_t {
    path *f_path; // with a reference held
    struct dentry *dentry;
    unsigned long addr;
    unsigned long length;
    unsigned long offset;
    unsigned long vm_flags;
};
} // namespace

// Reports the file mappings that exist already, which no system-call report will announce. It
// walks the region list twice, to count and then to copy, and calls back from the copy.
void __vnt_call_mmap_callbacks_for_task(vant_task_finder_target *tgt, task_struct *tsk) {
    mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return;
    char *mmpath_buf = static_cast<char *>(_vnt_kmalloc(VNT_PATH_MAX));
    if (!mmpath_buf) {
        mmput(mm);
        _vnt_error("Unable to allocate space for path");
        return;
    }

    // The semaphore is held across both walks, so the second finds as many file regions as were
    // counted and exactly fills the array.
    down_read(&mm->mmap_sem);
    int file_based_vmas = 0;
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
        if (vma->vm_file)
            file_based_vmas++;
    if (file_based_vmas == 0) {
        up_read(&mm->mmap_sem);
        mmput(mm);
        _vnt_kfree(mmpath_buf);
        return;
    }
    auto *vma_cache =
        static_cast<vma_cache_t *>(_vnt_kmalloc(sizeof(vma_cache_t) * size_t(file_based_vmas)));
    if (!vma_cache) {
        up_read(&mm->mmap_sem);
        mmput(mm);
        _vnt_kfree(mmpath_buf);
        return;
    }
    vma_cache_t *cache_p = vma_cache;
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        if (!vma->vm_file)
            continue;
        cache_p->f_path = &vma->vm_file->f_path;
        path_get(cache_p->f_path);
        cache_p->dentry = vma->vm_file->f_path.dentry;
        cache_p->addr = vma->vm_start;
        cache_p->length = vma->vm_end - vma->vm_start;
        cache_p->offset = vma->vm_pgoff << PAGE_SHIFT;
        cache_p->vm_flags = vma->vm_flags;
        cache_p++;
    }
    up_read(&mm->mmap_sem);

    // The callbacks run without the semaphore.
    for (int i = 0; i < file_based_vmas; i++) {
        vma_cache_t *c = &vma_cache[i];
        char *mmpath = d_path(c->f_path, mmpath_buf, VNT_PATH_MAX);
        path_put(c->f_path);
        // A path that cannot be built skips only this region. The error pointer holds a negative
        // errno, so -36 is logged as 36.
        if (!mmpath || IS_ERR(mmpath)) {
            long err = mmpath ? -PTR_ERR(mmpath) : 0;
            _vnt_error("Unable to get path (error %ld) for pid %d", err, int(tsk->pid));
        } else {
            __vnt_call_mmap_callbacks(tgt, tsk, mmpath, c->dentry, c->addr, c->length, c->offset,
                                      c->vm_flags);
        }
    }
    _vnt_kfree(vma_cache);
    mmput(mm);
    _vnt_kfree(mmpath_buf);
}

// Filters on the call number and the target's event flags before taking an entry, so calls nobody
// asked about use up none of the pool.
u32 __vnt_utrace_task_finder_target_syscall_entry(u32, utrace_engine *engine, pt_regs *regs) {
    auto *tgt = static_cast<vant_task_finder_target *>(engine->data);
    if (atomic_read(&__vnt_task_finder_state) != VNT_TF_RUNNING)
        return UTRACE_DETACH;
    if (!tgt)
        return UTRACE_RESUME;

    // orig_ax keeps the call number, whereas ax is overwritten by the return value.
    long syscall_no = long(regs->orig_ax);
    if (syscall_no != MMAP_SYSCALL_NO && syscall_no != MMAP2_SYSCALL_NO &&
        syscall_no != MPROTECT_SYSCALL_NO && syscall_no != MUNMAP_SYSCALL_NO)
        return UTRACE_RESUME;
    if (((syscall_no == MMAP_SYSCALL_NO || syscall_no == MMAP2_SYSCALL_NO) && !tgt->mmap_events) ||
        (syscall_no == MUNMAP_SYSCALL_NO && !tgt->munmap_events) ||
        (syscall_no == MPROTECT_SYSCALL_NO && !tgt->mprotect_events))
        return UTRACE_RESUME;

    __vnt_tf_handler_start();
    // The arguments stay 0 for mmap, whose exit report works from the returned address instead.
    // The other two calls pass theirs in bx, cx and dx.
    unsigned long arg0 = 0, arg1 = 0, arg2 = 0;
    if (syscall_no == MUNMAP_SYSCALL_NO) {
        arg0 = regs->bx;
        arg1 = regs->cx;
    } else if (syscall_no == MPROTECT_SYSCALL_NO) {
        arg0 = regs->bx;
        arg1 = regs->cx;
        arg2 = regs->dx;
    }
    task_struct *tsk = current();
    int rc = __vnt_tf_add_map(tsk, syscall_no, arg0, arg1, arg2);
    if (rc != 0)
        _vnt_error("__vnt_tf_add_map returned error %d on pid %d", rc, int(tsk->pid));
    __vnt_tf_handler_end();
    return UTRACE_RESUME;
}

u32 __vnt_utrace_task_finder_target_syscall_exit(u32, utrace_engine *engine, pt_regs *regs) {
    auto *tgt = static_cast<vant_task_finder_target *>(engine->data);
    if (atomic_read(&__vnt_task_finder_state) != VNT_TF_RUNNING)
        return UTRACE_DETACH;
    if (!tgt)
        return UTRACE_RESUME;

    task_struct *tsk = current();
    __vnt_tf_map_entry *entry = __vnt_tf_get_map_entry(tsk);
    // This is the normal way out for calls that the entry report filtered.
    if (!entry)
        return UTRACE_RESUME;

    __vnt_tf_handler_start();
    // For mmap this is the address the kernel chose. A failed call leaves a negative errno, such
    // as 0xfffffff4 for -12, which lies in no user region, so the lookup ends without a callback.
    unsigned long rv = regs->ax;
    // The entry report stores just four call numbers, so the last branch can only be mprotect.
    if (entry->syscall_no == MUNMAP_SYSCALL_NO)
        __vnt_call_munmap_callbacks(tgt, tsk, entry->arg0, entry->arg1);
    else if (entry->syscall_no == MMAP_SYSCALL_NO || entry->syscall_no == MMAP2_SYSCALL_NO)
        __vnt_call_mmap_callbacks_with_addr(tgt, tsk, rv);
    else
        __vnt_call_mprotect_callbacks(tgt, tsk, entry->arg0, entry->arg1, int(entry->arg2));
    __vnt_tf_handler_end();

    // Released only after the callbacks have taken their arguments from it, since a freed entry
    // can be refilled at once by another thread.
    __vnt_tf_remove_map_entry(entry);
    return UTRACE_RESUME;
}

} // namespace orvik
