// The kernel layer's clock in the host world: the time-stamp counter, and
// the wall clock derived from it through one calibration, so that a hit
// run from a ring long after it happened reads its own time (hit_tsc) and
// every time the module computes is on one scale.
#include <ctime>
#include <x86intrin.h>

#include "host/internal.h"
#include "kernel/time.h"
#include "kernel/world.h"

namespace host {

thread_local uint64_t hit_tsc = 0;

HitClock::HitClock() : saved(hit_tsc) {
    if (!hit_tsc)
        hit_tsc = __rdtsc();
}

namespace {

const kernel::world_ops *base_ops = nullptr; // sleeps, delays, yields
uint64_t tsc0 = 0;
int64_t ns0 = 0;

kernel::cycles_t cycles() {
    return hit_tsc ? hit_tsc : __rdtsc();
}

void clock_from_tsc(struct ::timespec *ts) {
    uint64_t c = cycles();
    unsigned khz = kernel::tsc_khz ? kernel::tsc_khz : 1;
    __int128 ns = __int128(ns0) + __int128(int64_t(c - tsc0)) * 1000000 / khz;
    ts->tv_sec = time_t(ns / 1000000000);
    ts->tv_nsec = long(ns % 1000000000);
}

unsigned long sleep_ms(unsigned ms, bool interruptible) {
    return base_ops->sleep_ms(ms, interruptible);
}
void delay_ns(unsigned long ns) {
    base_ops->delay_ns(ns);
}
void yield() {
    base_ops->yield();
}

const kernel::world_ops host_ops{cycles, clock_from_tsc, sleep_ms, delay_ns, yield};

} // namespace

int64_t clock_ns() {
    struct ::timespec ts;
    clock_from_tsc(&ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t tsc_now() {
    return __rdtsc();
}

void install_clock() {
    base_ops = &kernel::world();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tsc0 = __rdtsc();
    ns0 = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    kernel::set_world(&host_ops);
}

void remove_clock() {
    kernel::set_world(nullptr);
}

} // namespace host
