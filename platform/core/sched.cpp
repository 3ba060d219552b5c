// The current task and signals.
#include "kernel/sched.h"

#include <mutex>

#include "kernel/wait.h"
#include "thread_state.h"

namespace kernel {

// Builds the idle task once on first use, swaps the calling thread's task in and out for a scope,
// and flags a task as signalled before waking the queue it sleeps on.
task_struct *idle_task() {
    static task_struct *idle = [] {
        auto *t = new task_struct;
        t->pid = 0;
        t->tgid = 0;
        t->flags = PF_KTHREAD;
        __builtin_strncpy(t->comm, "swapper", TASK_COMM_LEN);
        t->group_leader = t;
        atomic_set(&t->usage, 1);
        return t;
    }();
    return idle;
}

void set_current(task_struct *t) { this_thread_state().current = t; }

AsTask::AsTask(task_struct *t, int cpu) {
    auto &ts = this_thread_state();
    prev_ = ts.current;
    prev_cpu_ = ts.cpu;
    ts.current = t;
    if (cpu >= 0)
        ts.cpu = cpu;
}
AsTask::~AsTask() {
    auto &ts = this_thread_state();
    ts.current = prev_;
    ts.cpu = prev_cpu_;
}

bool signal_pending(task_struct *t) { return t && t->sigpending.load(); }
void send_signal(task_struct *t) {
    t->sigpending.store(true);
    // The empty lock scope closes a gap: a sleeper that tests sigpending under q->lock either sees
    // the flag or is already waiting when the notify comes.
    if (wait_queue_head_t *q = t->sleeping_on.load()) {
        { std::lock_guard<std::mutex> g(q->lock); }
        q->cv.notify_all();
    }
}
void clear_signal(task_struct *t) { t->sigpending.store(false); }

} // namespace kernel
