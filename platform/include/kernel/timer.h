// Kernel timers. A timer runs once, on its CPU, in soft interrupt context,
// when jiffies reaches its expiry; its function may re-arm it.
#pragma once

#include <atomic>

#include "kernel/list.h"
#include "kernel/time.h"

namespace kernel {

struct timer_list {
    list_head entry{};           // in the pending list while armed (timer lock)
    unsigned long expires = 0;   // jiffies value at which it fires
    void (*function)(unsigned long) = nullptr;
    unsigned long data = 0;
    int cpu = 0;                 // CPU it runs on
    bool pending = false;        // armed (timer lock)
    std::atomic<int> running{0}; // its function is running now
    unsigned long seq = 0;       // arming order, for stable firing order
};

void init_timer(timer_list *t);
void setup_timer(timer_list *t, void (*fn)(unsigned long), unsigned long data);
// Arms on the calling CPU.
void add_timer(timer_list *t);
void add_timer_on(timer_list *t, int cpu);
// Re-arms (or arms) with a new expiry; returns 1 when it was pending.
int mod_timer(timer_list *t, unsigned long expires);
// Disarms; returns 1 when it was pending.
int del_timer(timer_list *t);
// Disarms and waits until its function is not running anywhere.
int del_timer_sync(timer_list *t);
int timer_pending(const timer_list *t);

// For the worlds: runs every timer due at the current jiffies, each on its
// CPU, in expiry order (then arming order). Returns how many ran.
int run_timers();
// Jiffies of the earliest armed timer, or false when none is armed.
bool next_timer_expiry(unsigned long *expires);

} // namespace kernel
