// Sleeping mutexes.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "kernel/annotations.h"

namespace kernel {

struct CAPABILITY("mutex") mutex {
    std::mutex m;
    const char *name = nullptr; // lock class name given at mutex_init
};

#define DEFINE_MUTEX(n) ::kernel::mutex n
#define mutex_init(m) ::kernel::__mutex_init((m), #m)
inline void __mutex_init(mutex *m, const char *name) { m->name = name; }

// May sleep: not in atomic context.
void mutex_lock(mutex *m) ACQUIRE(m);
// Returns 0 when taken, -EINTR when a signal is pending before it is taken.
int mutex_lock_interruptible(mutex *m) TRY_ACQUIRE(0, m);
// Returns 1 when taken, 0 otherwise.
int mutex_trylock(mutex *m) TRY_ACQUIRE(1, m);
void mutex_unlock(mutex *m) RELEASE(m);

class SCOPED_CAPABILITY MutexGuard {
  public:
    explicit MutexGuard(mutex *m) ACQUIRE(m) : m_(m) { mutex_lock(m_); }
    ~MutexGuard() RELEASE() { mutex_unlock(m_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

  private:
    mutex *m_;
};

// Reader-writer semaphore (mmap_sem and the like). May sleep.
struct CAPABILITY("rw_semaphore") rw_semaphore {
    std::shared_mutex m;
};
inline void init_rwsem(rw_semaphore *) {}
void down_read(rw_semaphore *s) ACQUIRE_SHARED(s);
void up_read(rw_semaphore *s) RELEASE_SHARED(s);
void down_write(rw_semaphore *s) ACQUIRE(s);
void up_write(rw_semaphore *s) RELEASE(s);

} // namespace kernel
