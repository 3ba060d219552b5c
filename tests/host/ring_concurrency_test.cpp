// The ring a traced process shares with its tracer, both halves as they
// are built (the agent's writer protocol, the tracer's reader), run
// natively on real threads: writers never lose a record while the reader
// reads, never hang whatever the reader does, and count every hit they
// drop; a tracer thread that dies is seen by every writer through the
// kernel's mark on its robust futex word.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <linux/futex.h>
#include <memory>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/agent/ring_write.h"
#include "host/ring_reader.h"

namespace {

using namespace std::chrono_literals;

// Time-stamp counter ticks per millisecond, measured here.
uint32_t tsc_khz() {
    static const uint32_t khz = [] {
        auto t0 = std::chrono::steady_clock::now();
        uint64_t c0 = orvik_rdtsc();
        std::this_thread::sleep_for(20ms);
        uint64_t c1 = orvik_rdtsc();
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        return uint32_t(double(c1 - c0) / ms);
    }();
    return khz;
}

// A ring of `capacity` records in memory of its own, its tracer alive.
struct Ring {
    explicit Ring(uint32_t capacity, uint32_t wait_ms = 2000) {
        size_t header = (sizeof(orvik_ring) + 63) & ~size_t(63);
        mem.reset(new (std::align_val_t(64)) uint8_t[header + capacity * sizeof(orvik_record)]());
        r = reinterpret_cast<orvik_ring *>(mem.get());
        r->magic = ORVIK_RING_MAGIC;
        r->capacity = capacity;
        r->records = uint32_t(header);
        r->tsc_khz = tsc_khz();
        r->wait_ms = wait_ms;
        r->alive = uint32_t(::getpid());
        records = reinterpret_cast<orvik_record *>(mem.get() + header);
        this->capacity = capacity;
    }
    struct Free {
        void operator()(uint8_t *p) const { operator delete[](p, std::align_val_t(64)); }
    };
    std::unique_ptr<uint8_t[], Free> mem;
    orvik_ring *r = nullptr;
    orvik_record *records = nullptr;
    uint32_t capacity = 0;
};

// A writer's records: its number as the key, 1, 2, 3... in ax; the count
// of those it was told were not recorded in *dropped.
void write_records(orvik_ring *r, uint32_t writer, uint32_t count, std::atomic<uint32_t> *done,
                   std::atomic<uint32_t> *dropped = nullptr) {
    for (uint32_t i = 1; i <= count; ++i) {
        uint32_t n;
        orvik_record *rec = orvik_ring_reserve(r, &n);
        if (!rec) {
            if (dropped)
                dropped->fetch_add(1);
            continue;
        }
        rec->key = writer;
        rec->ax = i;
        orvik_ring_publish(rec, n);
        done->fetch_add(1);
    }
}

// Reads until `want` records came (or the deadline), checking that each
// writer's records come in its order.
struct Reader {
    explicit Reader(Ring &ring, std::chrono::milliseconds give_up = 2000ms)
        : reader(ring.r, ring.records, ring.capacity, give_up) {}
    size_t run(size_t want, std::chrono::seconds deadline, size_t writers) {
        last.assign(writers, 0);
        auto until = std::chrono::steady_clock::now() + deadline;
        size_t got = 0;
        while (got < want && std::chrono::steady_clock::now() < until) {
            const orvik_record *rec;
            bool any = false;
            while ((rec = reader.peek())) {
                if (rec->key < writers) {
                    disorder += rec->ax <= last[rec->key];
                    last[rec->key] = rec->ax;
                }
                reader.pop();
                ++got;
                any = true;
            }
            if (!any)
                std::this_thread::yield();
        }
        return got;
    }
    host::RingReader reader;
    std::vector<uint32_t> last;
    size_t disorder = 0;
};

TEST(Ring, WritersOnManyThreadsLoseNothingAndKeepTheirOrder) {
    struct Case {
        const char *what;
        uint32_t capacity;
        std::chrono::milliseconds reader_late; // before the reader starts
    } cases[] = {
        {"a ring that rarely fills", 4096, 0ms},
        {"a small ring, full all the time", 16, 0ms},
        {"a reader held back", 64, 300ms},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Ring ring(c.capacity);
        const uint32_t writers = 8, each = 5000;
        std::atomic<uint32_t> done{0}, dropped{0};
        std::vector<std::thread> ts;
        for (uint32_t w = 0; w < writers; ++w)
            ts.emplace_back(write_records, ring.r, w, each, &done, &dropped);
        std::this_thread::sleep_for(c.reader_late);
        if (c.reader_late > 0ms) {
            EXPECT_LE(done.load(), c.capacity); // the writers wait, nothing overwritten
        }
        Reader rd(ring);
        EXPECT_EQ(rd.run(size_t(writers) * each, 60s, writers), size_t(writers) * each);
        for (auto &t : ts)
            t.join();
        EXPECT_EQ(dropped.load(), 0u);
        EXPECT_EQ(ring.r->dropped, 0u);
        EXPECT_EQ(rd.disorder, 0u);
        EXPECT_TRUE(rd.reader.empty());
        EXPECT_EQ(rd.reader.skipped(), 0u);
        EXPECT_TRUE(rd.reader.sound()) << rd.reader.corrupt();
        if (c.capacity <= 64) {
            EXPECT_GT(ring.r->full_waits, 0u);
        }
    }
}

// Nobody reads a full ring: each writer gives up once the tail stood still
// for the ring's wait, counting its hit; after the first gave up at that
// tail the others drop at once. Then a reader comes: what was recorded is
// there, and writing goes on.
TEST(Ring, AFullRingNobodyReadsDropsCountedHitsAndNeverHangs) {
    Ring ring(8, 200);
    std::atomic<uint32_t> done{0}, dropped{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (uint32_t w = 0; w < 4; ++w)
        ts.emplace_back(write_records, ring.r, w, 50, &done, &dropped);
    for (auto &t : ts)
        t.join();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(done.load(), 8u);
    EXPECT_EQ(dropped.load(), 4u * 50 - 8);
    EXPECT_EQ(ring.r->dropped, dropped.load());
    EXPECT_GE(took, 200ms);   // one wait...
    EXPECT_LT(took, 10s);     // ...not one per hit
    Reader rd(ring);
    EXPECT_EQ(rd.run(8, 10s, 4), 8u);
    std::thread more(write_records, ring.r, 0, 100, &done, &dropped);
    EXPECT_EQ(rd.run(100, 30s, 4), 100u);
    more.join();
    EXPECT_EQ(ring.r->dropped, 4u * 50 - 8);
}

// The tracer thread dies with the ring full and writers waiting: the
// kernel marks the word it owned through its robust list, and every
// writer stops at once (no wait runs out), records nothing more and counts
// nothing (a tracer that is gone is no loss of a running session).
TEST(Ring, WritersStopWhenTheTracerThreadDies) {
    struct Entry {
        Entry *next;
    };
    struct Head {
        Entry list;
        long futex_offset;
        Entry *pending;
    };
    Ring ring(8, 60000);
    static Entry entry;
    static Head head;
    std::atomic<bool> owned{false};
    std::atomic<bool> die{false};
    std::thread tracer([&] {
        head.list.next = &entry;
        entry.next = &head.list;
        head.futex_offset = reinterpret_cast<const volatile char *>(&ring.r->alive) -
                            reinterpret_cast<const volatile char *>(&entry);
        head.pending = nullptr;
        ASSERT_EQ(::syscall(SYS_set_robust_list, &head, sizeof head), 0);
        __atomic_store_n(&ring.r->alive, uint32_t(::syscall(SYS_gettid)), __ATOMIC_SEQ_CST);
        owned = true;
        while (!die)
            std::this_thread::sleep_for(1ms);
        // A thread's end marks its robust futexes, as a SIGKILL's does.
    });
    while (!owned)
        std::this_thread::yield();
    std::atomic<uint32_t> done{0}, dropped{0};
    std::vector<std::thread> ts;
    for (uint32_t w = 0; w < 4; ++w)
        ts.emplace_back(write_records, ring.r, w, 100, &done, &dropped);
    while (done.load() < 8)
        std::this_thread::yield();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(orvik_ring_dead(ring.r));
    auto t0 = std::chrono::steady_clock::now();
    die = true;
    tracer.join();
    for (auto &t : ts)
        t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s); // not the 60 s wait
    EXPECT_TRUE(orvik_ring_dead(ring.r));
    EXPECT_TRUE(ring.r->alive & ORVIK_OWNER_DIED) << std::hex << ring.r->alive;
    EXPECT_EQ(done.load(), 8u);
    EXPECT_EQ(ring.r->dropped, 0u);
    uint32_t n;
    EXPECT_EQ(orvik_ring_reserve(ring.r, &n), nullptr);
}

// A writer killed between its reservation and its record: the reader
// gives the slot up after a while, and what was written after it arrives.
TEST(Ring, ASlotNeverFilledIsGivenUp) {
    Ring ring(64);
    uint32_t n;
    ASSERT_NE(orvik_ring_reserve(ring.r, &n), nullptr); // never published
    std::atomic<uint32_t> done{0};
    std::thread w(write_records, ring.r, 0, 100, &done, nullptr);
    Reader rd(ring, 100ms);
    rd.last.assign(1, 0);
    EXPECT_EQ(rd.run(100, 30s, 1), 100u);
    w.join();
    EXPECT_EQ(rd.reader.skipped(), 1u);
    EXPECT_EQ(rd.disorder, 0u);
    EXPECT_TRUE(rd.reader.sound()) << rd.reader.corrupt();
}

} // namespace
