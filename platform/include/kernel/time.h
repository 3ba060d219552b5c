// Jiffies, the wall clock, the cycle counter, delays and sleeps.
#pragma once

#include <atomic>
#include <ctime>

#include "kernel/types.h"

namespace kernel {

constexpr unsigned HZ = 250;

// Ticks since boot; advanced by the world (sim: tick(n); host: a ticker).
extern std::atomic<unsigned long> jiffies;

inline unsigned long msecs_to_jiffies(unsigned ms) { return (ms * HZ + 999) / 1000; }
inline unsigned jiffies_to_msecs(unsigned long j) { return j * 1000 / HZ; }
inline bool time_after(unsigned long a, unsigned long b) { return long(b - a) < 0; }
inline bool time_after_eq(unsigned long a, unsigned long b) { return long(a - b) >= 0; }

// The wall clock.
void getnstimeofday(struct ::timespec *ts);
// The calling CPU's time-stamp counter.
cycles_t get_cycles();
// Counter ticks per millisecond, measured (host) or set (sim).
extern unsigned int tsc_khz;

// Busy waits: they never sleep.
void ndelay(unsigned long ns);
void udelay(unsigned long us);
void mdelay(unsigned long ms);

// Sleeps: process context only.
void msleep(unsigned ms);
// Returns 0, or the milliseconds left when a signal cut the sleep short.
unsigned long msleep_interruptible(unsigned ms);
// Sleeps for up to `timeout` jiffies; returns the jiffies left (0 on timeout).
long schedule_timeout_interruptible(long timeout);

} // namespace kernel
