// The task finder: follows the user threads that run a target executable
// (or belong to a target process) through clone, exec and death with
// utrace engines, and tells the target's callbacks when such a thread can
// be worked on and when it goes away. Also the memory-map change reports
// of the per-target engines and the region table used by symbol lookup.
#pragma once

#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/ptrace.h"
#include "kernel/rwlock.h"
#include "kernel/sched.h"
#include "kernel/utrace.h"
#include "runtime/common.h"

namespace orvik {

struct vant_task_finder_target;

using vant_task_finder_callback = int (*)(vant_task_finder_target *tgt, task_struct *tsk,
                                          int register_p, int process_p);
using vant_task_finder_mmap_callback = int (*)(vant_task_finder_target *tgt, task_struct *tsk,
                                               char *path, dentry *dentry, unsigned long addr,
                                               unsigned long length, unsigned long offset,
                                               unsigned long vm_flags);
using vant_task_finder_munmap_callback = int (*)(vant_task_finder_target *tgt, task_struct *tsk,
                                                 unsigned long addr, unsigned long length);
using vant_task_finder_mprotect_callback = int (*)(vant_task_finder_target *tgt, task_struct *tsk,
                                                   unsigned long addr, unsigned long length,
                                                   int prot);

// One registered target, owned by its client. Everything but the four
// flags is written only by registration, before the start; reports read it.
struct vant_task_finder_target {
    list_head list;               // on __vnt_task_finder_list (first of its path or pid)
    list_head callback_list_head; // targets whose callbacks run for this one's matches
    list_head callback_list;      // on some target's callback_list_head
    utrace_engine_ops ops;        // of this target's per-target engines
    size_t pathlen;               // length of procname; 0 for a pid target
    // NOTE: one flag per byte rather than bits of one word: reports set
    // engine_attached while other reports read the event flags.
    relaxed<bool> engine_attached; // some per-target engine was attached
    relaxed<bool> mmap_events;     // some target on the callback list has mmap_callback
    relaxed<bool> munmap_events;   // ... munmap_callback
    relaxed<bool> mprotect_events; // ... mprotect_callback
    pid_t pid;                     // process to find; 0 for a path target
    const char *procname;          // executable to find; null for a pid target
    vant_task_finder_callback callback;
    vant_task_finder_mmap_callback mmap_callback;
    vant_task_finder_munmap_callback munmap_callback;
    vant_task_finder_mprotect_callback mprotect_callback;
};

extern list_head __vnt_task_finder_list;
// Values of __vnt_task_finder_state: reports work only while it is
// VNT_TF_RUNNING.
enum __vnt_tf_state : int {
    VNT_TF_NEW = 0, // before the first start
    VNT_TF_RUNNING = 1,
    VNT_TF_STOPPING = 2,
    VNT_TF_STOPPED = 3,
};
extern atomic_t __vnt_task_finder_state; // an __vnt_tf_state
extern atomic_t __vnt_inuse_count;       // reports at work
extern int __vnt_task_finder_started;    // process context of start and stop only
extern utrace_engine_ops __vnt_utrace_task_finder_ops;

// Session operations; process context, may sleep.
int vant_register_task_finder_target(vant_task_finder_target *new_tgt);
int vant_start_task_finder();
void vant_stop_task_finder();

// Reports of the task finder's own engine.
u32 __vnt_utrace_task_finder_report_clone(u32 action, utrace_engine *engine,
                                          unsigned long clone_flags, task_struct *child);
u32 __vnt_utrace_task_finder_report_exec(u32 action, utrace_engine *engine, const linux_binfmt *fmt,
                                         const linux_binprm *bprm, pt_regs *regs);
u32 vant_utrace_task_finder_report_death(utrace_engine *engine, bool group_dead, int signal);
// Reports of a per-target engine (engine->data is the target).
u32 __vnt_utrace_task_finder_target_quiesce(u32 action, utrace_engine *engine, unsigned long event);
u32 __vnt_utrace_task_finder_target_death(utrace_engine *engine, bool group_dead, int signal);
u32 __vnt_utrace_task_finder_target_syscall_entry(u32 action, utrace_engine *engine, pt_regs *regs);
u32 __vnt_utrace_task_finder_target_syscall_exit(u32 action, utrace_engine *engine, pt_regs *regs);

// Internals, also used by tests.
int __vnt_utrace_attach(task_struct *tsk, const utrace_engine_ops *ops, void *data,
                        unsigned long event_flags, utrace_resume_action action);
int vant_utrace_detach(task_struct *tsk, const utrace_engine_ops *ops);
void vant_utrace_detach_ops(const utrace_engine_ops *ops);
char *__vnt_get_mm_path(mm_struct *mm, char *buf, int buflen);
void __vnt_utrace_attach_match_tsk(task_struct *path_tsk, task_struct *match_tsk, int register_p,
                                   int process_p);
void __vnt_utrace_attach_match_filename(task_struct *tsk, const char *filename, int register_p,
                                        int process_p);
void __vnt_call_callbacks(vant_task_finder_target *tgt, task_struct *tsk, int register_p,
                          int process_p);
void __vnt_task_finder_cleanup();

// Counting reports in and out of __vnt_inuse_count.
inline void __vnt_tf_handler_start() {
    atomic_inc(&__vnt_inuse_count);
}
inline void __vnt_tf_handler_end() {
    atomic_dec(&__vnt_inuse_count);
}

// Pending system calls of the per-target engines.
constexpr int __VNT_TF_HASH_BITS = 4;
constexpr int __VNT_TF_TABLE_SIZE = 1 << __VNT_TF_HASH_BITS;
constexpr int __VNT_TF_MAP_ENTRIES = 100;
constexpr long MMAP_SYSCALL_NO = 90, MUNMAP_SYSCALL_NO = 91, MPROTECT_SYSCALL_NO = 125,
               MMAP2_SYSCALL_NO = 192;

extern rwlock_t __vnt_tf_map_lock; // always with interrupts disabled

struct __vnt_tf_map_entry {
    hlist_node hlist; // in a bucket or on the free list (__vnt_tf_map_lock)
    int usage GUARDED_BY(__vnt_tf_map_lock); // tracked entries not yet matched by an exit
    pid_t pid;        // thread id; the fields below are read by that thread only
    long syscall_no;
    unsigned long arg0;
    unsigned long arg1;
    unsigned long arg2;
};

extern __vnt_tf_map_entry __vnt_tf_map_free_list_items[__VNT_TF_MAP_ENTRIES];
extern hlist_head __vnt_tf_map_free_list GUARDED_BY(__vnt_tf_map_lock);
extern hlist_head __vnt_tf_map_table[__VNT_TF_TABLE_SIZE] GUARDED_BY(__vnt_tf_map_lock);

// jhash_1word(a, initval) of this kernel generation (lookup2).
u32 jhash_1word(u32 a, u32 initval);
u32 __vnt_tf_map_hash(task_struct *tsk);

void __vnt_tf_map_initialize();
__vnt_tf_map_entry *__vnt_tf_map_get_free_entry() REQUIRES(__vnt_tf_map_lock);
void __vnt_tf_map_put_free_entry(__vnt_tf_map_entry *e) REQUIRES(__vnt_tf_map_lock);
int __vnt_tf_add_map(task_struct *tsk, long syscall_no, unsigned long arg0, unsigned long arg1,
                     unsigned long arg2);
__vnt_tf_map_entry *__vnt_tf_get_map_entry(task_struct *tsk);
void __vnt_tf_remove_map_entry(__vnt_tf_map_entry *entry);

void __vnt_call_mmap_callbacks(vant_task_finder_target *tgt, task_struct *tsk, char *path,
                               dentry *dentry, unsigned long addr, unsigned long length,
                               unsigned long offset, unsigned long vm_flags);
void __vnt_call_mmap_callbacks_with_addr(vant_task_finder_target *tgt, task_struct *tsk,
                                         unsigned long addr);
void __vnt_call_munmap_callbacks(vant_task_finder_target *tgt, task_struct *tsk, unsigned long addr,
                                 unsigned long length);
void __vnt_call_mprotect_callbacks(vant_task_finder_target *tgt, task_struct *tsk,
                                   unsigned long addr, unsigned long length, int prot);
vm_area_struct *__vnt_find_file_based_vma(mm_struct *mm, unsigned long addr)
    REQUIRES_SHARED(mm->mmap_sem);
void __vnt_call_mmap_callbacks_for_task(vant_task_finder_target *tgt, task_struct *tsk);

extern rwlock_t __vnt_tf_vma_lock; // always with interrupts disabled

// Mapped regions per process, for symbol lookup.
struct __vnt_tf_vma_entry {
    hlist_node hlist; // in a bucket of __vnt_tf_vma_map (__vnt_tf_vma_lock)
    pid_t pid;        // the process's id (its leader's thread id)
    unsigned long vm_start;
    unsigned long vm_end; // exclusive
    char path[64];
    void *user; // the region's symbol-table module
};
extern hlist_head __vnt_tf_vma_map[__VNT_TF_TABLE_SIZE] GUARDED_BY(__vnt_tf_vma_lock);
u32 __vnt_tf_vma_map_hash(task_struct *tsk);
int vant_find_vma_map_info(task_struct *tsk, unsigned long addr, unsigned long *vm_start,
                           unsigned long *vm_end, char **path, void **user);

} // namespace orvik
