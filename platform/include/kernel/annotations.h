// Lock contracts the compiler checks: clang's thread-safety analysis
// (-Wthread-safety) reads these; with any other compiler they are nothing.
//
//   CAPABILITY(kind)       a lock type (spinlock_t, rwlock_t, mutex, ...)
//   SCOPED_CAPABILITY      a guard that holds a lock for its lifetime
//   GUARDED_BY(l)          a field read or written only with l held
//   PT_GUARDED_BY(l)       what a pointer field points to, likewise
//   ACQUIRED_BEFORE(l...)  the lock order (-Wthread-safety-beta checks it)
//   REQUIRES(l...)         the caller holds l; REQUIRES_SHARED: at least
//                          for reading
//   ACQUIRE(l...) / RELEASE(l...) and their _SHARED forms: the function
//                          takes or lets go of l
//   TRY_ACQUIRE(v, l...)   takes l when it returns v
//   EXCLUDES(l...)         the caller does not hold l (the function takes it)
//   ASSERT_CAPABILITY(l)   from here on l's exclusion holds (say why)
//   RETURN_CAPABILITY(l)   the function returns l
//   NO_THREAD_SAFETY_ANALYSIS  the body is not checked: a lock the analysis
//                          cannot follow (a table of locks), said at the spot
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define __THREAD_ANNOTATION(x) __attribute__((x))
#else
#define __THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(kind) __THREAD_ANNOTATION(capability(kind))
#define SCOPED_CAPABILITY __THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(l) __THREAD_ANNOTATION(guarded_by(l))
#define PT_GUARDED_BY(l) __THREAD_ANNOTATION(pt_guarded_by(l))
#define ACQUIRED_BEFORE(...) __THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) __THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) __THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) __THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) __THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) __THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) __THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) __THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) __THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) __THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) __THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) __THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(l) __THREAD_ANNOTATION(assert_capability(l))
#define RETURN_CAPABILITY(l) __THREAD_ANNOTATION(lock_returned(l))
#define NO_THREAD_SAFETY_ANALYSIS __THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kernel {

// The kernel layer's own bookkeeping lock (the worlds' tables, the
// registries): a std::mutex the analysis knows. Not one of the kernel's
// locks: it never checks the calling context, so code that runs in atomic
// context may take it. Module code uses mutex, spinlock_t and the like.
class CAPABILITY("mutex") table_lock {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

  private:
    friend class table_unique_lock;
    std::mutex m_;
};

// std::lock_guard for a table_lock.
class SCOPED_CAPABILITY table_guard {
  public:
    explicit table_guard(table_lock &l) ACQUIRE(l) : l_(l) { l_.lock(); }
    ~table_guard() RELEASE() { l_.unlock(); }
    table_guard(const table_guard &) = delete;
    table_guard &operator=(const table_guard &) = delete;

  private:
    table_lock &l_;
};

// std::unique_lock for a table_lock, for waiting on a condition variable
// (native()) and for letting go early.
class SCOPED_CAPABILITY table_unique_lock {
  public:
    explicit table_unique_lock(table_lock &l) ACQUIRE(l) : u_(l.m_) {}
    ~table_unique_lock() RELEASE() {}
    void lock() ACQUIRE() { u_.lock(); }
    void unlock() RELEASE() { u_.unlock(); }
    std::unique_lock<std::mutex> &native() { return u_; }

  private:
    std::unique_lock<std::mutex> u_;
};

} // namespace kernel
