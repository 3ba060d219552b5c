/*
 * Gives the kernel layer a clock, sleeps and delays that never wait, so time moves only when the
 * test or one of its hooks moves it. The world functions take no context argument, so they reach
 * the counters through a file-level pointer that the constructor sets and the destructor clears;
 * hence one machine at a time. Jiffies are separate from the other clocks: tick() moves them,
 * advance_ns() moves the wall clock and the cycle counter.
 */
#include "sim/machine.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

#include "kernel/annotations.h"
#include "kernel/debugfs.h"
#include "kernel/fault.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/smp.h"
#include "kernel/time.h"
#include "kernel/timer.h"
#include "kernel/uprobes.h"
#include "kernel/world.h"

namespace sim {

struct Machine::state {
    std::atomic<kernel::cycles_t> cycles{0};
    std::atomic<long> wall_sec{1700000000};
    std::atomic<long> wall_nsec{0};
    std::atomic<unsigned long> sleeps{0}, slept_ms{0}, delays{0}, delayed_ns{0}, yields{0};
    kernel::table_lock hooks_lock;
    std::function<void(unsigned)> sleep_hook GUARDED_BY(hooks_lock);
    std::function<void(unsigned long)> delay_hook GUARDED_BY(hooks_lock);
    std::function<void()> yield_hook GUARDED_BY(hooks_lock);
    std::function<void()> cycles_hook GUARDED_BY(hooks_lock);
    std::atomic<bool> has_cycles_hook{false};
    kernel::table_lock tasks_lock;
    // A deque, because growing it at the end leaves earlier elements in place, and user_task()
    // hands out pointers to them.
    std::deque<kernel::task_struct> tasks GUARDED_BY(tasks_lock);
    std::deque<kernel::signal_struct> signals GUARDED_BY(tasks_lock);
    pid_t next_pid GUARDED_BY(tasks_lock) = 900;
};

namespace {

Machine *the_machine = nullptr;
Machine::state *the_state = nullptr;

// Returns a copy made under the lock, empty when no hook is set. Callers run it unlocked, so a
// hook may itself install or clear hooks.
template <typename F> F hook(F Machine::state::*member) {
    kernel::table_guard g(the_state->hooks_lock);
    return the_state->*member;
}

kernel::cycles_t sim_cycles() {
    // The hook runs before the load below, so cycles it adds already show in this read.
    if (the_state->has_cycles_hook.load())
        if (auto h = hook(&Machine::state::cycles_hook))
            h();
    return the_state->cycles.load();
}
void sim_clock(struct ::timespec *ts) {
    ts->tv_sec = the_state->wall_sec.load();
    ts->tv_nsec = the_state->wall_nsec.load();
}
unsigned long sim_sleep(unsigned ms, bool interruptible) {
    the_state->sleeps.fetch_add(1);
    the_state->slept_ms.fetch_add(ms);
    // Runs before the signal test, so a hook that makes a signal pending interrupts this very
    // sleep.
    if (auto h = hook(&Machine::state::sleep_hook))
        h(ms);
    // An interrupted sleep reports its whole length as left, or 1 for a zero length, so the result
    // is nonzero: ms 20 gives 20, ms 0 gives 1.
    if (interruptible && kernel::signal_pending(kernel::current()))
        return ms ? ms : 1;
    return 0;
}
void sim_delay(unsigned long ns) {
    the_state->delays.fetch_add(1);
    the_state->delayed_ns.fetch_add(ns);
    if (auto h = hook(&Machine::state::delay_hook))
        h(ns);
}
void sim_yield() {
    the_state->yields.fetch_add(1);
    if (auto h = hook(&Machine::state::yield_hook))
        h();
    else
        std::this_thread::yield();
}

const kernel::world_ops sim_world{sim_cycles, sim_clock, sim_sleep, sim_delay, sim_yield};

} // namespace

Machine::Machine(int possible, int online) : s_(std::make_unique<state>()) {
    the_machine = this;
    // Must be set before set_world(), as the installed functions dereference it.
    the_state = s_.get();
    kernel::set_cpus(possible, online);
    kernel::tsc_khz = 1000000; // 1 GHz: one cycle per nanosecond
    kernel::jiffies.store(0);
    kernel::set_world(&sim_world);
    kernel::set_smp_processor_id(0);
}

Machine::~Machine() {
    // Goes first, so that later world calls no longer use the pointers cleared below or the state
    // freed after this body.
    kernel::set_world(nullptr);
    kernel::debugfs_reset();
    kernel::alloc_faults().reset();
    kernel::user_copy_faults().reset();
    the_machine = nullptr;
    the_state = nullptr;
}

Machine &Machine::get() { return *the_machine; }

void Machine::tick(unsigned long n) {
    for (unsigned long i = 0; i < n; ++i) {
        kernel::jiffies.fetch_add(1);
        kernel::run_timers();
    }
}

void Machine::on_cpu(int cpu, const std::function<void()> &fn, kernel::task_struct *task) {
    kernel::AsTask as(task ? task : kernel::current(), cpu);
    fn();
}

kernel::cycles_t Machine::cycles() const { return s_->cycles.load(); }
void Machine::set_cycles(kernel::cycles_t c) { s_->cycles.store(c); }
void Machine::advance_cycles(kernel::cycles_t c) { s_->cycles.fetch_add(c); }
void Machine::set_wallclock(long sec, long nsec) {
    s_->wall_sec.store(sec);
    s_->wall_nsec.store(nsec);
}
void Machine::advance_ns(unsigned long ns) {
    // Carries full seconds out of the nanoseconds: from 900000000 ns, advancing 1200000000 gives a
    // total of 1100000000, so the seconds grow by 1 + 1 and 100000000 ns remain.
    long total = s_->wall_nsec.load() + long(ns % 1000000000ul);
    s_->wall_sec.fetch_add(long(ns / 1000000000ul) + total / 1000000000l);
    s_->wall_nsec.store(total % 1000000000l);
    // Multiplying before dividing keeps the fraction of the rate: at 2400000 kHz, 5 ns add 12
    // cycles.
    s_->cycles.fetch_add(kernel::cycles_t(ns) * kernel::tsc_khz / 1000000u);
}
void Machine::set_tsc_khz(unsigned khz) { kernel::tsc_khz = khz; }
void Machine::on_cycles_read(std::function<void()> fn) {
    kernel::table_guard g(s_->hooks_lock);
    // Evaluated before fn is moved from. A reader that sees the flag then waits on hooks_lock
    // until the hook is stored.
    s_->has_cycles_hook.store(bool(fn));
    s_->cycles_hook = std::move(fn);
}

unsigned long Machine::sleeps() const { return s_->sleeps.load(); }
unsigned long Machine::slept_ms() const { return s_->slept_ms.load(); }
void Machine::on_sleep(std::function<void(unsigned)> fn) {
    kernel::table_guard g(s_->hooks_lock);
    s_->sleep_hook = std::move(fn);
}
unsigned long Machine::delayed_ns() const { return s_->delayed_ns.load(); }
unsigned long Machine::delays() const { return s_->delays.load(); }
void Machine::on_delay(std::function<void(unsigned long)> fn) {
    kernel::table_guard g(s_->hooks_lock);
    s_->delay_hook = std::move(fn);
}
unsigned long Machine::yields() const { return s_->yields.load(); }
void Machine::on_yield(std::function<void()> fn) {
    kernel::table_guard g(s_->hooks_lock);
    s_->yield_hook = std::move(fn);
}

int Machine::hit(kernel::task_struct *t, unsigned long vaddr, kernel::pt_regs &regs,
                 unsigned long ret_addr, unsigned long sp, int cpu) {
    kernel::AsTask as(t, cpu);
    kernel::pt_regs *saved = t->regs;
    // The caller's registers are lent for this hit only; restoring the old pointer lets a hit made
    // inside another one leave the outer registers in place.
    t->regs = &regs;
    int n = kernel::uprobe_handle_hit(t, vaddr, &regs, ret_addr, sp);
    t->regs = saved;
    return n;
}

unsigned long Machine::ret(kernel::task_struct *t, kernel::pt_regs &regs, int cpu) {
    kernel::AsTask as(t, cpu);
    kernel::pt_regs *saved = t->regs;
    t->regs = &regs;
    unsigned long r = kernel::uretprobe_handle_return(t, &regs);
    t->regs = saved;
    return r;
}

kernel::task_struct *Machine::user_task(const char *comm, uid_t uid, gid_t gid) {
    kernel::table_guard g(s_->tasks_lock);
    kernel::task_struct &t = s_->tasks.emplace_back();
    kernel::signal_struct &sig = s_->signals.emplace_back();
    kernel::atomic_set(&sig.live, 1);
    t.pid = t.tgid = s_->next_pid++;
    std::strncpy(t.comm, comm, kernel::TASK_COMM_LEN - 1);
    t.cred_ = {uid, gid, uid, gid};
    t.group_leader = &t;
    t.signal = &sig;
    kernel::atomic_set(&t.usage, 1);
    return &t;
}

} // namespace sim
