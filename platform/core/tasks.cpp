// The process list, its read side and task references.
#include <condition_variable>
#include <mutex>

#include "kernel/mm.h"
#include "kernel/rcupdate.h"
#include "kernel/sched.h"
#include "kernel/uprobes.h"
#include "kernel/utrace.h"

namespace kernel {

void __utrace_free_task(task_struct *t); // utrace.cpp

namespace {

// Readers share, writers exclude. Reader-preferring on purpose: a reader
// may sleep on another thread that itself opens a read section (a walk
// waiting in utrace_barrier for a report that reads the list), which a
// waiting writer must not block.
struct tasklist_lock_t {
    std::mutex m;
    std::condition_variable cv;
    int readers = 0;     // m
    bool writer = false; // m
};
tasklist_lock_t &tasklist_lock() {
    static tasklist_lock_t l;
    return l;
}
thread_local int rcu_depth = 0; // this thread's read-section nesting

struct WriteGuard {
    WriteGuard() {
        auto &l = tasklist_lock();
        std::unique_lock<std::mutex> g(l.m);
        l.cv.wait(g, [&] { return !l.writer && l.readers == 0; });
        l.writer = true;
    }
    ~WriteGuard() {
        auto &l = tasklist_lock();
        {
            std::lock_guard<std::mutex> g(l.m);
            l.writer = false;
        }
        l.cv.notify_all();
    }
};

} // namespace

void rcu_read_lock() {
    if (rcu_depth++ > 0)
        return;
    auto &l = tasklist_lock();
    std::unique_lock<std::mutex> g(l.m);
    l.cv.wait(g, [&] { return !l.writer; });
    ++l.readers;
}

void rcu_read_unlock() {
    if (--rcu_depth > 0)
        return;
    auto &l = tasklist_lock();
    bool last;
    {
        std::lock_guard<std::mutex> g(l.m);
        last = --l.readers == 0;
    }
    if (last)
        l.cv.notify_all();
}

void synchronize_rcu() {
    might_sleep();
    WriteGuard g;
}

task_struct *init_task() {
    static task_struct *head = [] {
        task_struct *t = idle_task();
        INIT_LIST_HEAD(&t->tasks);
        INIT_LIST_HEAD(&t->thread_group);
        return t;
    }();
    return head;
}

void put_task_struct(task_struct *t) {
    if (atomic_dec_and_test(&t->usage)) {
        __utrace_free_task(t);     // drops any engine still there
        uprobe_drop_instances(t); // and return instances its exit left behind
        if (t->free_task)
            t->free_task(t);
    }
}

bool exit_task(task_struct *t, long code, int signal) {
    AsTask as(t);
    utrace_report_exit(t, &code);
    t->flags |= PF_EXITING;
    bool group_dead = atomic_dec_and_test(&t->signal->live);
    task_lock(t);
    mm_struct *mm = t->mm;
    t->mm = nullptr;
    task_unlock(t);
    if (mm)
        mmput(mm);
    utrace_report_death(t, group_dead, signal);
    uprobe_drop_instances(t); // a thread that exits never returns
    return group_dead;
}

task_struct *find_task_by_vpid(pid_t nr) {
    task_struct *g, *t;
    do_each_thread(g, t) {
        if (t->pid == nr)
            return t;
    }
    while_each_thread(g, t);
    return nullptr;
}

void task_link(task_struct *t) {
    might_sleep();
    task_struct *head = init_task();
    WriteGuard g;
    if (thread_group_leader(t)) {
        list_add_tail(&t->tasks, &head->tasks);
        INIT_LIST_HEAD(&t->thread_group);
    } else {
        INIT_LIST_HEAD(&t->tasks);
        list_add_tail(&t->thread_group, &t->group_leader->thread_group);
    }
}

void task_unlink(task_struct *t) {
    might_sleep();
    WriteGuard g;
    if (thread_group_leader(t))
        list_del(&t->tasks);
    list_del(&t->thread_group);
}

} // namespace kernel
