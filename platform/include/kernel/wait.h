// Wait queues. A sleeper is woken by wake_up*; an interruptible sleep also
// ends when a signal is pending for the sleeping task (-ERESTARTSYS).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "kernel/types.h"

namespace kernel {

struct wait_queue_head_t {
    std::mutex lock;
    std::condition_variable cv;
    std::atomic<int> sleepers{0};
    std::atomic<unsigned long> wakeups{0};
};

#define DECLARE_WAIT_QUEUE_HEAD(name) ::kernel::wait_queue_head_t name
inline void init_waitqueue_head(wait_queue_head_t *) {}

// Some task sleeps on the queue.
inline bool waitqueue_active(wait_queue_head_t *q) { return q->sleepers.load() > 0; }

void __wake_up(wait_queue_head_t *q);
inline void wake_up(wait_queue_head_t *q) { __wake_up(q); }
inline void wake_up_interruptible(wait_queue_head_t *q) { __wake_up(q); }
inline void wake_up_interruptible_all(wait_queue_head_t *q) { __wake_up(q); }

// cond(arg) is evaluated without the queue's lock (so it may take the
// waker's own locks); a waker that makes it true before calling wake_up is
// never missed, as the wake-up count is read before each evaluation.
// timeout_jiffies < 0: no timeout. Returns 1 when cond became true (or the
// jiffies left + 1 with a timeout), 0 on timeout, -ERESTARTSYS on a signal.
long __wait_event(wait_queue_head_t *q, bool (*cond)(void *), void *arg, bool interruptible,
                  long timeout_jiffies);

template <typename F>
long __wait_event_fn(wait_queue_head_t *q, F &&f, bool interruptible, long timeout) {
    auto thunk = [](void *p) -> bool { return (*static_cast<std::remove_reference_t<F> *>(p))(); };
    return __wait_event(q, thunk, &f, interruptible, timeout);
}

// 0 once cond holds, -ERESTARTSYS when a signal arrives first.
#define wait_event_interruptible(wq, cond)                                                         \
    static_cast<int>(::kernel::__wait_event_fn(                                                    \
                         &(wq), [&]() -> bool { return (cond); }, true, -1) < 0                     \
                         ? -ERESTARTSYS                                                            \
                         : 0)
#define wait_event(wq, cond)                                                                       \
    ((void)::kernel::__wait_event_fn(&(wq), [&]() -> bool { return (cond); }, false, -1))
// Jiffies left (at least 1) once cond holds, 0 on timeout, -ERESTARTSYS.
#define wait_event_interruptible_timeout(wq, cond, timeout)                                        \
    ::kernel::__wait_event_timeout_result(::kernel::__wait_event_fn(                               \
        &(wq), [&]() -> bool { return (cond); }, true, (timeout)))
inline long __wait_event_timeout_result(long r) { return r > 0 ? r - 1 + (r == 1) : r; }

} // namespace kernel

#include <type_traits>
