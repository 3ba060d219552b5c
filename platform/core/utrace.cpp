// utrace engine bookkeeping and report dispatch, shared by the worlds.
#include "kernel/utrace.h"

#include <atomic>
#include <condition_variable>
#include <vector>

#include "kernel/annotations.h"
#include "kernel/sched.h"
#include "kernel/smp.h"

namespace kernel {

// Per-task utrace state, made at the first attach.
struct utrace {
    table_lock lock;
    std::condition_variable cv;                         // a report ended (barrier waiters)
    list_head attached GUARDED_BY(lock);                // engines; each holds one reference
    utrace_engine *reporting GUARDED_BY(lock) = nullptr; // engine whose report runs now
    bool dead GUARDED_BY(lock) = false;                 // death reported
    bool reaped GUARDED_BY(lock) = false;               // reap reported
};

namespace {

std::atomic<long> live_engines{0};
table_lock interposer_lock;
utrace_interposer interposer GUARDED_BY(interposer_lock);
std::atomic<utrace_stop_notifier> stop_notifier{nullptr};

void notify_stop(task_struct *t) {
    if (utrace_stop_notifier fn = stop_notifier.load())
        fn(t);
}

bool interposed(utrace_call call, task_struct *t, long *result) {
    utrace_interposer fn;
    {
        table_guard g(interposer_lock);
        fn = interposer;
    }
    return fn && fn(call, t, result);
}

// The task's utrace, made on demand; the pointer is published once.
utrace *task_utrace(task_struct *t, bool create) {
    std::atomic_ref<utrace *> slot(t->utrace_);
    utrace *u = slot.load(std::memory_order_acquire);
    if (u || !create)
        return u;
    auto *fresh = new utrace;
    INIT_LIST_HEAD(&fresh->attached);
    if (slot.compare_exchange_strong(u, fresh, std::memory_order_acq_rel))
        return fresh;
    delete fresh;
    return u;
}

utrace_engine *first_engine(list_head *p) {
    return list_entry(p, utrace_engine, entry);
}

// Takes the engine off u's list. The caller drops the list's reference
// once it has let go of u->lock.
void unlink_engine([[maybe_unused]] utrace *u, utrace_engine *e) REQUIRES(u->lock) {
    list_del(&e->entry);
    e->detached.store(true);
    e->stop_requested.store(false);
}

// Engines of `u` that want `event`, each with a reference.
std::vector<utrace_engine *> wanting(utrace *u, int event) {
    std::vector<utrace_engine *> out;
    table_guard g(u->lock);
    for (list_head *p = u->attached.next; p != &u->attached; p = p->next) {
        utrace_engine *e = first_engine(p);
        if (event < 0 ? e->stop_requested.load() : (e->flags.load() >> event) & 1) {
            utrace_engine_get(e);
            out.push_back(e);
        }
    }
    return out;
}

// Runs call(engine) for every engine of `t` that wants `event`, as `t`,
// and applies each returned action.
template <typename F> void report(task_struct *t, int event, F call) {
    might_sleep();
    utrace *u = task_utrace(t, false);
    if (!u)
        return;
    AsTask as(t);
    for (utrace_engine *e : wanting(u, event)) {
        {
            table_guard g(u->lock);
            if (e->detached.load()) {
                utrace_engine_put(e);
                continue;
            }
            u->reporting = e;
        }
        u32 ret = call(e);
        bool drop_list_ref = false, stopped = false;
        {
            table_guard g(u->lock);
            u->reporting = nullptr;
            if (!e->detached.load()) {
                switch (utrace_resume_action_of(ret)) {
                case UTRACE_DETACH:
                    unlink_engine(u, e);
                    drop_list_ref = true;
                    break;
                case UTRACE_STOP:
                    e->stop_requested.store(true);
                    stopped = true;
                    break;
                default:
                    e->stop_requested.store(false);
                    break;
                }
            }
        }
        u->cv.notify_all();
        if (stopped)
            notify_stop(t);
        if (drop_list_ref)
            utrace_engine_put(e);
        utrace_engine_put(e);
    }
}

void detach_all(utrace *u) {
    std::vector<utrace_engine *> gone;
    {
        table_guard g(u->lock);
        while (!list_empty(&u->attached)) {
            utrace_engine *e = first_engine(u->attached.next);
            unlink_engine(u, e);
            gone.push_back(e);
        }
    }
    for (utrace_engine *e : gone)
        utrace_engine_put(e);
}

} // namespace

void __utrace_engine_release(struct kref *kref) {
    utrace_engine *e = container_of(kref, utrace_engine, kref);
    if (e->release)
        e->release(e->data);
    delete e;
    live_engines.fetch_sub(1);
}

// Called at the task's last reference: whatever is still attached goes.
void __utrace_free_task(task_struct *t) {
    utrace *u = task_utrace(t, false);
    if (!u)
        return;
    detach_all(u);
    std::atomic_ref<utrace *>(t->utrace_).store(nullptr);
    delete u;
}

utrace_engine *utrace_attach_task(task_struct *target, int flags, const utrace_engine_ops *ops,
                                  void *data) {
    long forced;
    if (interposed(flags & UTRACE_ATTACH_CREATE ? utrace_call::attach : utrace_call::attach_match,
                   target, &forced))
        return forced ? static_cast<utrace_engine *>(ERR_PTR(forced)) : nullptr;
    if (!target)
        return static_cast<utrace_engine *>(ERR_PTR(-EINVAL));
    if (target->flags & PF_KTHREAD)
        return static_cast<utrace_engine *>(ERR_PTR(-EPERM));
    utrace *u = task_utrace(target, (flags & UTRACE_ATTACH_CREATE) != 0);
    if (!u)
        return static_cast<utrace_engine *>(ERR_PTR(-ENOENT));
    table_guard g(u->lock);
    if (flags & UTRACE_ATTACH_MATCH_MASK) {
        for (list_head *p = u->attached.next; p != &u->attached; p = p->next) {
            utrace_engine *e = first_engine(p);
            if ((flags & UTRACE_ATTACH_MATCH_OPS) && e->ops != ops)
                continue;
            if ((flags & UTRACE_ATTACH_MATCH_DATA) && e->data != data)
                continue;
            if (flags & UTRACE_ATTACH_EXCLUSIVE)
                return static_cast<utrace_engine *>(ERR_PTR(-EEXIST));
            utrace_engine_get(e);
            return e;
        }
    }
    if (!(flags & UTRACE_ATTACH_CREATE))
        return static_cast<utrace_engine *>(ERR_PTR(-ENOENT));
    if (u->dead)
        return static_cast<utrace_engine *>(ERR_PTR(-ESRCH));
    auto *e = new utrace_engine{};
    kref_init(&e->kref);
    utrace_engine_get(e); // the caller's
    e->release = ops ? ops->release : nullptr;
    e->ops = ops;
    e->data = data;
    list_add_tail(&e->entry, &u->attached);
    live_engines.fetch_add(1);
    return e;
}

int utrace_set_events(task_struct *target, utrace_engine *engine, unsigned long events) {
    long forced = 0;
    bool scripted = interposed(utrace_call::set_events, target, &forced);
    if (scripted && forced != -EINPROGRESS)
        return int(forced);
    utrace *u = task_utrace(target, false);
    if (!u)
        return -ESRCH;
    table_guard g(u->lock);
    if (engine->detached.load())
        return -EALREADY;
    if (u->dead)
        return -ESRCH;
    engine->flags.store(events);
    if (scripted)
        return int(forced);
    return u->reporting == engine && current() != target ? -EINPROGRESS : 0;
}

int utrace_control(task_struct *target, utrace_engine *engine, utrace_resume_action action) {
    long forced = 0;
    bool scripted = interposed(utrace_call::control, target, &forced);
    if (scripted && forced != -EINPROGRESS)
        return int(forced);
    utrace *u = task_utrace(target, false);
    if (!u)
        return -ESRCH;
    int rc = 0;
    bool drop = false;
    {
        table_guard g(u->lock);
        if (engine->detached.load())
            return -EALREADY;
        if (u->dead && action != UTRACE_DETACH)
            return -ESRCH;
        switch (action) {
        case UTRACE_STOP:
            engine->stop_requested.store(true);
            break;
        case UTRACE_DETACH:
            unlink_engine(u, engine);
            drop = true;
            if (u->reporting == engine && current() != target)
                rc = -EINPROGRESS;
            break;
        default:
            engine->stop_requested.store(false);
            break;
        }
    }
    if (drop)
        utrace_engine_put(engine);
    if (action == UTRACE_STOP)
        notify_stop(target);
    return scripted ? int(forced) : rc;
}

int utrace_barrier(task_struct *target, utrace_engine *engine) {
    long forced;
    if (interposed(utrace_call::barrier, target, &forced))
        return int(forced);
    might_sleep();
    if (target == current())
        return 0;
    utrace *u = task_utrace(target, false);
    if (!u)
        return -ESRCH;
    table_unique_lock g(u->lock);
    u->cv.wait(g.native(), [&]() REQUIRES(u->lock) { return u->reporting != engine; });
    return 0;
}

void utrace_report_clone(task_struct *parent, unsigned long clone_flags, task_struct *child) {
    report(parent, _UTRACE_EVENT_CLONE, [&](utrace_engine *e) -> u32 {
        return e->ops->report_clone ? e->ops->report_clone(UTRACE_RESUME, e, clone_flags, child)
                                    : u32(UTRACE_RESUME);
    });
}

void utrace_report_exec(task_struct *task, const linux_binfmt *fmt, const linux_binprm *bprm,
                        pt_regs *regs) {
    report(task, _UTRACE_EVENT_EXEC, [&](utrace_engine *e) -> u32 {
        return e->ops->report_exec ? e->ops->report_exec(UTRACE_RESUME, e, fmt, bprm, regs)
                                   : u32(UTRACE_RESUME);
    });
}

void utrace_report_syscall_entry(task_struct *task, pt_regs *regs) {
    report(task, _UTRACE_EVENT_SYSCALL_ENTRY, [&](utrace_engine *e) -> u32 {
        return e->ops->report_syscall_entry ? e->ops->report_syscall_entry(UTRACE_RESUME, e, regs)
                                            : u32(UTRACE_RESUME);
    });
}

void utrace_report_syscall_exit(task_struct *task, pt_regs *regs) {
    report(task, _UTRACE_EVENT_SYSCALL_EXIT, [&](utrace_engine *e) -> u32 {
        return e->ops->report_syscall_exit ? e->ops->report_syscall_exit(UTRACE_RESUME, e, regs)
                                           : u32(UTRACE_RESUME);
    });
}

void utrace_report_exit(task_struct *task, long *code) {
    long orig = code ? *code : 0;
    report(task, _UTRACE_EVENT_EXIT, [&](utrace_engine *e) -> u32 {
        return e->ops->report_exit ? e->ops->report_exit(UTRACE_RESUME, e, orig, code)
                                   : u32(UTRACE_RESUME);
    });
}

void utrace_report_death(task_struct *task, bool group_dead, int signal) {
    report(task, _UTRACE_EVENT_DEATH, [&](utrace_engine *e) -> u32 {
        return e->ops->report_death ? e->ops->report_death(e, group_dead, signal)
                                    : u32(UTRACE_RESUME);
    });
    if (utrace *u = task_utrace(task, false)) {
        table_guard g(u->lock);
        u->dead = true;
    }
}

void utrace_report_reap(task_struct *task) {
    utrace *u = task_utrace(task, false);
    if (!u)
        return;
    {
        table_guard g(u->lock);
        if (u->reaped)
            return;
        u->reaped = u->dead = true;
    }
    for (utrace_engine *e : wanting(u, _UTRACE_EVENT_REAP))
        if (!e->detached.load() && e->ops->report_reap) {
            e->ops->report_reap(e, task);
            utrace_engine_put(e);
        } else {
            utrace_engine_put(e);
        }
    detach_all(u);
}

void utrace_safe_point(task_struct *task) {
    utrace *u = task_utrace(task, false);
    if (!u)
        return;
    bool wanted = false;
    {
        table_guard g(u->lock);
        for (list_head *p = u->attached.next; p != &u->attached; p = p->next)
            wanted |= first_engine(p)->stop_requested.load();
    }
    if (!wanted)
        return;
    report(task, _UTRACE_EVENT_QUIESCE, [&](utrace_engine *e) -> u32 {
        return e->ops->report_quiesce ? e->ops->report_quiesce(UTRACE_STOP, e, 0)
                                      : u32(UTRACE_STOP);
    });
}

bool utrace_task_stopped(task_struct *task) {
    utrace *u = task_utrace(task, false);
    if (!u)
        return false;
    table_guard g(u->lock);
    for (list_head *p = u->attached.next; p != &u->attached; p = p->next)
        if (first_engine(p)->stop_requested.load())
            return true;
    return false;
}

int utrace_engine_count(task_struct *task) {
    utrace *u = task_utrace(task, false);
    if (!u)
        return 0;
    table_guard g(u->lock);
    int n = 0;
    for (list_head *p = u->attached.next; p != &u->attached; p = p->next)
        ++n;
    return n;
}

static utrace_engine *find_engine(utrace *u, const utrace_engine_ops *ops) REQUIRES(u->lock) {
    for (list_head *p = u->attached.next; p != &u->attached; p = p->next)
        if (first_engine(p)->ops == ops)
            return first_engine(p);
    return nullptr;
}

bool utrace_has_engine(task_struct *task, const utrace_engine_ops *ops) {
    utrace *u = task_utrace(task, false);
    if (!u)
        return false;
    table_guard g(u->lock);
    return find_engine(u, ops) != nullptr;
}

unsigned long utrace_task_events(task_struct *task, const utrace_engine_ops *ops) {
    utrace *u = task_utrace(task, false);
    if (!u)
        return 0;
    table_guard g(u->lock);
    if (!ops) {
        // Every engine's events together (what a world must report).
        unsigned long all = 0;
        for (list_head *p = u->attached.next; p != &u->attached; p = p->next)
            all |= first_engine(p)->flags.load();
        return all;
    }
    utrace_engine *e = find_engine(u, ops);
    return e ? e->flags.load() : 0;
}

long utrace_live_engines() {
    return live_engines.load();
}

void set_utrace_interposer(utrace_interposer fn) {
    table_guard g(interposer_lock);
    interposer = std::move(fn);
}

void set_utrace_stop_notifier(utrace_stop_notifier fn) {
    stop_notifier.store(fn);
}

} // namespace kernel
