// CPUs, preemption, local interrupts and scheduler grace periods.
//
// Every thread of the process acts for one logical CPU at a time
// (smp_processor_id) and keeps its own preemption count and interrupt flag.
// The world sets the CPU around every report, probe hit and timer it runs.
#pragma once

namespace kernel {

constexpr int NR_CPUS = 8;

// Logical CPU the calling thread runs on.
int smp_processor_id();
// Set by the worlds (and tests) before running code "on" a CPU.
void set_smp_processor_id(int cpu);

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

// Preemption. The count nests; code that may sleep checks it (might_sleep).
void preempt_disable();
void preempt_enable();
void preempt_enable_no_resched();
int preempt_count();
// Disable preemption and return this CPU (put_cpu re-enables).
int get_cpu();
void put_cpu();

// Local interrupts of the calling thread's CPU.
void local_irq_disable();
void local_irq_enable();
unsigned long arch_local_irq_save();
void arch_local_irq_restore(unsigned long flags);
bool irqs_disabled();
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
void kernel_bug(const char *what, const char *file, int line);
void set_bug_handler(void (*handler)(const char *what));

} // namespace kernel
