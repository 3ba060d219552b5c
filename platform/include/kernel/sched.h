// Tasks (threads) and the current task.
#pragma once

#include <atomic>

#include "kernel/atomic.h"
#include "kernel/list.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"

namespace kernel {

struct mm_struct;
struct wait_queue_head_t;
struct utrace;
struct pt_regs;
struct user_regset_view;

constexpr unsigned PF_EXITING = 0x00000004u;
constexpr unsigned PF_KTHREAD = 0x00200000u; // bit 21
constexpr int TASK_COMM_LEN = 16;

struct cred {
    uid_t uid = 0, gid = 0;   // real ids
    uid_t euid = 0, egid = 0; // effective ids, checked against file modes
};

struct signal_struct {
    atomic_t live; // live threads of the thread group
};

struct task_struct {
    pid_t pid = 0;  // thread id
    pid_t tgid = 0; // thread-group (process) id
    char comm[TASK_COMM_LEN] = {};
    // PF_*: set by the world (PF_EXITING at an exit) while module code on
    // other CPUs tests them, so every access is a relaxed atomic.
    relaxed<unsigned> flags = 0;
    mm_struct *mm = nullptr; // task_lock; the task itself reads it without
    task_struct *real_parent = nullptr;
    task_struct *group_leader = nullptr;
    signal_struct *signal = nullptr;
    cred cred_;
    atomic_t usage;           // references (get_task_struct/put_task_struct)
    list_head tasks{};        // in the process list (leaders only); task list lock (rcupdate.h)
    list_head thread_group{}; // ring of the group's threads; task list lock (rcupdate.h)
    std::atomic<bool> sigpending{false};
    std::atomic<wait_queue_head_t *> sleeping_on{nullptr}; // interruptible sleep
    utrace *utrace_ = nullptr; // utrace's own; published once at the first attach (atomic)
    void *world = nullptr; // owned by the world that made the task

    // task_lock: guards mm against a world swapping it (exec, exit).
    spinlock_t alloc_lock;
    // User registers saved at the last entry into the kernel; the world's,
    // written only by the task itself (or while it is stopped).
    pt_regs *regs = nullptr;
    // What task_user_regset_view returns; set by the world (null: none).
    const user_regset_view *regset_view = nullptr;
    // Run at the last put_task_struct (the world frees its task); null: none.
    void (*free_task)(task_struct *t) = nullptr;
};

// The task the running code acts for. A thread that no world has set acts
// for the idle task (pid 0, a kernel thread with root credentials).
task_struct *idle_task();
// Inline: probe paths ask for it several times per hit.
inline task_struct *current() {
    task_struct *t = this_thread_state().current;
    return __builtin_expect(t != nullptr, 1) ? t : idle_task();
}
void set_current(task_struct *t);

// RAII: run a block as `t` on `cpu` (cpu < 0 keeps the CPU).
class AsTask {
  public:
    AsTask(task_struct *t, int cpu = -1);
    ~AsTask();
    AsTask(const AsTask &) = delete;
    AsTask &operator=(const AsTask &) = delete;

  private:
    task_struct *prev_;
    int prev_cpu_;
};

inline const cred *current_cred();
inline uid_t current_uid();
inline gid_t current_gid();

// A signal is pending for t; an interruptible sleep of t ends.
bool signal_pending(task_struct *t);
void send_signal(task_struct *t);
void clear_signal(task_struct *t);

// Task references: a task stays in memory while a reference is held.
inline void get_task_struct(task_struct *t) {
    atomic_inc(&t->usage);
}
void put_task_struct(task_struct *t);

inline void task_lock(task_struct *t) ACQUIRE(t->alloc_lock) {
    spin_lock(&t->alloc_lock);
}
inline void task_unlock(task_struct *t) RELEASE(t->alloc_lock) {
    spin_unlock(&t->alloc_lock);
}

inline bool thread_group_leader(const task_struct *t) {
    return t->group_leader == t;
}
inline pid_t task_pid_nr(const task_struct *t) {
    return t->pid;
}
inline pid_t task_tgid_nr(const task_struct *t) {
    return t->tgid;
}

// The process list: leaders linked through `tasks` after the list's head,
// init_task() (the idle task), in creation order; every thread of a group
// on the ring `thread_group` through its leader. Walk it only inside an
// RCU read section (rcupdate.h); the worlds change it with task_link and
// task_unlink, which wait for readers.
task_struct *init_task();
inline task_struct *next_task(task_struct *p) {
    return list_entry(p->tasks.next, task_struct, tasks);
}
inline task_struct *next_thread(task_struct *p) {
    return list_entry(p->thread_group.next, task_struct, thread_group);
}
#define for_each_process(p)                                                                        \
    for (p = ::kernel::init_task(); (p = ::kernel::next_task(p)) != ::kernel::init_task();)
// do_each_thread(g, t) { ... } while_each_thread(g, t): every thread of
// every process, each process's threads leader first.
#define do_each_thread(g, t)                                                                       \
    for (g = t = ::kernel::init_task();                                                            \
         (g = t = ::kernel::next_task(g)) != ::kernel::init_task();)                               \
        do
#define while_each_thread(g, t) while ((t = ::kernel::next_thread(t)) != g)

// A thread's exit, reported as the kernel's do_exit does: the exit report
// (`code` as the exit status), PF_EXITING, the group's live count, the
// address space given up (exit_mm), the death report (`signal`: what
// killed it, or 0) and the return instances it will never use. The world
// calls it in the thread's place (current() is set to it for the
// reports); returns whether the whole group is dead now. Taking the task
// off the lists is the world's, at reap.
bool exit_task(task_struct *t, long code, int signal);

// The thread with this id, without a reference, or null. Caller is inside
// an RCU read section and takes a reference before leaving it.
task_struct *find_task_by_vpid(pid_t nr);

// For the worlds. task_link puts a new thread on the lists: a leader
// (group_leader == t) at the tail of the process list, any other thread
// at the tail of its leader's ring. task_unlink takes it off again (a
// leader only once it is the last of its group). Both wait for readers;
// may sleep.
void task_link(task_struct *t);
void task_unlink(task_struct *t);

inline const cred *current_cred() { return &current()->cred_; }
inline uid_t current_uid() { return current()->cred_.uid; }
inline gid_t current_gid() { return current()->cred_.gid; }

} // namespace kernel
