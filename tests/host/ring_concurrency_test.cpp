// The ring a traced process shares with its tracer, both halves as they
// are built (the agent's writer, the tracer's reader), run natively on
// real threads: writers never lose a record and never hang, whatever the
// reader does.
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

namespace {
std::atomic<bool> tracer_there{true};
} // namespace

static void orvik_sleep_on(volatile uint32_t *word, uint32_t seen) {
    timespec ts{0, 20000000};
    ::syscall(SYS_futex, word, FUTEX_WAIT, seen, &ts, nullptr, 0);
}
static int orvik_tracer_there(void) {
    return tracer_there.load();
}
static void orvik_relax(void) {
    __builtin_ia32_pause();
}

#include "host/agent/ring_write.h"
#include "host/ring_reader.h"

namespace {

using namespace std::chrono_literals;

// A ring of `capacity` records in memory of its own.
struct Ring {
    explicit Ring(uint32_t capacity) {
        size_t header = (sizeof(orvik_ring) + 63) & ~size_t(63);
        mem.reset(new (std::align_val_t(64)) uint8_t[header + capacity * sizeof(orvik_record)]());
        r = reinterpret_cast<orvik_ring *>(mem.get());
        r->magic = ORVIK_RING_MAGIC;
        r->capacity = capacity;
        r->records = uint32_t(header);
        records = reinterpret_cast<orvik_record *>(mem.get() + header);
    }
    struct Free {
        void operator()(uint8_t *p) const { operator delete[](p, std::align_val_t(64)); }
    };
    std::unique_ptr<uint8_t[], Free> mem;
    orvik_ring *r = nullptr;
    orvik_record *records = nullptr;
};

// A writer's records: its number as the key, 1, 2, 3... in ax.
void write_records(orvik_ring *r, uint32_t writer, uint32_t count, std::atomic<uint32_t> *done) {
    for (uint32_t i = 1; i <= count; ++i) {
        uint32_t n;
        orvik_record *rec = orvik_ring_reserve(r, &n);
        if (!rec)
            return; // the tracer is gone
        rec->key = writer;
        rec->ax = i;
        orvik_ring_publish(rec, n);
        done->fetch_add(1);
    }
}

// Reads until `want` records came (or the deadline), checking each
// writer's order; beats the heartbeat as the tracer's jiffies do.
struct Reader {
    explicit Reader(Ring &ring, std::chrono::milliseconds give_up = 2000ms)
        : reader(ring.r, ring.records, give_up), r(ring.r) {}
    size_t run(size_t want, std::chrono::seconds deadline, size_t writers) {
        last.assign(writers, 0);
        auto until = std::chrono::steady_clock::now() + deadline;
        size_t got = 0;
        while (got < want && std::chrono::steady_clock::now() < until) {
            __atomic_fetch_add(&r->heartbeat, 1u, __ATOMIC_RELAXED);
            const orvik_record *rec;
            bool any = false;
            while ((rec = reader.peek())) {
                if (rec->key < writers) {
                    disorder += rec->ax != last[rec->key] + 1;
                    last[rec->key] = rec->ax;
                }
                reader.pop();
                ++got;
                any = true;
            }
            if (any)
                reader.wake_writers();
            else
                std::this_thread::yield();
        }
        return got;
    }
    host::RingReader reader;
    orvik_ring *r;
    std::vector<uint32_t> last;
    size_t disorder = 0;
};

TEST(Ring, WritersOnManyThreadsLoseNothingAndKeepTheirOrder) {
    tracer_there = true;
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
        std::atomic<uint32_t> done{0};
        std::vector<std::thread> ts;
        for (uint32_t w = 0; w < writers; ++w)
            ts.emplace_back(write_records, ring.r, w, each, &done);
        std::this_thread::sleep_for(c.reader_late);
        if (c.reader_late > 0ms) {
            EXPECT_LE(done.load(), c.capacity); // the writers wait, nothing overwritten
        }
        Reader rd(ring);
        EXPECT_EQ(rd.run(size_t(writers) * each, 60s, writers), size_t(writers) * each);
        for (auto &t : ts)
            t.join();
        EXPECT_EQ(rd.disorder, 0u);
        EXPECT_TRUE(rd.reader.empty());
        EXPECT_EQ(rd.reader.skipped(), 0u);
        if (c.capacity <= 64) {
            EXPECT_GT(ring.r->full_waits, 0u);
        }
    }
}

// The tracer dies with the ring full: writers notice within seconds,
// stop recording and go on (no hang), and record nothing any more.
TEST(Ring, WritersGoOnWhenTheTracerIsGone) {
    Ring ring(8);
    tracer_there = false; // as a process sees once its tracer died
    std::atomic<uint32_t> done{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (uint32_t w = 0; w < 4; ++w)
        ts.emplace_back(write_records, ring.r, w, 1000, &done);
    for (auto &t : ts)
        t.join();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 10s);
    EXPECT_LE(done.load(), 8u);
    EXPECT_TRUE(orvik_ring_dead(ring.r));
    uint32_t n;
    EXPECT_EQ(orvik_ring_reserve(ring.r, &n), nullptr);
    tracer_there = true;
}

// A writer killed between its reservation and its record: the reader
// gives the slot up after a while, and what was written after it arrives.
TEST(Ring, ASlotNeverFilledIsGivenUp) {
    tracer_there = true;
    Ring ring(64);
    uint32_t n;
    ASSERT_NE(orvik_ring_reserve(ring.r, &n), nullptr); // never published
    std::atomic<uint32_t> done{0};
    std::thread w(write_records, ring.r, 0, 100, &done);
    Reader rd(ring, 100ms);
    rd.last.assign(1, 0);
    EXPECT_EQ(rd.run(100, 30s, 1), 100u);
    w.join();
    EXPECT_EQ(rd.reader.skipped(), 1u);
    EXPECT_EQ(rd.disorder, 0u);
}

} // namespace
