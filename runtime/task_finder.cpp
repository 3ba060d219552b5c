// The task finder: targets, the start scan, attach and detach of utrace
// engines, and the clone, exec, quiesce and death reports.
#include "runtime/task_finder.h"

#include <cstring>

#include "generated/session.h"
#include "kernel/dcache.h"
#include "kernel/printk.h"
#include "kernel/rcupdate.h"
#include "runtime/alloc.h"
#include "runtime/io.h"

namespace orvik {

namespace {
// Finds the threads that registered targets ask for and runs the targets' callbacks as those
// threads come and go. Targets are registered first; the start scan then gives user threads a
// general engine, plus one engine per matching target. The general engine's clone and exec reports
// carry this on to new threads and new executables, while a target's engine stops its thread so
// that the quiesce report can run the callbacks in it. Stopping changes the shared state, which
// makes later reports detach themselves, then removes the engines and waits for running handlers.
constexpr int VNT_PATH_MAX = 4096;
constexpr unsigned long VNT_CLONE_THREAD = 0x00010000;    // CLONE_THREAD
// The task finder's own engine.
constexpr unsigned long VNT_TF_EVENTS =
    UTRACE_EVENT(CLONE) | UTRACE_EVENT(EXEC) | UTRACE_EVENT(DEATH);
// A per-target engine as it is attached, and after its first quiesce.
constexpr unsigned long VNT_TARGET_ATTACH_EVENTS = UTRACE_EVENT(QUIESCE) | UTRACE_EVENT(DEATH);
constexpr unsigned long VNT_TARGET_EVENTS = UTRACE_EVENT(DEATH);
constexpr unsigned long VNT_TARGET_SYSCALL_EVENTS =
    UTRACE_EVENT(DEATH) | UTRACE_EVENT(SYSCALL_ENTRY) | UTRACE_EVENT(SYSCALL_EXIT);
// Pins the event bits: DEATH is bit 5 (0x20), QUIESCE bit 0, CLONE and EXEC share 0x0c, and the
// two syscall events share 0xc0.
static_assert(VNT_TF_EVENTS == 0x2c && VNT_TARGET_ATTACH_EVENTS == 0x21 &&
              VNT_TARGET_EVENTS == 0x20 && VNT_TARGET_SYSCALL_EVENTS == 0xe0);
} // namespace

LIST_HEAD(__vnt_task_finder_list);
atomic_t __vnt_task_finder_state = ATOMIC_INIT(VNT_TF_NEW);
atomic_t __vnt_inuse_count = ATOMIC_INIT(0);
// Closes registration while set, so the target list does not grow while reports walk it.
int __vnt_task_finder_started = 0;

static utrace_engine_ops make_task_finder_ops() {
    utrace_engine_ops ops{};
    ops.report_clone = __vnt_utrace_task_finder_report_clone;
    ops.report_exec = __vnt_utrace_task_finder_report_exec;
    ops.report_death = vant_utrace_task_finder_report_death;
    return ops;
}
// The address of this table is the engine's identity: detaching looks engines up by their ops
// pointer, so clones must be attached with the same table.
utrace_engine_ops __vnt_utrace_task_finder_ops = make_task_finder_ops();

static inline bool __vnt_task_finder_running() {
    return atomic_read(&__vnt_task_finder_state) == VNT_TF_RUNNING;
}

// The flags on a list head gather the wishes of its whole callback list, so one interested target
// is enough to turn on syscall reports.
static inline bool __vnt_is_target_event(const vant_task_finder_target *tgt) {
    return tgt->mmap_events || tgt->munmap_events || tgt->mprotect_events;
}

// Targets with the same path, or the same process id when they have no path, share one engine. The
// first becomes the head on the global list and later ones only join its callback list. Returns 0
// or a positive errno.
int vant_register_task_finder_target(vant_task_finder_target *new_tgt) {
    if (__vnt_task_finder_started) {
        _vnt_error("task_finder already started, no new targets allowed");
        return EBUSY;
    }
    // Length 0 marks a target without a path; if its pid is 0 as well, it matches any thread the
    // finder looks at.
    new_tgt->pathlen = new_tgt->procname ? std::strlen(new_tgt->procname) : 0;

    // NOTE: the record is checked before anything in it is reset: clearing
    // a registered target's flags would lose the events of the targets on
    // its callback list, and linking a member of a callback list a second
    // time would corrupt that list.
    vant_task_finder_target *tgt = nullptr;
    bool found = false;
    list_for_each_entry(tgt, &__vnt_task_finder_list, list) {
        if (tgt == new_tgt) {
            _vnt_error("target already registered");
            return EINVAL;
        }
        if (new_tgt->pathlen > 0) {
            if (tgt->pathlen == new_tgt->pathlen &&
                std::strcmp(tgt->procname, new_tgt->procname) == 0) {
                found = true;
                break;
            }
        } else if (tgt->pathlen == 0 && tgt->pid == new_tgt->pid) {
            found = true;
            break;
        }
    }
    if (found) {
        vant_task_finder_target *cb_tgt;
        list_for_each_entry(cb_tgt, &tgt->callback_list_head, callback_list) {
            if (cb_tgt == new_tgt) {
                _vnt_error("target already registered");
                return EINVAL;
            }
        }
    }

    new_tgt->ops = utrace_engine_ops{};
    new_tgt->engine_attached = false;
    new_tgt->mmap_events = false;
    new_tgt->munmap_events = false;
    new_tgt->mprotect_events = false;
    new_tgt->ops.report_death = __vnt_utrace_task_finder_target_death;
    new_tgt->ops.report_quiesce = __vnt_utrace_task_finder_target_quiesce;
    new_tgt->ops.report_syscall_entry = __vnt_utrace_task_finder_target_syscall_entry;
    new_tgt->ops.report_syscall_exit = __vnt_utrace_task_finder_target_syscall_exit;

    // Without a match the loop leaves tgt on no real target, so it must be set before the lines
    // below use it.
    if (!found) {
        INIT_LIST_HEAD(&new_tgt->callback_list_head);
        list_add(&new_tgt->list, &__vnt_task_finder_list);
        tgt = new_tgt;
    }
    // The head joins its own callback list, so one walk of that list reaches it and its followers,
    // in the order they registered.
    list_add_tail(&new_tgt->callback_list, &tgt->callback_list_head);
    if (new_tgt->mmap_callback)
        tgt->mmap_events = true;
    if (new_tgt->munmap_callback)
        tgt->munmap_events = true;
    if (new_tgt->mprotect_callback)
        tgt->mprotect_events = true;
    return 0;
}

// Waits out a -EINPROGRESS: the barrier is asked again while it reports a
// signal.
static int __vnt_barrier(task_struct *tsk, utrace_engine *engine) {
    int rc;
    do {
        rc = utrace_barrier(tsk, engine);
    } while (rc == -ERESTARTSYS);
    return rc;
}

// Gives tsk an engine with these ops and events. EPERM, positive, marks a thread that cannot be
// probed (init, a kernel thread, one without user memory), and callers treat it as a skip.
// Failures from utrace_set_events, utrace_control and the barrier come back negative.
int __vnt_utrace_attach(task_struct *tsk, const utrace_engine_ops *ops, void *data,
                        unsigned long event_flags, utrace_resume_action action) {
    if (!tsk || tsk->pid <= 1 || (tsk->flags & PF_KTHREAD))
        return EPERM;
    mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return EPERM;
    // Only the existence of the address space matters here, so the reference goes back at once.
    mmput(mm);

    utrace_engine *engine = utrace_attach_task(tsk, UTRACE_ATTACH_CREATE, ops, data);
    if (IS_ERR(engine)) {
        int err = int(-PTR_ERR(engine));
        if (err == ENOENT)
            return 0;
        _vnt_error("utrace_attach returned error %d on pid %d", err, int(tsk->pid));
        return err;
    }
    if (!engine) {
        _vnt_error("utrace_attach returned NULL on pid %d", int(tsk->pid));
        return EFAULT;
    }

    int rc = utrace_set_events(tsk, engine, event_flags);
    // -EINPROGRESS means that a report of this engine may still be running with the old events;
    // the barrier waits for it to finish.
    if (rc == -EINPROGRESS) {
        rc = __vnt_barrier(tsk, engine);
        if (rc == -EALREADY) {
            goto out;
        } else if (rc != 0 && rc != -ESRCH) {
            _vnt_error("utrace_barrier returned error %d on pid %d", rc, int(tsk->pid));
            _vnt_error("utrace_set_events2 returned error %d on pid %d", rc, int(tsk->pid));
            goto out;
        }
    }
    if (rc != 0) {
        if (rc != -ESRCH && rc != -EALREADY)
            _vnt_error("utrace_set_events2 returned error %d on pid %d", rc, int(tsk->pid));
        goto out;
    }
    // Any action other than UTRACE_RESUME is carried out as a stop, which leads the thread to its
    // quiesce report.
    if (action != UTRACE_RESUME) {
        rc = utrace_control(tsk, engine, UTRACE_STOP);
        if (rc == -EINPROGRESS)
            rc = __vnt_barrier(tsk, engine);
        if (rc != 0)
            _vnt_error("utrace_control returned error %d on pid %d", rc, int(tsk->pid));
    }
out:
    // Drops the reference that utrace_attach_task returned; each path after a successful attach
    // has to pass here. An attached engine lives on without it.
    kref_put(&engine->kref, __utrace_engine_release);
    return rc;
}

int vant_utrace_detach(task_struct *tsk, const utrace_engine_ops *ops) {
    if (!tsk || tsk->pid <= 1 || (tsk->flags & PF_KTHREAD))
        return 0;
    // Without UTRACE_ATTACH_CREATE this only searches, so a thread without such an engine gives
    // ENOENT, which counts as done.
    utrace_engine *engine = utrace_attach_task(tsk, UTRACE_ATTACH_MATCH_OPS, ops, nullptr);
    if (IS_ERR(engine)) {
        int err = int(-PTR_ERR(engine));
        if (err == ENOENT)
            return 0;
        _vnt_error("utrace_attach_task returned error %d on pid %d", err, int(tsk->pid));
        return err;
    }
    if (!engine) {
        _vnt_error("utrace_attach returned NULL on pid %d", int(tsk->pid));
        return EFAULT;
    }

    int rc = utrace_control(tsk, engine, UTRACE_DETACH);
    switch (rc) {
    case 0:
    // A thread that is gone or already dying needs no detach, so both results count as success.
    case -ESRCH:
    case -EALREADY:
        rc = 0;
        break;
    case -EINPROGRESS:
        // A callback may still be running on the engine; waiting keeps the caller from going on
        // while the ops and target are in use.
        rc = __vnt_barrier(tsk, engine);
        if (rc == 0 || rc == -ESRCH || rc == -EALREADY) {
            rc = 0;
        } else {
            rc = -rc;
            _vnt_error("utrace_barrier returned error %d on pid %d", rc, int(tsk->pid));
        }
        break;
    default:
        rc = -rc;
        _vnt_error("utrace_control returned error %d on pid %d", rc, int(tsk->pid));
        break;
    }
    kref_put(&engine->kref, __utrace_engine_release);
    return rc;
}

// Removes the engines with these ops from all user threads. A failure is logged and the walk goes
// on, so one bad thread does not keep the others attached.
void vant_utrace_detach_ops(const utrace_engine_ops *ops) {
    task_struct *grp, *tsk;
    rcu_read_lock();
    do_each_thread(grp, tsk) {
        if (tsk->flags & PF_KTHREAD)
            continue;
        int rc = vant_utrace_detach(tsk, ops);
        if (rc != 0) {
            _vnt_error("vant_utrace_detach returned error %d on pid %d", rc, int(tsk->pid));
            WARN_ON(1);
        }
    }
    while_each_thread(grp, tsk);
    rcu_read_unlock();
}

char *__vnt_get_mm_path(mm_struct *mm, char *buf, int buflen) {
    char *rc;
    // Held for reading so that the mapping list and the file stay in place until d_path has
    // written the name.
    down_read(&mm->mmap_sem);
    vm_area_struct *vma = mm->mmap;
    while (vma) {
        if ((vma->vm_flags & VM_EXECUTABLE) && vma->vm_file)
            break;
        vma = vma->vm_next;
    }
    if (vma) {
        // d_path builds the name at the end of buf and returns a pointer into it, so callers must
        // use the result, not buf, and check it with IS_ERR.
        rc = d_path(&vma->vm_file->f_path, buf, buflen);
    } else {
        *buf = '\0';
        rc = static_cast<char *>(ERR_PTR(-ENOENT));
    }
    up_read(&mm->mmap_sem);
    return rc;
}

void __vnt_call_callbacks(vant_task_finder_target *tgt, task_struct *tsk, int register_p,
                          int process_p) {
    if (!tgt || !tsk)
        return;
    vant_task_finder_target *cb_tgt;
    list_for_each_entry(cb_tgt, &tgt->callback_list_head, callback_list) {
        if (!cb_tgt->callback)
            continue;
        // A callback's failure is only logged; the remaining callbacks still run.
        int rc = cb_tgt->callback(cb_tgt, tsk, register_p, process_p);
        if (rc != 0)
            _vnt_error("callback for %d failed: %d", int(tsk->pid), rc);
    }
}

// The targets that apply to tsk, which runs `filename`, in list order: a
// target with a path must name that very path; a process-id target applies
// only in the start scan (`scan`), to the thread whose id it names.
// register_p 1: each attaches its engine, which stops tsk (its callbacks
// run from the quiesce report); 0: its callbacks see tsk leave and its
// engine goes. The first failure ends the walk with the attach's result or
// the detach's; 0 otherwise.
static int __vnt_match_targets(task_struct *tsk, const char *filename, bool scan, int register_p,
                               int process_p) {
    size_t filelen = std::strlen(filename);
    vant_task_finder_target *tgt;
    list_for_each_entry(tgt, &__vnt_task_finder_list, list) {
        if (tgt->pathlen > 0 &&
            (tgt->pathlen != filelen || std::strcmp(tgt->procname, filename) != 0))
            continue;
        if (tgt->pid != 0 && !(scan && tgt->pid == tsk->pid))
            continue;
        if (register_p) {
            int rc =
                __vnt_utrace_attach(tsk, &tgt->ops, tgt, VNT_TARGET_ATTACH_EVENTS, UTRACE_STOP);
            // EPERM means the thread cannot be probed, which is no reason to drop the remaining
            // targets.
            if (rc != 0 && rc != EPERM)
                return rc;
            // Tells the cleanup that threads may carry this target's engine and need a detach
            // walk.
            tgt->engine_attached = true;
        } else {
            __vnt_call_callbacks(tgt, tsk, 0, process_p);
            if (int rc = vant_utrace_detach(tsk, &tgt->ops))
                return rc;
        }
    }
    return 0;
}

void __vnt_utrace_attach_match_filename(task_struct *tsk, const char *filename, int register_p,
                                        int process_p) {
    // With scan false, targets that name a process id never match here; only the start scan
    // attaches them.
    __vnt_match_targets(tsk, filename, false, register_p, process_p);
}

// Applies to match_tsk the targets of the executable path_tsk runs. The two differ when a child is
// matched by its parent's path, or when a thread leaves its parent's targets.
void __vnt_utrace_attach_match_tsk(task_struct *path_tsk, task_struct *match_tsk, int register_p,
                                   int process_p) {
    if (!path_tsk || !match_tsk || path_tsk->pid <= 1 || match_tsk->pid <= 1)
        return;
    mm_struct *mm = get_task_mm(path_tsk);
    if (!mm)
        return;
    char *mmpath_buf = static_cast<char *>(_vnt_kmalloc(VNT_PATH_MAX));
    if (!mmpath_buf) {
        mmput(mm);
        _vnt_error("Unable to allocate space for path");
        return;
    }
    char *mmpath = __vnt_get_mm_path(mm, mmpath_buf, VNT_PATH_MAX);
    // The name is in the buffer by now, so the address space can go; the buffer itself must last
    // until the matching is over.
    mmput(mm);
    if (IS_ERR(mmpath)) {
        int rc = int(-PTR_ERR(mmpath));
        // A process without an executable mapping is normal and passes without a message.
        if (rc != ENOENT)
            _vnt_error("Unable to get path (error %d) for pid %d", rc, int(path_tsk->pid));
    } else {
        __vnt_utrace_attach_match_filename(match_tsk, mmpath, register_p, process_p);
    }
    _vnt_kfree(mmpath_buf);
}

u32 __vnt_utrace_task_finder_report_clone(u32, utrace_engine *engine, unsigned long clone_flags,
                                          task_struct *child) {
    if (!__vnt_task_finder_running())
        return UTRACE_DETACH;
    __vnt_tf_handler_start();
    // The child gets the general engine too, so its own clones and execs are followed in turn.
    int rc = __vnt_utrace_attach(child, engine->ops, nullptr, VNT_TF_EVENTS, UTRACE_RESUME);
    // Runs in the parent, whose executable the new child still shares, so the path comes from
    // current().
    if (rc == 0 || rc == EPERM)
        __vnt_utrace_attach_match_tsk(current(), child, 1, (clone_flags & VNT_CLONE_THREAD) == 0);
    __vnt_tf_handler_end();
    return UTRACE_RESUME;
}

u32 __vnt_utrace_task_finder_report_exec(u32, utrace_engine *, const linux_binfmt *,
                                         const linux_binprm *, pt_regs *) {
    if (!__vnt_task_finder_running())
        return UTRACE_DETACH;
    __vnt_tf_handler_start();
    task_struct *tsk = current();
    // The targets of the parent's executable see the thread leave; those of
    // the new executable attach.
    if (tsk->real_parent && tsk->real_parent->pid > 1)
        __vnt_utrace_attach_match_tsk(tsk->real_parent, tsk, 0, 1);
    // Must follow the detach above: if the parent runs the same executable, the reverse order
    // would remove the engines just attached.
    __vnt_utrace_attach_match_tsk(tsk, tsk, 1, 1);
    __vnt_tf_handler_end();
    return UTRACE_RESUME;
}

u32 vant_utrace_task_finder_report_death(utrace_engine *, bool, int) {
    // The general engine is attached with null data, so there is nothing to undo for the thread.
    return UTRACE_DETACH;
}

// Runs in the stopped thread, with the target that was passed as the engine's data at attach.
// Returning UTRACE_RESUME ends the stop that __vnt_utrace_attach asked for.
u32 __vnt_utrace_task_finder_target_quiesce(u32, utrace_engine *engine, unsigned long) {
    task_struct *tsk = current();
    auto *tgt = static_cast<vant_task_finder_target *>(engine->data);
    if (!__vnt_task_finder_running() || !tsk || !tgt)
        return UTRACE_DETACH;
    __vnt_tf_handler_start();

    // Quiesce reports off: the callbacks run once per attached engine.
    unsigned long events =
        __vnt_is_target_event(tgt) ? VNT_TARGET_SYSCALL_EVENTS : VNT_TARGET_EVENTS;
    int rc = utrace_set_events(tsk, engine, events);
    if (rc == -EINPROGRESS) {
        rc = __vnt_barrier(tsk, engine);
        // Once the barrier reports the earlier callback finished, the events are set a second
        // time.
        if (rc == 0)
            rc = utrace_set_events(tsk, engine, events);
        else if (rc != -EALREADY && rc != -ESRCH)
            _vnt_error("utrace_barrier returned error %d on pid %d", rc, int(tsk->pid));
    }
    if (rc != 0)
        _vnt_error("utrace_set_events returned error %d on pid %d", rc, int(tsk->pid));

    // process_p is 1 for the group leader only: in process 1200, thread 1200 gives 1 and thread
    // 1201 gives 0.
    __vnt_call_callbacks(tgt, tsk, 1, tsk->pid == tsk->tgid);
    // Existing mappings belong to the whole process, so they are reported for the leader alone and
    // not again for each thread.
    if (tgt->mmap_events && tsk->pid == tsk->tgid)
        __vnt_call_mmap_callbacks_for_task(tgt, tsk);

    __vnt_tf_handler_end();
    return UTRACE_RESUME;
}

u32 __vnt_utrace_task_finder_target_death(utrace_engine *engine, bool, int) {
    if (!__vnt_task_finder_running())
        return UTRACE_DETACH;
    __vnt_tf_handler_start();
    task_struct *tsk = current();
    auto *tgt = static_cast<vant_task_finder_target *>(engine->data);
    if (tsk && tgt) {
        int process_p = 1;
        if (tsk->signal)
            process_p = atomic_read(&tsk->signal->live) == 0;
        // process_p is 1 once no live thread is left in the group. If one of three threads exits,
        // live reads 2 and the callbacks see a thread's end, not the process's.
        __vnt_call_callbacks(tgt, tsk, 0, process_p);
    }
    __vnt_tf_handler_end();
    return UTRACE_DETACH;
}

int vant_start_task_finder() {
    if (__vnt_task_finder_started) {
        _vnt_error("task_finder already started");
        return EBUSY;
    }
    // Set before anything can fail, so after an error vant_stop_task_finder still does its work
    // and removes the engines attached so far.
    __vnt_task_finder_started = 1;

    char *mmpath_buf = static_cast<char *>(_vnt_kmalloc(VNT_PATH_MAX));
    if (!mmpath_buf) {
        _vnt_error("Unable to allocate space for path");
        return ENOMEM;
    }
    __vnt_tf_map_initialize();
    // Must come before the first attach: a report that finds another state returns UTRACE_DETACH
    // and would lose its engine.
    atomic_set(&__vnt_task_finder_state, VNT_TF_RUNNING);

    int rc = 0;
    task_struct *grp, *tsk;
    rcu_read_lock();
    do_each_thread(grp, tsk) {
        // A nonzero _vnt_target limits the scan to the threads of that one process.
        if (_vnt_target != 0 && tsk->tgid != _vnt_target)
            continue;
        rc = __vnt_utrace_attach(tsk, &__vnt_utrace_task_finder_ops, nullptr, VNT_TF_EVENTS,
                                 UTRACE_RESUME);
        if (rc == EPERM) {
            // Cleared so that a skipped thread at the end of the walk does not make the whole
            // start look failed.
            rc = 0;
            continue;
        }
        if (rc != 0)
            goto stf_err;

        mm_struct *mm = get_task_mm(tsk);
        if (!mm)
            continue;
        char *mmpath = __vnt_get_mm_path(mm, mmpath_buf, VNT_PATH_MAX);
        mmput(mm);
        if (IS_ERR(mmpath)) {
            rc = int(-PTR_ERR(mmpath));
            if (rc == ENOENT) {
                rc = 0;
                continue;
            }
            _vnt_error("Unable to get path (error %d) for pid %d", rc, int(tsk->pid));
            // do_each_thread is two nested loops, and a break would leave only the inner one.
            goto stf_err;
        }

        rc = __vnt_match_targets(tsk, mmpath, true, 1, 0);
        if (rc != 0)
            goto stf_err;
    }
    while_each_thread(grp, tsk);
// The normal end of the scan falls through to here with rc 0, so both ways out release the RCU
// lock and the path buffer.
stf_err:
    rcu_read_unlock();
    _vnt_kfree(mmpath_buf);
    return rc;
}

void __vnt_task_finder_cleanup() {
    vant_task_finder_target *tgt, *next;
    // The safe form keeps the next target in hand while the current one is unlinked. The targets
    // are not freed here.
    list_for_each_entry_safe(tgt, next, &__vnt_task_finder_list, list) {
        if (tgt->engine_attached) {
            vant_utrace_detach_ops(&tgt->ops);
            tgt->engine_attached = false;
        }
        list_del(&tgt->list);
    }
}

void vant_stop_task_finder() {
    if (!__vnt_task_finder_started)
        return;
    __vnt_task_finder_started = 0;
    // Changed before any engine goes, so that a clone or exec reported from now on detaches
    // instead of attaching more engines.
    atomic_set(&__vnt_task_finder_state, VNT_TF_STOPPING);

    // The general engines go first, since their reports are what adds target engines; the cleanup
    // then removes those.
    vant_utrace_detach_ops(&__vnt_utrace_task_finder_ops);
    __vnt_task_finder_cleanup();
    atomic_set(&__vnt_task_finder_state, VNT_TF_STOPPED);

    // Reports that passed the state check before it changed finish first.
    while (atomic_read(&__vnt_inuse_count) != 0)
        schedule();
}

} // namespace orvik
