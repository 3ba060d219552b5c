// The kernel layer's clock in the host world: the time-stamp counter, and
// the wall clock derived from it, so that a hit run from a ring long after
// it happened reads its own time (hit_tsc) and every time the module
// computes is on one scale.
//
// The counter's rate is measured without a wait of its own: against the
// raw monotonic clock (linear in the counter, never slewed) from the moment
// this library was loaded to the moment the world is made, which spans
// whatever orvik-run did meanwhile. A short span gives a coarse rate, so
// the clock is refined as the session goes on (refine_clock, from the
// tracer's tick): each refinement starts a new segment of a piecewise
// linear map from counter to time, continuous where it starts, so the time
// of a counter never changes once some line may have shown it and a later
// counter never reads an earlier time.
//
// The module takes the rate once, at its set-up (kernel::tsc_khz), and
// counts from a base the tracer's timers refresh from this clock. That rate
// is the first measurement's upper bound, and no segment's rate exceeds it:
// the module's count between two refreshes then never runs ahead of this
// clock, and its times only step forward when the base is refreshed.
#include <algorithm>
#include <atomic>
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

// The raw clock and the counter read around it: the clock's moment lies
// between `before` and `after`.
struct Pair {
    uint64_t before = 0, after = 0;
    int64_t ns = 0;
};

Pair read_pair() {
    Pair best;
    for (int i = 0; i < 5; ++i) {
        Pair p;
        struct timespec ts;
        p.before = __rdtsc();
        clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
        p.after = __rdtsc();
        p.ns = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        if (i == 0 || p.after - p.before < best.after - best.before)
            best = p;
    }
    return best;
}

// Taken as the library is loaded: where every measurement starts.
const Pair loaded = read_pair();

// The shortest span a first rate is measured over (a start that came
// sooner waits for the rest: at most this long).
constexpr int64_t FIRST_SPAN_NS = 2000000;

// Counter ticks per millisecond between two pairs: the midpoint estimate
// and the largest rate the pairs allow.
unsigned long long rate(const Pair &a, const Pair &b, bool upper) {
    int64_t ns = b.ns - a.ns;
    if (ns <= 0)
        return 0;
    uint64_t cycles =
        upper ? b.after - a.before : (b.before / 2 + b.after / 2) - (a.before / 2 + a.after / 2);
    return (unsigned long long)((__int128(cycles) * 1000000 + (upper ? ns - 1 : ns / 2)) / ns);
}

struct Segment {
    uint64_t tsc = 0; // where it starts
    int64_t ns = 0;   // its time there
    unsigned khz = 1;
};
constexpr int SEGMENTS = 8;
// A segment is written whole before the count that includes it is
// published; the published ones never change until the next install.
Segment segments[SEGMENTS];
std::atomic<int> segment_count{0};
unsigned rate_bound = 0; // no segment's rate exceeds it (the module's)
bool refinable = false;  // the rate was measured here (not told)
// When (ns of the raw clock since `loaded`) each refinement is due.
constexpr int64_t REFINE_AT_NS[SEGMENTS - 1] = {50000000,    250000000,   1000000000,
                                                4000000000,  16000000000, 64000000000,
                                                256000000000};

const kernel::world_ops *base_ops = nullptr; // sleeps, delays, yields

kernel::cycles_t cycles() {
    return hit_tsc ? hit_tsc : __rdtsc();
}

int64_t ns_at(uint64_t c) {
    int n = segment_count.load(std::memory_order_acquire);
    if (n == 0)
        return 0;
    int i = n - 1;
    while (i > 0 && int64_t(c - segments[i].tsc) < 0)
        --i;
    const Segment &s = segments[i];
    return s.ns + int64_t(__int128(int64_t(c - s.tsc)) * 1000000 / s.khz);
}

void clock_from_tsc(struct ::timespec *ts) {
    int64_t ns = ns_at(cycles());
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

unsigned calibrate_tsc_khz() {
    Pair now = read_pair();
    while (now.ns - loaded.ns < FIRST_SPAN_NS)
        now = read_pair();
    unsigned long long khz = rate(loaded, now, true);
    return khz > 0 && khz < 0xffffffffu ? unsigned(khz) : 1;
}

void install_clock(bool measured) {
    base_ops = &kernel::world();
    rate_bound = kernel::tsc_khz ? kernel::tsc_khz : 1;
    refinable = measured;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    segments[0] = {__rdtsc(), int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec, rate_bound};
    segment_count.store(1, std::memory_order_release);
    kernel::set_world(&host_ops);
}

bool refine_clock() {
    int n = segment_count.load(std::memory_order_relaxed);
    if (!refinable || n == 0 || n >= SEGMENTS)
        return false;
    Pair now = read_pair();
    if (now.ns - loaded.ns < REFINE_AT_NS[n - 1])
        return false;
    unsigned long long khz = rate(loaded, now, false);
    if (khz == 0)
        return false;
    return add_clock_segment(now.after, unsigned(std::min<unsigned long long>(khz, rate_bound)));
}

bool add_clock_segment(uint64_t tsc, unsigned khz) {
    int n = segment_count.load(std::memory_order_relaxed);
    if (n == 0 || n >= SEGMENTS || khz == 0 || int64_t(tsc - segments[n - 1].tsc) <= 0)
        return false;
    segments[n] = {tsc, ns_at(tsc), std::min(khz, rate_bound)};
    segment_count.store(n + 1, std::memory_order_release);
    return true;
}

int64_t clock_ns_at(uint64_t tsc) {
    return ns_at(tsc);
}

void remove_clock() {
    kernel::set_world(nullptr);
}

} // namespace host
