// Sleeping mutexes.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace kernel {

struct mutex {
    std::mutex m;
    const char *name = nullptr; // lock class name given at mutex_init
};

#define DEFINE_MUTEX(n) ::kernel::mutex n
#define mutex_init(m) ::kernel::__mutex_init((m), #m)
inline void __mutex_init(mutex *m, const char *name) { m->name = name; }

// May sleep: not in atomic context.
void mutex_lock(mutex *m);
// Returns 0 when taken, -EINTR when a signal is pending before it is taken.
int mutex_lock_interruptible(mutex *m);
// Returns 1 when taken, 0 otherwise.
int mutex_trylock(mutex *m);
void mutex_unlock(mutex *m);

class MutexGuard {
  public:
    explicit MutexGuard(mutex *m) : m_(m) { mutex_lock(m_); }
    ~MutexGuard() { mutex_unlock(m_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

  private:
    mutex *m_;
};

// Reader-writer semaphore (mmap_sem and the like). May sleep.
struct rw_semaphore {
    std::shared_mutex m;
};
inline void init_rwsem(rw_semaphore *) {}
void down_read(rw_semaphore *s);
void up_read(rw_semaphore *s);
void down_write(rw_semaphore *s);
void up_write(rw_semaphore *s);

} // namespace kernel
