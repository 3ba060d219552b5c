// Atomic integers and memory barriers.
#pragma once

#include <atomic>

namespace kernel {

struct atomic_t {
    std::atomic<int> counter{0};
    atomic_t() = default;
    constexpr explicit atomic_t(int v) : counter(v) {}
    atomic_t(const atomic_t &) = delete;
    atomic_t &operator=(const atomic_t &) = delete;
};

#define ATOMIC_INIT(i) ::kernel::atomic_t(i)

inline int atomic_read(const atomic_t *v) { return v->counter.load(std::memory_order_relaxed); }
inline void atomic_set(atomic_t *v, int i) { v->counter.store(i, std::memory_order_relaxed); }
inline void atomic_add(int i, atomic_t *v) { v->counter.fetch_add(i); }
inline void atomic_sub(int i, atomic_t *v) { v->counter.fetch_sub(i); }
inline void atomic_inc(atomic_t *v) { v->counter.fetch_add(1); }
inline void atomic_dec(atomic_t *v) { v->counter.fetch_sub(1); }
inline int atomic_add_return(int i, atomic_t *v) { return v->counter.fetch_add(i) + i; }
inline int atomic_sub_return(int i, atomic_t *v) { return v->counter.fetch_sub(i) - i; }
inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
inline bool atomic_dec_and_test(atomic_t *v) { return atomic_dec_return(v) == 0; }
// Returns the old value; the store happened when it equals `old`.
inline int atomic_cmpxchg(atomic_t *v, int old, int desired) {
    v->counter.compare_exchange_strong(old, desired);
    return old;
}
inline int atomic_xchg(atomic_t *v, int i) { return v->counter.exchange(i); }

inline void smp_mb() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void smp_rmb() { std::atomic_thread_fence(std::memory_order_acquire); }
inline void smp_wmb() { std::atomic_thread_fence(std::memory_order_release); }
inline void barrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// A plain-looking field that is read without the writer's lock somewhere
// (a counter a timer peeks at, say). Every access is a relaxed atomic, which
// is what the kernel's aligned word accesses give; it keeps such benign
// races defined and visible to the thread sanitizer as intended.
template <typename T> class relaxed {
  public:
    relaxed() = default;
    relaxed(T v) : v_(v) {}
    relaxed(const relaxed &o) : v_(o.load()) {}
    relaxed &operator=(const relaxed &o) {
        store(o.load());
        return *this;
    }
    relaxed &operator=(T v) {
        store(v);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return v_.load(std::memory_order_relaxed); }
    void store(T v) { v_.store(v, std::memory_order_relaxed); }
    relaxed &operator+=(T d) {
        store(load() + d);
        return *this;
    }
    relaxed &operator-=(T d) {
        store(load() - d);
        return *this;
    }
    relaxed &operator++() {
        store(load() + 1);
        return *this;
    }
    relaxed &operator|=(T bits) {
        v_.fetch_or(bits, std::memory_order_relaxed);
        return *this;
    }

  private:
    std::atomic<T> v_{};
};

// A field whose stores publish what was written before them: stores are
// releases, loads acquires. A reader that sees a new value also sees the
// data the writer filled in before storing it (a completed sub-buffer).
template <typename T> class published {
  public:
    published() = default;
    published(T v) : v_(v) {}
    published &operator=(T v) {
        store(v);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return v_.load(std::memory_order_acquire); }
    void store(T v) { v_.store(v, std::memory_order_release); }
    published &operator+=(T d) {
        store(v_.load(std::memory_order_relaxed) + d);
        return *this;
    }

  private:
    std::atomic<T> v_{};
};

} // namespace kernel
