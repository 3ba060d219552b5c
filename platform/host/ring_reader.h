// The tracer's side of a ring (agent/ring.h): the records in the order
// they were reserved, each once it is whole.
//
// One reader per ring, on one thread. A slot reserved and never filled
// (its writer killed in the middle: a writer takes nanoseconds) is given
// up after `give_up`, or the ring would stay stuck behind it.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/agent/ring.h"

namespace host {

class RingReader {
  public:
    using clock = std::chrono::steady_clock;

    RingReader(orvik_ring *r, orvik_record *records,
               clock::duration give_up = std::chrono::seconds(2))
        : r_(r), records_(records), give_up_(give_up) {}

    // The oldest record not yet taken, if it is whole.
    const orvik_record *peek() {
        const orvik_record &rec = records_[tail_ & (r_->capacity - 1)];
        if (__atomic_load_n(&rec.seq, __ATOMIC_ACQUIRE) == tail_ + 1)
            return &rec;
        if (__atomic_load_n(&r_->head, __ATOMIC_ACQUIRE) == tail_)
            return nullptr; // nothing reserved
        auto now = clock::now();
        if (stuck_ != tail_ + 1) {
            stuck_ = tail_ + 1;
            stuck_since_ = now;
        } else if (now - stuck_since_ >= give_up_) {
            ++skipped_;
            pop();
            return peek();
        }
        return nullptr;
    }
    // The record peek() gave is done with: its slot is free for writers.
    void pop() {
        ++tail_;
        __atomic_store_n(&r_->tail, tail_, __ATOMIC_RELEASE);
    }
    // Writers that found the ring full and sleep are woken.
    void wake_writers() {
        if (__atomic_load_n(&r_->waiters, __ATOMIC_SEQ_CST))
            ::syscall(SYS_futex, &r_->tail, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
    // Whole records wait (peek would give one).
    bool whole_waiting() const {
        const orvik_record &rec = records_[tail_ & (r_->capacity - 1)];
        return __atomic_load_n(&rec.seq, __ATOMIC_ACQUIRE) == tail_ + 1;
    }
    // Nothing reserved and not yet taken.
    bool empty() const { return __atomic_load_n(&r_->head, __ATOMIC_ACQUIRE) == tail_; }
    // Records taken (or given up) so far.
    uint32_t tail() const { return tail_; }
    unsigned long skipped() const { return skipped_; }

  private:
    orvik_ring *r_;
    orvik_record *records_;
    clock::duration give_up_;
    uint32_t tail_ = 0;
    uint32_t stuck_ = 0; // tail + 1 of the slot seen reserved and unfilled, since when
    clock::time_point stuck_since_;
    unsigned long skipped_ = 0;
};

} // namespace host
