// Spin locks. Taking one disables preemption, as in the kernel; the _irq
// forms also disable local interrupts.
#pragma once

#include <atomic>

#include "kernel/annotations.h"
#include "kernel/smp.h"

namespace kernel {

// Gives one holder at a time exclusive access through an atomic flag, with the raw functions
// touching only that flag. The other forms disable preemption, and in some cases local interrupts,
// before taking it and undo this in reverse order after releasing it. The guards tie the same
// pairs to a scope. A holder must not take the lock again, since the flag records no owner.
struct CAPABILITY("spinlock") spinlock_t {
    std::atomic<bool> locked{false};
};

#define DEFINE_SPINLOCK(name) ::kernel::spinlock_t name
inline void spin_lock_init(spinlock_t *lock) { lock->locked.store(false); }

// Spins until the holder lets go; __raw_spin_lock's contended path.
void __raw_spin_lock_wait(spinlock_t *lock) ACQUIRE(lock);
inline void __raw_spin_lock(spinlock_t *lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS {
    // The exchange returns the old value: false means this caller has just set the flag and owns
    // the lock.
    if (__builtin_expect(!lock->locked.exchange(true, std::memory_order_acquire), 1))
        return;
    __raw_spin_lock_wait(lock);
}
inline bool __raw_spin_trylock(spinlock_t *lock) TRY_ACQUIRE(true, lock) NO_THREAD_SAFETY_ANALYSIS {
    // The plain load skips the write when the lock is visibly held; the exchange still decides
    // between callers that both saw it free.
    return !lock->locked.load(std::memory_order_relaxed) &&
           !lock->locked.exchange(true, std::memory_order_acquire);
}
inline void __raw_spin_unlock(spinlock_t *lock) RELEASE(lock) NO_THREAD_SAFETY_ANALYSIS {
    lock->locked.store(false, std::memory_order_release);
}

inline void spin_lock(spinlock_t *lock) ACQUIRE(lock) {
    preempt_disable();
    __raw_spin_lock(lock);
}
inline int spin_trylock(spinlock_t *lock) TRY_ACQUIRE(1, lock) {
    preempt_disable();
    if (__raw_spin_trylock(lock))
        return 1;
    preempt_enable();
    return 0;
}
inline void spin_unlock(spinlock_t *lock) RELEASE(lock) {
    __raw_spin_unlock(lock);
    preempt_enable();
}
// Only a snapshot: it may be stale on return and does not say who holds the lock.
inline bool spin_is_locked(spinlock_t *lock) { return lock->locked.load(); }

inline void spin_lock_irq(spinlock_t *lock) ACQUIRE(lock) {
    local_irq_disable();
    spin_lock(lock);
}
inline void spin_unlock_irq(spinlock_t *lock) RELEASE(lock) {
    spin_unlock(lock);
    // Turns interrupts on whatever their state was before spin_lock_irq. Where they may already be
    // off, use the irqsave form.
    local_irq_enable();
}
inline unsigned long __spin_lock_irqsave(spinlock_t *lock) ACQUIRE(lock) {
    // Nested use works because each level keeps its own flags: the outer saves 0, the inner 1, so
    // the inner restore leaves interrupts off and the outer turns them on.
    unsigned long flags = arch_local_irq_save();
    spin_lock(lock);
    return flags;
}
inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) RELEASE(lock) {
    spin_unlock(lock);
    arch_local_irq_restore(flags);
}
#define spin_lock_irqsave(lock, flags) ((flags) = ::kernel::__spin_lock_irqsave(lock))

// RAII guards: SpinGuard g(&lock) (spin_lock) or IrqSaveGuard g(&lock)
// (spin_lock_irqsave).
class SCOPED_CAPABILITY SpinGuard {
  public:
    explicit SpinGuard(spinlock_t *l) ACQUIRE(l) : l_(l) { spin_lock(l_); }
    ~SpinGuard() RELEASE() { spin_unlock(l_); }
    // A copy would release the lock and enable preemption a second time.
    SpinGuard(const SpinGuard &) = delete;
    SpinGuard &operator=(const SpinGuard &) = delete;

  private:
    spinlock_t *l_;
};

class SCOPED_CAPABILITY IrqSaveGuard {
  public:
    explicit IrqSaveGuard(spinlock_t *l) ACQUIRE(l) : l_(l) { flags_ = __spin_lock_irqsave(l_); }
    ~IrqSaveGuard() RELEASE() { spin_unlock_irqrestore(l_, flags_); }
    IrqSaveGuard(const IrqSaveGuard &) = delete;
    IrqSaveGuard &operator=(const IrqSaveGuard &) = delete;

  private:
    spinlock_t *l_;
    unsigned long flags_;
};

} // namespace kernel
