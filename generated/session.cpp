// Session start and stop: every step in its order, with its checks and the
// unwinding of a failed start. Both run under _vnt_transport_mutex, the
// first lock of the module's lock order (runtime/transport/transport.cpp).
#include "generated/session.h"

#include <cstring>
#include <new>

#include "generated/context.h"
#include "generated/limits.h"
#include "generated/uprobes.h"
#include "kernel/module.h"
#include "kernel/mutex.h"
#include "kernel/printk.h"
#include "kernel/rcupdate.h"
#include "kernel/sched.h"
#include "kernel/vmalloc.h"
#include "runtime/access_process_vm.h"
#include "runtime/alloc.h"
#include "runtime/io.h"
#include "runtime/map.h"
#include "runtime/print.h"
#include "runtime/sym.h"
#include "runtime/task_finder.h"
#include "runtime/time.h"
#include "runtime/transport/transport.h"

#ifndef ORVIK_VERSION_STRING
#define ORVIK_VERSION_STRING "orvik-0.1/0.1"
#endif

namespace orvik {

pid_t _vnt_target;

// Compared with THIS_MODULE->release at the top of vantrel_module_init; a difference fails the
// start with -EINVAL.
static const char *const VNT_TRANSLATED_RELEASE = "2.6.35";

// `ctx` is the size of the contexts in bytes. The last memory figure is what remains of the total
// once network memory and `ctx` are subtracted, so the contexts are not counted twice. Divisions
// truncate: 5000 bytes print as 4 kb.
void _vnt_print_kernel_info(const char *vstr, int ctx, int num_probes) {
    printk("<7>%s: vantrel: %s, base: %p, memory: %ludata/%lutext/%uctx/%unet/%ualloc kb, "
           "probes: %d\n",
           THIS_MODULE->name, vstr, THIS_MODULE->module_core,
           (THIS_MODULE->core_size - THIS_MODULE->core_text_size) / 1024,
           THIS_MODULE->core_text_size / 1024, unsigned(ctx) / 1024,
           unsigned(_vnt_allocated(&_vnt_allocated_net_memory)) / 1024,
           unsigned(_vnt_allocated(&_vnt_allocated_memory) -
                    _vnt_allocated(&_vnt_allocated_net_memory) - ctx) /
               1024,
           num_probes);
}

// Runs the matching entries in table order. A type without an entry runs nothing: with the
// reference target, whose one entry is VANT_BE_END, the BEGIN and ERROR passes do nothing.
static void run_be_probes(vant_be_type type) {
    for (unsigned i = 0; i < VANT_NUM_BE_PROBES; ++i)
        if (vant_be_probes[i].type == type)
            enter_be_probe(&vant_be_probes[i]);
}

// Gives back every slot in use: lowers its semaphore in its process,
// unregisters its probe. No lock: the task finder is stopped by now.
static void release_slots() {
    for (int i = 0; i < VANT_MAXUPROBES; ++i) {
        vant_uprobe *sup = &vant_uprobes[i];
        if (sup->spec_index < 0)
            continue;
        if (sup->sdt_sem_address != 0) {
            // The RCU read section keeps the task from being freed between the lookup and
            // get_task_struct; the reference then keeps it valid after the unlock, until
            // put_task_struct.
            rcu_read_lock();
            task_struct *tsk = find_task_by_vpid(sup->up.pid);
            if (tsk)
                get_task_struct(tsk);
            rcu_read_unlock();
            if (tsk) {
                unsigned short sdt_semaphore = 0;
                // The last argument selects the direction, 0 to read and 1 to write. If nothing
                // could be read, nothing is written back.
                if (__access_process_vm_noflush(tsk, sup->sdt_sem_address, &sdt_semaphore,
                                                sizeof(sdt_semaphore), 0)) {
                    sdt_semaphore -= 1;
                    __access_process_vm_noflush(tsk, sup->sdt_sem_address, &sdt_semaphore,
                                                sizeof(sdt_semaphore), 1);
                }
                put_task_struct(tsk);
            }
        }
        if (vant_uprobe_specs[sup->spec_index].return_p)
            unregister_uretprobe(&sup->urp);
        else
            unregister_uprobe(&sup->up);
        // Marks the slot free, so a later pass skips it instead of unregistering the probe twice.
        sup->spec_index = -1;
    }
}

// The contexts were built with placement new in _vnt_kzalloc memory, hence the explicit destructor
// call before _vnt_kfree. The null check covers a start that failed before it reached every CPU.
static void free_contexts() {
    int cpu;
    for_each_possible_cpu(cpu) {
        if (contexts[cpu]) {
            contexts[cpu]->~context();
            _vnt_kfree(contexts[cpu]);
            contexts[cpu] = nullptr;
        }
    }
}

int vantrel_module_init() {
    int rc = 0;
    const char *probe_point = "";
    // The release the module was built against; the loader has already
    // refused a module built for a release other than the running one.
    const char *release = THIS_MODULE->release;
    int cpu;

    if (std::strcmp(release, VNT_TRANSLATED_RELEASE) != 0) {
        _vnt_error("module release mismatch (%s vs %s)", release, VNT_TRANSLATED_RELEASE);
        rc = -EINVAL;
    }
    _vnt_module_check();
    if (rc)
        goto out;

    if (_vnt_init_time() != 0) {
        _vnt_error("couldn't initialize gettimeofday");
        rc = -ENOMEM;
        goto out;
    }

    atomic_set(&session_state, VANT_SESSION_STARTING);
    for_each_possible_cpu(cpu) {
        void *mem = _vnt_kzalloc(sizeof(context));
        if (!mem) {
            _vnt_error("context (size %lu) allocation failed", (unsigned long)sizeof(context));
            rc = -ENOMEM;
            goto out;
        }
        contexts[cpu] = new (mem) context;
    }

    global.s__indent_counters = _vnt_map_new_ii(vnt_max_map_entries);
    if (!global.s__indent_counters) {
        _vnt_error("global variable '_indent_counters' allocation failed");
        rc = -ENOMEM;
        goto out;
    }
    rwlock_init(&global.s__indent_counters_lock);
    global.s__indent_timestamps = _vnt_map_new_ii(vnt_max_map_entries);
    if (!global.s__indent_timestamps) {
        _vnt_error("global variable '_indent_timestamps' allocation failed");
        rc = -ENOMEM;
        goto out;
    }
    rwlock_init(&global.s__indent_timestamps_lock);

    _vnt_print_kernel_info(ORVIK_VERSION_STRING, num_online_cpus() * int(sizeof(context)),
                           int(VANT_NUM_PROBES));

    run_be_probes(VANT_BE_BEGIN);

    for (int i = 0; i < VANT_MAXUPROBES; ++i)
        vant_uprobes[i].spec_index = -1;
    // clang-format off
    mutex_init(& vant_uprobes_lock);
    // clang-format on

    for (int i = 0; i < vant_num_uprobe_finders() && rc == 0; ++i) {
        probe_point = vant_uprobe_finders[i].pathname;
        rc = vant_register_task_finder_target(&vant_uprobe_finders[i].finder);
    }
    if (rc) {
        _vnt_error("probe %s registration error (rc %d)", probe_point, rc);
        atomic_set(&session_state, VANT_SESSION_ERROR);
        run_be_probes(VANT_BE_END);
        run_be_probes(VANT_BE_ERROR);
        goto out;
    }

    rc = vant_start_task_finder();
    if (rc) {
        vant_stop_task_finder();
        _vnt_error("probe %s registration error (rc %d)", probe_point, rc);
        atomic_set(&session_state, VANT_SESSION_ERROR);
        release_slots();
        run_be_probes(VANT_BE_END);
        run_be_probes(VANT_BE_ERROR);
        goto out;
    }

    atomic_cmpxchg(&session_state, VANT_SESSION_STARTING, VANT_SESSION_RUNNING);
    return 0;

out:
    _vnt_map_del(global.s__indent_counters);
    global.s__indent_counters = nullptr;
    _vnt_map_del(global.s__indent_timestamps);
    global.s__indent_timestamps = nullptr;
    atomic_set(&session_state, VANT_SESSION_STOPPED);
    synchronize_sched();
    _vnt_kill_time();
    free_contexts();
    return rc;
}

// Stops in the reverse direction of the start: first the sources of new probe hits, then the end
// probes, then a wait for running handlers, and only then the memory they use.
void vantrel_module_exit() {
    int holdon;
    int cpu;

    if (atomic_read(&session_state) == VANT_SESSION_STARTING)
        return;
    // Only RUNNING becomes STOPPING; a session in ERROR keeps that state while the end and error
    // probes run.
    if (atomic_read(&session_state) == VANT_SESSION_RUNNING)
        atomic_set(&session_state, VANT_SESSION_STOPPING);

    vant_stop_task_finder();
    release_slots();
    run_be_probes(VANT_BE_END);
    run_be_probes(VANT_BE_ERROR);

    synchronize_sched();
    // Polls until a full pass finds no busy context, yielding the CPU between passes; the arrays
    // and contexts are freed below.
    do {
        holdon = 0;
        for_each_possible_cpu(cpu) {
            if (contexts[cpu] && atomic_read(&contexts[cpu]->busy))
                holdon = 1;
        }
        yield();
    } while (holdon);

    atomic_set(&session_state, VANT_SESSION_STOPPED);
    synchronize_sched();

    _vnt_map_del(global.s__indent_counters);
    global.s__indent_counters = nullptr;
    _vnt_map_del(global.s__indent_timestamps);
    global.s__indent_timestamps = nullptr;
    free_contexts();
    _vnt_kill_time();

    if (atomic_read(&skipped_count) || atomic_read(&error_count) ||
        atomic_read(&skipped_count_reentrant)) {
        _vnt_warn("Number of errors: %d, skipped probes: %d\n", atomic_read(&error_count),
                  atomic_read(&skipped_count));
        vnt_print_flush(_vnt_this_pbuf());
    }
}

// Folds every failure into -1, so -ENOMEM reaches the caller as -1 and `res >= 0` means started.
int probe_start() { return vantrel_module_init() ? -1 : 0; }
void probe_exit() { vantrel_module_exit(); }

void _vnt_handle_start(struct _vnt_msg_start *st) {
    mutex_lock(&_vnt_transport_mutex);
    // Checked under the mutex; once exit was called, the message starts nothing and gets no reply.
    if (!_vnt_exit_called) {
        vm_struct *area = get_vm_area(4096, VM_ALLOC);
        free_vm_area(area);
        // Stored before probe_start, so the target is already known while the session starts.
        _vnt_target = st->target;
        st->res = probe_start();
        if (st->res >= 0)
            _vnt_probes_started = 1;
        // The request doubles as the reply, with `res` filled in, and is sent for a failed start
        // too.
        _vnt_ctl_send(VNT_START, st, sizeof(*st));
    }
    mutex_unlock(&_vnt_transport_mutex);
}

} // namespace orvik
