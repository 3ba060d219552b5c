// CPUs, preemption, local interrupts and scheduler grace periods.
//
// Every thread of the process acts for one logical CPU at a time
// (smp_processor_id) and keeps its own preemption count and interrupt flag.
// The world sets the CPU around every report, probe hit and timer it runs.
#pragma once

#include <atomic>

namespace kernel {

constexpr int NR_CPUS = 8;

struct task_struct;

// The calling thread's kernel-layer state. Only the thread itself touches
// it, except `sched_seq`, which grace periods read from other threads.
struct thread_state {
    int cpu = 0;
    int preempt = 0;
    bool irqs_off = false;
    int softirq = 0;
    task_struct *current = nullptr;
    unsigned long fs = 0xC0000000ul; // the user address limit (uaccess.h)
    unsigned long stack_left = 6144; // bytes below the running frame
    // Odd while the thread is inside an atomic section (preemption or
    // interrupts disabled, or a timer running); grace periods wait on it.
    std::atomic<unsigned long> sched_seq{0};
};

// NOTE: every preempt_disable, smp_processor_id and current() reads this,
// on probe paths too: an initial-exec thread-local is one load (the kernel
// layer is linked into the program, never loaded later, so its thread
// storage is static), and constinit tells every user that it needs no
// dynamic initialisation, so none checks for an initialiser first.
extern thread_local constinit thread_state *__kernel_ts
    __attribute__((tls_model("initial-exec"), visibility("default")));
__attribute__((visibility("default"))) thread_state &__kernel_ts_init();
inline thread_state &this_thread_state() {
    thread_state *ts = __kernel_ts;
    return __builtin_expect(ts != nullptr, 1) ? *ts : __kernel_ts_init();
}
inline int __atomic_depth(const thread_state &ts) {
    return ts.preempt + (ts.irqs_off ? 1 : 0) + ts.softirq;
}
// Called whenever the atomic depth changes between 0 and non-zero.
inline void __atomic_depth_changed(thread_state &ts, int before, int after) {
    if ((before == 0) != (after == 0))
        ts.sched_seq.fetch_add(1, std::memory_order_acq_rel);
}

// Logical CPU the calling thread runs on.
inline int smp_processor_id() { return this_thread_state().cpu; }
// Set by the worlds (and tests) before running code "on" a CPU.
inline void set_smp_processor_id(int cpu) { this_thread_state().cpu = cpu; }

bool cpu_possible(int cpu);
bool cpu_online(int cpu);
int num_possible_cpus();
int num_online_cpus();
// The world decides how many CPUs exist; possible >= online, both <= NR_CPUS.
void set_cpus(int possible, int online);
void set_cpu_online(int cpu, bool online);

// The next possible (online) CPU after `cpu`, or NR_CPUS.
inline int next_possible_cpu(int cpu) {
    while (++cpu < NR_CPUS && !cpu_possible(cpu)) {
    }
    return cpu;
}
inline int next_online_cpu(int cpu) {
    while (++cpu < NR_CPUS && !cpu_online(cpu)) {
    }
    return cpu;
}
#define for_each_possible_cpu(cpu)                                                                 \
    for ((cpu) = ::kernel::next_possible_cpu(-1); (cpu) < ::kernel::NR_CPUS;                       \
         (cpu) = ::kernel::next_possible_cpu(cpu))
#define for_each_online_cpu(cpu)                                                                   \
    for ((cpu) = ::kernel::next_online_cpu(-1); (cpu) < ::kernel::NR_CPUS;                         \
         (cpu) = ::kernel::next_online_cpu(cpu))

void kernel_bug(const char *what, const char *file, int line);

// Preemption. The count nests; code that may sleep checks it (might_sleep).
inline void preempt_disable() {
    thread_state &ts = this_thread_state();
    int before = __atomic_depth(ts);
    ts.preempt++;
    __atomic_depth_changed(ts, before, before + 1);
}
inline void preempt_enable() {
    thread_state &ts = this_thread_state();
    if (__builtin_expect(ts.preempt <= 0, 0)) {
        kernel_bug("preempt_enable without preempt_disable", __FILE__, __LINE__);
        return;
    }
    int before = __atomic_depth(ts);
    ts.preempt--;
    __atomic_depth_changed(ts, before, before - 1);
}
inline void preempt_enable_no_resched() { preempt_enable(); }
inline int preempt_count() { return this_thread_state().preempt; }
// Disable preemption and return this CPU (put_cpu re-enables).
inline int get_cpu() {
    preempt_disable();
    return smp_processor_id();
}
inline void put_cpu() { preempt_enable(); }

// Local interrupts of the calling thread's CPU.
inline void __set_irqs_off(bool off) {
    thread_state &ts = this_thread_state();
    int before = __atomic_depth(ts);
    ts.irqs_off = off;
    __atomic_depth_changed(ts, before, __atomic_depth(ts));
}
inline void local_irq_disable() { __set_irqs_off(true); }
inline void local_irq_enable() { __set_irqs_off(false); }
inline unsigned long arch_local_irq_save() {
    unsigned long flags = this_thread_state().irqs_off ? 1 : 0;
    __set_irqs_off(true);
    return flags;
}
inline void arch_local_irq_restore(unsigned long flags) { __set_irqs_off(flags != 0); }
inline bool irqs_disabled() { return this_thread_state().irqs_off; }
#define local_irq_save(flags) ((flags) = ::kernel::arch_local_irq_save())
#define local_irq_restore(flags) ::kernel::arch_local_irq_restore(flags)

// True inside timer functions (soft interrupt context).
bool in_softirq();
bool in_atomic();
bool in_interrupt();

// Reports a bug when called where sleeping is not allowed (preemption or
// interrupts disabled, soft interrupt context). Every sleeping function of
// the kernel layer calls it.
#define might_sleep() ::kernel::__might_sleep(__FILE__, __LINE__)
void __might_sleep(const char *file, int line);

// Waits until every thread that was inside a preemption-disabled section
// when the call began has left it: a scheduler grace period.
void synchronize_sched();

// Runs fn(info) on every online CPU (the caller's thread switches CPU for
// each call) and, when wait is set, returns once all have run. Returns 0.
int on_each_cpu(void (*fn)(void *), void *info, int wait);

// Gives up the processor for a moment.
void yield();
void schedule();
void cpu_relax();

// Kernel stacks are 8192-byte blocks. The position of a handler's local
// within its block is how much stack is left below it; in this layer the
// world sets that figure per thread (default: plenty), so the check can be
// exercised.
constexpr unsigned long THREAD_SIZE = 8192;
unsigned long kernel_stack_position(const void *local);
void set_kernel_stack_left(unsigned long bytes);

// Bug reporting used by might_sleep and the like: logs and then calls the
// installed handler (the default aborts, so a bug fails its test loudly).
void set_bug_handler(void (*handler)(const char *what));

} // namespace kernel
