// The simulated machine tests run the kernel layer on: a chosen number of
// CPUs, a virtual clock and cycle counter the test advances, virtual
// sleeps and delays, and user tasks to act as.
#pragma once

#include <functional>
#include <memory>

#include "kernel/ptrace.h"
#include "kernel/sched.h"
#include "kernel/types.h"

namespace sim {

class Machine {
  public:
    // possible CPUs (1..8) and how many of them are online (-1: all).
    explicit Machine(int possible = 2, int online = -1);
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    static Machine &get(); // the machine of the running test

    // Advances jiffies one at a time, firing the timers due at each.
    void tick(unsigned long n = 1);
    // Runs fn as `task` (null: the current task) on `cpu`.
    void on_cpu(int cpu, const std::function<void()> &fn, kernel::task_struct *task = nullptr);

    // Cycle counter and wall clock. advance_ns moves both (at tsc_khz).
    kernel::cycles_t cycles() const;
    void set_cycles(kernel::cycles_t c);
    void advance_cycles(kernel::cycles_t c);
    void set_wallclock(long sec, long nsec);
    void advance_ns(unsigned long ns);
    void set_tsc_khz(unsigned khz);
    // Called at every cycle-counter read (e.g. to make time pass inside a
    // probe); null clears.
    void on_cycles_read(std::function<void()> fn);

    // Virtual sleeps: counted, never waited for. The hook runs at each.
    unsigned long sleeps() const;
    unsigned long slept_ms() const;
    void on_sleep(std::function<void(unsigned ms)> fn);
    // Busy-wait delays: counted in nanoseconds.
    unsigned long delayed_ns() const;
    unsigned long delays() const;
    void on_delay(std::function<void(unsigned long ns)> fn);
    // yield() / schedule() calls, with a hook.
    unsigned long yields() const;
    void on_yield(std::function<void()> fn);

    // Probe hits, in the thread's own context on `cpu`, with `regs` as its
    // saved user registers: `t` hits `vaddr` (a return probe there records
    // `ret_addr`, with the return address's slot at `sp`), or returns
    // through its newest return instance. As uprobe_handle_hit and
    // uretprobe_handle_return (kernel/uprobes.h).
    int hit(kernel::task_struct *t, unsigned long vaddr, kernel::pt_regs &regs,
            unsigned long ret_addr, unsigned long sp = 0, int cpu = 0);
    unsigned long ret(kernel::task_struct *t, kernel::pt_regs &regs, int cpu = 0);

    // A user process-context task (its own process) to act as: the loader,
    // a controller. Owned by the machine.
    kernel::task_struct *user_task(const char *comm, uid_t uid = 0, gid_t gid = 0);

    struct state;

  private:
    std::unique_ptr<state> s_;
};

} // namespace sim
