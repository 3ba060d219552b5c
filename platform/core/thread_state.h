// The calling thread's kernel-layer state (core-internal).
#pragma once

#include <atomic>

#include "kernel/sched.h"
#include "kernel/uaccess.h"

namespace kernel {

struct thread_state {
    int cpu = 0;
    int preempt = 0;
    bool irqs_off = false;
    int softirq = 0;
    task_struct *current = nullptr;
    mm_segment_t fs = USER_DS;
    unsigned long stack_left = 6144; // bytes below the running frame
    // Odd while the thread is inside an atomic section (preemption or
    // interrupts disabled, or a timer running); grace periods wait on it.
    std::atomic<unsigned long> sched_seq{0};
};

thread_state &this_thread_state();
void enter_softirq();
void leave_softirq();

} // namespace kernel
