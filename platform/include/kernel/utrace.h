// utrace: tracing engines attached to user threads. An engine asks for
// events with a mask; the thread reports each event to its engines in its
// own context (current() is the reported thread) and honours the action
// each report returns. The worlds feed events through the utrace_report_*
// entry points and utrace_safe_point; engine clients use the rest.
#pragma once

#include <functional>

#include "kernel/kref.h"
#include "kernel/list.h"
#include "kernel/types.h"

namespace kernel {

struct task_struct;
struct pt_regs;
struct linux_binfmt;
struct linux_binprm;
struct utrace_engine;

// Event bits: a mask has bit n set for event n.
enum utrace_events {
    _UTRACE_EVENT_QUIESCE = 0,
    _UTRACE_EVENT_REAP = 1,
    _UTRACE_EVENT_CLONE = 2,
    _UTRACE_EVENT_EXEC = 3,
    _UTRACE_EVENT_EXIT = 4,
    _UTRACE_EVENT_DEATH = 5,
    _UTRACE_EVENT_SYSCALL_ENTRY = 6,
    _UTRACE_EVENT_SYSCALL_EXIT = 7,
    _UTRACE_EVENT_SIGNAL = 8,
    _UTRACE_EVENT_JCTL = 9,
    _UTRACE_NEVENTS = 10
};
#define UTRACE_EVENT(type) (1UL << ::kernel::_UTRACE_EVENT_##type)

// Resume actions; a report returns one in its low bits.
enum utrace_resume_action {
    UTRACE_STOP = 0,
    UTRACE_REPORT = 1,
    UTRACE_INTERRUPT = 2,
    UTRACE_SINGLESTEP = 3,
    UTRACE_BLOCKSTEP = 4,
    UTRACE_RESUME = 5,
    UTRACE_DETACH = 6,
    UTRACE_RESUME_MAX = 7
};
constexpr u32 UTRACE_RESUME_MASK = 0x0f;
inline utrace_resume_action utrace_resume_action_of(u32 action) {
    return utrace_resume_action(action & UTRACE_RESUME_MASK);
}

// utrace_attach_task flags.
constexpr int UTRACE_ATTACH_MATCH_OPS = 0x0001;
constexpr int UTRACE_ATTACH_MATCH_DATA = 0x0002;
constexpr int UTRACE_ATTACH_MATCH_MASK = 0x000f;
constexpr int UTRACE_ATTACH_CREATE = 0x0010;
constexpr int UTRACE_ATTACH_EXCLUSIVE = 0x0020;

// An engine's operations; a null slot is never called. The reported task
// is current(). `action` is the action decided so far for this event.
struct utrace_engine_ops {
    u32 (*report_quiesce)(u32 action, utrace_engine *engine, unsigned long event) = nullptr;
    u32 (*report_signal)(u32 action, utrace_engine *engine, pt_regs *regs, void *info,
                         const void *orig_ka, void *return_ka) = nullptr;
    u32 (*report_clone)(u32 action, utrace_engine *engine, unsigned long clone_flags,
                        task_struct *child) = nullptr;
    u32 (*report_jctl)(u32 action, utrace_engine *engine, int type, int notify) = nullptr;
    u32 (*report_exec)(u32 action, utrace_engine *engine, const linux_binfmt *fmt,
                       const linux_binprm *bprm, pt_regs *regs) = nullptr;
    u32 (*report_syscall_entry)(u32 action, utrace_engine *engine, pt_regs *regs) = nullptr;
    u32 (*report_syscall_exit)(u32 action, utrace_engine *engine, pt_regs *regs) = nullptr;
    u32 (*report_exit)(u32 action, utrace_engine *engine, long orig_code, long *code) = nullptr;
    u32 (*report_death)(utrace_engine *engine, bool group_dead, int signal) = nullptr;
    void (*report_reap)(utrace_engine *engine, task_struct *task) = nullptr;
    void (*release)(void *data) = nullptr;
};

// One engine on one task. The first six fields are the interface; the
// rest is utrace's own bookkeeping.
struct utrace_engine {
    struct kref kref;                 // atomic; the attach's caller holds one
    void (*release)(void *data);      // from ops at attach; run at the last put
    list_head entry;                  // on the task's engine list (the utrace lock)
    const utrace_engine_ops *ops;     // set at attach, then fixed
    void *data;                       // set at attach, then fixed
    std::atomic<unsigned long> flags; // event mask; atomic, changed by utrace_set_events
    std::atomic<bool> stop_requested; // holds the thread at its next safe point
    std::atomic<bool> detached;       // off the list; no more reports
};

// Drops the engine's memory once its last reference is gone:
// kref_put(&engine->kref, __utrace_engine_release).
void __utrace_engine_release(struct kref *kref);
inline void utrace_engine_get(utrace_engine *e) {
    kref_get(&e->kref);
}
inline void utrace_engine_put(utrace_engine *e) {
    kref_put(&e->kref, __utrace_engine_release);
}

// CREATE: a new engine with these ops and data; MATCH_OPS (and/or
// MATCH_DATA): the task's first attached engine with these ops (data).
// Returns the engine with a reference for the caller, ERR_PTR(-ENOENT)
// when nothing matched, ERR_PTR(-ESRCH) for a dead task, ERR_PTR(-EPERM)
// for a kernel thread. May sleep.
utrace_engine *utrace_attach_task(task_struct *target, int flags, const utrace_engine_ops *ops,
                                  void *data);
// 0; -EINPROGRESS when the task may be inside a report of this engine
// right now (utrace_barrier waits for it); -ESRCH once the task is dead;
// -EALREADY for a detached engine.
int utrace_set_events(task_struct *target, utrace_engine *engine, unsigned long events);
// UTRACE_STOP: the task stops at its next safe point (quiesce report);
// UTRACE_RESUME: this engine no longer holds it; UTRACE_DETACH: the engine
// gets no more reports and loses the task's reference. Results as
// utrace_set_events.
int utrace_control(task_struct *target, utrace_engine *engine, utrace_resume_action action);
// Waits until no report of this engine runs on the task. 0 or -ESRCH,
// -ERESTARTSYS on a pending signal. May sleep.
int utrace_barrier(task_struct *target, utrace_engine *engine);

// Entry points for the worlds: each runs the reports in the context of the
// reported task (current() is set to it for the calls) and applies their
// actions. The caller acts for the task or holds it; none may be called in
// atomic context.
void utrace_report_clone(task_struct *parent, unsigned long clone_flags, task_struct *child);
void utrace_report_exec(task_struct *task, const linux_binfmt *fmt, const linux_binprm *bprm,
                        pt_regs *regs);
void utrace_report_syscall_entry(task_struct *task, pt_regs *regs);
void utrace_report_syscall_exit(task_struct *task, pt_regs *regs);
void utrace_report_exit(task_struct *task, long *code);
// After death no engine attaches any more; the remaining ones are
// detached at reap.
void utrace_report_death(task_struct *task, bool group_dead, int signal);
void utrace_report_reap(task_struct *task);
// The task passes a point where it may stop (return to user mode): when an
// engine asked it to stop, its engines with QUIESCE report quiesce.
void utrace_safe_point(task_struct *task);

// Introspection for worlds and tests.
bool utrace_task_stopped(task_struct *task); // some engine holds it stopped
int utrace_engine_count(task_struct *task);  // attached engines
bool utrace_has_engine(task_struct *task, const utrace_engine_ops *ops);
// The events of the engine with these ops; ops null: of all engines together.
unsigned long utrace_task_events(task_struct *task, const utrace_engine_ops *ops);
// Live engines in the system (leak checks).
long utrace_live_engines();

// For the worlds: decide a call's result instead of utrace. The hook is
// asked before every call; returning true with *result set makes the call
// return it: for attach, 0 means null and a negative value an error
// pointer, and nothing is attached; for set_events and control a result of
// -EINPROGRESS still does the work, any other result does not. `attach` is
// an attach that creates, `attach_match` one that only looks an engine up.
enum class utrace_call { attach, attach_match, set_events, control, barrier };
using utrace_interposer = std::function<bool(utrace_call call, task_struct *task, long *result)>;
void set_utrace_interposer(utrace_interposer fn);

// For the worlds: called after an engine has asked `task` to stop
// (utrace_control with UTRACE_STOP, or a report that returned UTRACE_STOP),
// in the thread that asked, outside utrace's locks but possibly inside an
// RCU read section (the start scan of a task finder): it must not sleep on
// the task list. A world whose tasks are not all watched for stop requests
// learns here which one to stop. Null: none.
using utrace_stop_notifier = void (*)(task_struct *task);
void set_utrace_stop_notifier(utrace_stop_notifier fn);

} // namespace kernel
