// Per-thread CPU state, preemption, interrupts and grace periods.
#include "kernel/smp.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kernel/annotations.h"
#include "kernel/printk.h"
#include "kernel/world.h"
#include "thread_state.h"

namespace kernel {

namespace {

// Keeps the CPU masks and a registry of per-thread states, on which the context checks and grace
// periods rest. A CPU here is a number in the thread's state, so code can run as another CPU
// without changing threads. Entering or leaving a softirq changes the atomic depth, which the
// checks read back. synchronize_sched looks at the other threads' section counters and yields
// until the sections it found open have ended.
std::atomic<unsigned> possible_mask{1u};
std::atomic<unsigned> online_mask{1u};

// Every thread that ever ran kernel code; grace periods look at all of them.
// NOTE: entries stay after their thread ends (shared ownership), so a
// grace period never touches freed state.
table_lock registry_lock;
std::vector<std::shared_ptr<thread_state>> registry GUARDED_BY(registry_lock);

void default_bug(const char *what) {
    std::fprintf(stderr, "kernel bug: %s\n", what);
    std::abort();
}
std::atomic<void (*)(const char *)> bug_handler{default_bug};

} // namespace

constinit thread_local thread_state *__kernel_ts __attribute__((tls_model("initial-exec"))) =
    nullptr;

// The lambda runs once per thread, so a repeated call returns the same state without a second
// registry entry. The raw pointer is a cached view; the shared pointers own the object.
thread_state &__kernel_ts_init() {
    thread_local std::shared_ptr<thread_state> ts = [] {
        auto s = std::make_shared<thread_state>();
        table_guard g(registry_lock);
        registry.push_back(s);
        return s;
    }();
    __kernel_ts = ts.get();
    return *ts;
}

bool cpu_possible(int cpu) {
    return cpu >= 0 && cpu < NR_CPUS && (possible_mask.load() >> cpu & 1u);
}
bool cpu_online(int cpu) { return cpu >= 0 && cpu < NR_CPUS && (online_mask.load() >> cpu & 1u); }
int num_possible_cpus() { return __builtin_popcount(possible_mask.load()); }
int num_online_cpus() { return __builtin_popcount(online_mask.load()); }
// Out-of-range counts are clamped, not refused: set_cpus(4, 2) gives masks 0xF and 0x3, while
// set_cpus(0, 5) ends as one possible and one online CPU. An online count of 0 is kept.
void set_cpus(int possible, int online) {
    if (possible < 1)
        possible = 1;
    if (possible > NR_CPUS)
        possible = NR_CPUS;
    if (online < 0 || online > possible)
        online = possible;
    possible_mask.store((1u << possible) - 1u);
    online_mask.store((1u << online) - 1u);
}
void set_cpu_online(int cpu, bool online) {
    if (cpu < 0 || cpu >= NR_CPUS)
        return;
    if (online)
        online_mask.fetch_or(1u << cpu);
    else
        online_mask.fetch_and(~(1u << cpu));
}

bool in_softirq() { return this_thread_state().softirq > 0; }
bool in_atomic() { return __atomic_depth(this_thread_state()) > 0; }
bool in_interrupt() { return in_softirq(); }

// The depth is taken before and after the counter moves, so that __atomic_depth_changed sees the
// transition. Calls nest and must be paired with leave_softirq on the same thread.
void enter_softirq() {
    auto &ts = this_thread_state();
    int before = __atomic_depth(ts);
    ts.softirq++;
    __atomic_depth_changed(ts, before, __atomic_depth(ts));
}
void leave_softirq() {
    auto &ts = this_thread_state();
    int before = __atomic_depth(ts);
    ts.softirq--;
    __atomic_depth_changed(ts, before, __atomic_depth(ts));
}

void __might_sleep(const char *file, int line) {
    auto &ts = this_thread_state();
    if (ts.preempt > 0 || ts.irqs_off || ts.softirq > 0)
        kernel_bug("sleeping function called from invalid context", file, line);
}

// The message is printed first because the default handler aborts. An installed handler may
// return, and then execution goes on in the caller.
void kernel_bug(const char *what, const char *file, int line) {
    printk("<0>BUG: %s at %s:%d\n", what, file, line);
    bug_handler.load()(what);
}
void set_bug_handler(void (*handler)(const char *)) {
    bug_handler.store(handler ? handler : default_bug);
}

void synchronize_sched() {
    might_sleep();
    std::vector<std::pair<std::shared_ptr<thread_state>, unsigned long>> inside;
    {
        table_guard g(registry_lock);
        thread_state *self = &this_thread_state();
        for (auto &s : registry) {
            if (s.get() == self)
                continue;
            // An odd count marks a thread inside a section. Even ones need no waiting, as a
            // section begun later is not part of this grace period.
            unsigned long seq = s->sched_seq.load(std::memory_order_acquire);
            if (seq & 1)
                inside.emplace_back(s, seq);
        }
    }
    // Waits with registry_lock released, so new threads can still register. Any change of the
    // count will do: from 7, both 8 and 9 show that the section seen has ended.
    for (auto &[s, seq] : inside)
        while (s->sched_seq.load(std::memory_order_acquire) == seq)
            world().yield();
}

// Runs fn on the calling thread for one online CPU after another, with interrupts marked off
// around each call, so all calls are finished on return.
int on_each_cpu(void (*fn)(void *), void *info, int) {
    auto &ts = this_thread_state();
    int saved = ts.cpu;
    int cpu;
    for_each_online_cpu(cpu) {
        ts.cpu = cpu;
        unsigned long flags;
        local_irq_save(flags);
        fn(info);
        local_irq_restore(flags);
    }
    ts.cpu = saved;
    return 0;
}

unsigned long kernel_stack_position(const void *) { return this_thread_state().stack_left; }
void set_kernel_stack_left(unsigned long bytes) { this_thread_state().stack_left = bytes; }

void yield() { world().yield(); }
void schedule() { world().yield(); }
void cpu_relax() { __builtin_ia32_pause(); }

} // namespace kernel
