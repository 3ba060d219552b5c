// Clocks, delays and sleeps, through the installed world.
#include "kernel/time.h"

#include <chrono>
#include <thread>
#include <x86intrin.h>

#include "kernel/sched.h"
#include "kernel/smp.h"
#include "kernel/world.h"

namespace kernel {

// Routes clock reads, delays and sleeps through a replaceable table of operations, with the host's
// clocks and threads as the default. The public functions convert units and check that sleeping is
// allowed, then call whichever world is installed. Installing null brings the default back.
std::atomic<unsigned long> jiffies{0};
unsigned int tsc_khz = 0;

namespace {

cycles_t real_cycles() { return __rdtsc(); }
void real_clock(struct ::timespec *ts) { clock_gettime(CLOCK_REALTIME, ts); }
// Sleeps in slices of at most 5 ms, so a pending signal is noticed without being woken for it; 12
// ms is cut into roughly 5, 5 and 2. Returns 0 once the time is up, otherwise the milliseconds
// left. The added 1 keeps an interrupted sleep distinct from a finished one: 0.4 ms left truncates
// to 0 and is returned as 1.
unsigned long real_sleep(unsigned ms, bool interruptible) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return 0;
        if (interruptible && signal_pending(current()))
            return std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
        auto slice = std::min<std::chrono::steady_clock::duration>(end - now,
                                                                   std::chrono::milliseconds(5));
        std::this_thread::sleep_for(slice);
    }
}
void real_delay(unsigned long ns) {
    auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
    while (std::chrono::steady_clock::now() < end)
        cpu_relax();
}
void real_yield() { std::this_thread::yield(); }

const world_ops default_world{real_cycles, real_clock, real_sleep, real_delay, real_yield};
std::atomic<const world_ops *> installed{&default_world};

} // namespace

void set_world(const world_ops *ops) { installed.store(ops ? ops : &default_world); }
const world_ops &world() { return *installed.load(std::memory_order_relaxed); }

void getnstimeofday(struct ::timespec *ts) { world().getnstimeofday(ts); }
cycles_t get_cycles() { return world().get_cycles(); }

void ndelay(unsigned long ns) { world().delay_ns(ns); }
void udelay(unsigned long us) { world().delay_ns(us * 1000ul); }
void mdelay(unsigned long ms) { world().delay_ns(ms * 1000000ul); }

void msleep(unsigned ms) {
    might_sleep();
    world().sleep_ms(ms, false);
}
unsigned long msleep_interruptible(unsigned ms) {
    might_sleep();
    return world().sleep_ms(ms, true);
}
// Takes and returns jiffies while the world sleeps in milliseconds, hence a conversion each way; 0
// means that the full timeout passed.
long schedule_timeout_interruptible(long timeout) {
    might_sleep();
    unsigned long left = world().sleep_ms(jiffies_to_msecs(timeout), true);
    return left ? long(msecs_to_jiffies(unsigned(left))) : 0;
}

} // namespace kernel
