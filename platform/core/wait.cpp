// Wait queues.
#include "kernel/wait.h"

#include <chrono>

#include "kernel/sched.h"
#include "kernel/smp.h"
#include "kernel/time.h"

namespace kernel {

void __wake_up(wait_queue_head_t *q) {
    {
        std::lock_guard<std::mutex> g(q->lock);
        q->wakeups.fetch_add(1);
    }
    q->cv.notify_all();
}

// The condition is evaluated without the queue's lock (as the kernel does),
// so it may take the waker's own locks. A wake-up count snapshotted before
// each evaluation closes the window between evaluation and sleep.
long __wait_event(wait_queue_head_t *q, bool (*cond)(void *), void *arg, bool interruptible,
                  long timeout_jiffies) {
    might_sleep();
    task_struct *t = current();
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(
                                       timeout_jiffies < 0 ? 0 : timeout_jiffies * 1000 / HZ);
    q->sleepers.fetch_add(1);
    if (interruptible)
        t->sleeping_on.store(q);
    long result = 1;
    for (;;) {
        unsigned long seen = q->wakeups.load();
        if (cond(arg))
            break;
        if (interruptible && signal_pending(t)) {
            result = -ERESTARTSYS;
            break;
        }
        std::unique_lock<std::mutex> lk(q->lock);
        auto woken = [&] {
            return q->wakeups.load() != seen || (interruptible && signal_pending(t));
        };
        if (timeout_jiffies < 0) {
            q->cv.wait(lk, woken);
        } else if (!q->cv.wait_until(lk, deadline, woken)) {
            lk.unlock();
            result = cond(arg) ? 1 : 0;
            break;
        }
    }
    if (interruptible)
        t->sleeping_on.store(nullptr);
    q->sleepers.fetch_sub(1);
    if (result == 1 && timeout_jiffies >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        long j = left.count() > 0 ? long(msecs_to_jiffies(unsigned(left.count()))) : 0;
        result = j + 1;
    }
    return result;
}

} // namespace kernel
