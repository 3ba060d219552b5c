// What a world (sim or host) provides to the kernel layer's core.
#pragma once

#include <ctime>

#include "kernel/types.h"

namespace kernel {

struct world_ops {
    cycles_t (*get_cycles)();
    void (*getnstimeofday)(struct ::timespec *ts);
    // Process-context sleep of `ms` milliseconds; returns early (with the
    // milliseconds left) when `interruptible` and a signal is pending.
    unsigned long (*sleep_ms)(unsigned ms, bool interruptible);
    void (*delay_ns)(unsigned long ns); // busy wait
    void (*yield)();
};

// Installs a world; null restores the default (the real clock, real
// sleeps). Not thread-safe: set it before threads run kernel code.
void set_world(const world_ops *ops);
const world_ops &world();

} // namespace kernel
