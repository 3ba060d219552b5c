// The tracer's side of a ring (agent/ring.h): the records in the order
// they were reserved, each once it is whole.
//
// The ring lives in the traced program's memory, which the program may
// write over at any moment: everything read from it is checked, and
// nothing read from it decides how far the reader reads or how long it
// waits. The reader keeps its own capacity, tail and records' address (the
// header's copies are the writers'); it copies each record out before
// anyone looks at it, and it reads `head` only to bound what it waits for
// (head - tail above the capacity is a ring written over). Each call does
// a bounded amount of work and never blocks.
//
// A slot reserved and never published (its writer killed, or held for
// long, in the middle: a writer takes nanoseconds) is given up after
// `give_up`, or the ring would stay stuck behind it; slots given up one
// after another, with no whole record between them, are a ring written
// over, not writers that died.
//
// One reader per ring, on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/agent/ring.h"

namespace host {

class RingReader {
  public:
    using clock = std::chrono::steady_clock;
    // Slots given up in a row that make the ring a corrupt one.
    static constexpr unsigned GIVE_UPS_IN_A_ROW = 4;

    RingReader(orvik_ring *r, orvik_record *records, uint32_t capacity,
               clock::duration give_up = std::chrono::seconds(2))
        : r_(r), records_(records), capacity_(capacity), give_up_(give_up) {}

    // The oldest record not yet taken, copied out of the ring, if it is
    // whole; null when none is (yet), or the ring is corrupt or closed.
    const orvik_record *peek(clock::time_point now = clock::now()) {
        const orvik_record *rec = take(now);
        if (!rec)
            flush();
        return rec;
    }
    // The record peek() gave is done with: its slot is free for writers
    // (they see it at the next flush: at least every 64 records, and
    // whenever the reader finds nothing more to read).
    void pop() {
        if (!sound())
            return;
        ++tail_;
        if ((tail_ & 63) == 0)
            flush();
    }
    // The writers see every slot taken so far. (Storing the tail at each
    // record would pull the writers' cache line back and forth.)
    void flush() {
        if (told_ != tail_) {
            told_ = tail_;
            __atomic_store_n(&r_->tail, tail_, __ATOMIC_RELEASE);
        }
    }
    // Reservations not yet taken (head - tail), as far as they can be
    // believed. A head that cannot be (more than `capacity` past the tail)
    // makes the ring corrupt once the whole records there are read: the
    // ring is then taken to hold a full ring's worth, none waited for.
    uint32_t reserved() {
        if (!sound())
            return 0;
        if (!bad_head_) {
            uint32_t ahead = __atomic_load_n(&r_->head, __ATOMIC_ACQUIRE) - tail_;
            if (ahead <= capacity_)
                return ahead;
            bad_head_ = true;
            bad_ahead_ = ahead;
        }
        return capacity_;
    }
    // Reservations so far: at most `capacity` past the tail.
    uint32_t head() { return tail_ + reserved(); }
    // Nothing reserved and not yet taken (or nothing more to take).
    bool empty() { return reserved() == 0; }
    // Records taken (or given up) so far.
    uint32_t tail() const { return tail_; }
    unsigned long skipped() const { return skipped_; }
    // No more reading: what the ring holds from now on is not waited for.
    void close() {
        if (why_.empty())
            why_ = "closed";
        closed_ = true;
    }
    bool sound() const { return why_.empty(); }
    // What made the ring corrupt ("" while it is sound or only closed).
    std::string corrupt() const { return closed_ ? std::string() : why_; }
    // A record the tracer found wrong (a site or bits the tracer never
    // made): the ring is corrupt from here on.
    void reject(const char *what) { fail(what, 0); }

  private:
    // peek() without the flush.
    const orvik_record *take(clock::time_point now) {
        for (int pass = 0; pass < 2 && sound(); ++pass) {
            // (head, the writers' busy line, is read only when the slot is
            // not whole: a drain's pass reads it once when it begins.)
            const orvik_record &rec = records_[tail_ & (capacity_ - 1)];
            if (__atomic_load_n(&rec.seq, __ATOMIC_ACQUIRE) == tail_ + 1) {
                copy_ = rec;
                // Written over between the check and the copy: the copy
                // is what is used, and it must still say it is this slot.
                copy_.seq = tail_ + 1;
                given_up_in_a_row_ = 0;
                return &copy_;
            }
            uint32_t ahead = reserved();
            if (bad_head_) {
                // The whole records before it are read; nothing else is
                // waited for.
                fail("reservations beyond the ring's capacity", bad_ahead_);
                return nullptr;
            }
            if (ahead == 0)
                return nullptr;
            if (stuck_ != tail_ + 1) {
                stuck_ = tail_ + 1;
                stuck_since_ = now;
                return nullptr;
            }
            if (now - stuck_since_ < give_up_)
                return nullptr;
            ++skipped_;
            if (++given_up_in_a_row_ >= GIVE_UPS_IN_A_ROW) {
                fail("slots reserved and never written, one after another", ahead);
                return nullptr;
            }
            advance();
            stuck_ = tail_ + 1; // the next slot's wait starts now, once
            stuck_since_ = now;
        }
        return nullptr;
    }
    void advance() {
        ++tail_;
        flush();
    }
    void fail(const char *what, uint32_t ahead) {
        if (!why_.empty())
            return;
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s (tail %u, %u reserved past it)", what, tail_, ahead);
        why_ = buf;
    }

    orvik_ring *r_;
    orvik_record *records_;
    uint32_t capacity_; // a power of two, the tracer's own
    clock::duration give_up_;
    uint32_t tail_ = 0;
    uint32_t told_ = 0;  // the tail the writers were last given
    uint32_t stuck_ = 0; // tail + 1 of the slot seen reserved and unfilled, since when
    clock::time_point stuck_since_;
    unsigned long skipped_ = 0;
    unsigned given_up_in_a_row_ = 0;
    bool bad_head_ = false; // head was seen beyond the capacity
    uint32_t bad_ahead_ = 0;
    orvik_record copy_{};
    std::string why_; // "" while sound
    bool closed_ = false;
};

// A writer stopped between taking a slot and publishing it (agent.c:
// commit, from `reserved` with ZF set up to `published`, addresses in the
// process): the seq of the slot it holds (its number + 1), from its %ecx,
// with %ebx its ring; 0 when it holds none, or when what its registers
// say is no slot of this ring the reader has yet to read (a program may
// jump there with registers of its choosing).
struct StoppedWriter {
    uint32_t ip, flags, bx, cx;
};
inline uint32_t held_slot(const StoppedWriter &w, uint32_t reserved, uint32_t published,
                          uint32_t ring, uint32_t tail, uint32_t capacity) {
    if (w.ip < reserved || w.ip >= published || (w.ip == reserved && !(w.flags & 0x40 /* ZF */)))
        return 0;
    uint32_t n = w.cx - 1;
    if (w.bx != ring || n - tail >= capacity)
        return 0;
    return w.cx;
}

// Whether a record names what the tracer made: a numbered site, hit bits
// the site can give (allowed[site], the tracer's own table of them), and
// nothing else in its top byte.
inline bool record_sound(const orvik_record &rec, const uint8_t *allowed, size_t sites) {
    uint32_t site = rec.what & 0xffffff, hit = (rec.what >> 24) & ~ORVIK_HIT_BY_TID;
    return site < sites && hit != 0 && (hit & ~uint32_t(allowed[site])) == 0;
}

} // namespace host
