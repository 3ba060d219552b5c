// Fault injection and accounting for tests: allocations, user copies and
// the like can be made to fail, and live allocations counted.
#pragma once

#include <atomic>
#include <cstddef>

namespace kernel {

// A switch over one class of calls. Calls are numbered from 1 since the
// last arm(); the armed call fails, and with `persistent` every later one.
struct fault_point {
    void arm(unsigned long nth, bool persistent = false);
    void disarm();
    // Called by the platform at each call of its class: true means fail it.
    bool should_fail();
    unsigned long calls() const;  // calls since the last arm or reset
    unsigned long failed() const; // calls failed since the last arm
    void reset();

    std::atomic<unsigned long> fail_at_{0}; // 0: disarmed
    std::atomic<bool> persistent_{false};
    std::atomic<unsigned long> calls_{0};
    std::atomic<unsigned long> failed_{0};
};

// kmalloc, kzalloc and __alloc_percpu.
fault_point &alloc_faults();
// copy_to_user, copy_from_user, get_user, put_user, clear_user.
fault_point &user_copy_faults();

struct alloc_stats {
    long live_count;  // allocations not yet freed
    long live_bytes;
    unsigned long total; // successful allocations ever
};
alloc_stats get_alloc_stats();

} // namespace kernel
