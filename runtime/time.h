// Time of day for probes: a per-CPU pair (wall clock, cycle counter)
// refreshed by a timer every jiffy, interpolated with the counter.
#pragma once

#include <cstdint>
#include <ctime>

#include "kernel/seqlock.h"
#include "kernel/timer.h"
#include "runtime/common.h"

namespace orvik {

struct __vnt_time_t {
    seqlock_t lock; // its count is odd while the refresh timer writes
    // Written under lock's write side by this CPU's refresh timer only;
    // readers copy them racily and retry when the count moved.
    relaxed<int64_t> base_ns;      // wall clock at the last refresh
    relaxed<cycles_t> base_cycles; // this CPU's counter, read right after
    relaxed<unsigned int> freq;    // counter kHz, set once at set-up
    timer_list timer;              // this CPU's refresh timer
};
typedef __vnt_time_t vnt_time_t;

// Per-CPU records; null while there is no time base. Set and cleared in
// process context only, while no probe handler can read it.
extern vnt_time_t *vnt_time;

// 0, or nonzero with nothing left allocated or running.
int _vnt_init_time();
void _vnt_kill_time();
// Nanoseconds since the epoch; -1 without a time base; 0 after a lock
// timeout or on a CPU without a counter frequency. Never allocates or sleeps.
int64_t _vnt_gettimeofday_ns();

void __vnt_init_time(void *info);
void __vnt_time_timer_callback(unsigned long val);
void __vnt_ktime_get_real_ts(struct timespec *ts);

} // namespace orvik
