// Tasks (threads) and the current task.
#pragma once

#include <atomic>

#include "kernel/atomic.h"
#include "kernel/list.h"
#include "kernel/types.h"

namespace kernel {

struct mm_struct;
struct wait_queue_head_t;
struct utrace;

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
    unsigned flags = 0;
    mm_struct *mm = nullptr;
    task_struct *real_parent = nullptr;
    task_struct *group_leader = nullptr;
    signal_struct *signal = nullptr;
    cred cred_;
    atomic_t usage;           // references (get_task_struct/put_task_struct)
    list_head tasks{};        // in the process list (leaders only)
    list_head thread_group{}; // in the leader's thread list
    std::atomic<bool> sigpending{false};
    std::atomic<wait_queue_head_t *> sleeping_on{nullptr}; // interruptible sleep
    utrace *utrace_ = nullptr;
    void *world = nullptr; // owned by the world that made the task
};

// The task the running code acts for. A thread that no world has set acts
// for the idle task (pid 0, a kernel thread with root credentials).
task_struct *current();
void set_current(task_struct *t);
task_struct *idle_task();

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

inline const cred *current_cred() { return &current()->cred_; }
inline uid_t current_uid() { return current()->cred_.uid; }
inline gid_t current_gid() { return current()->cred_.gid; }

} // namespace kernel
