// The tracer's reader of a ring the traced program may have written over
// (host/ring_reader.h): whatever the header and the records say, reading
// ends within a bounded number of calls and a bounded time, reads nothing
// outside the ring (the ASan build checks), and says what was wrong, once
// the whole records written before are read; a ring written over in ways
// that leave it readable is read as the tracer's own copy of its size
// says.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/ring_reader.h"

namespace {

using namespace std::chrono_literals;
using host::RingReader;

constexpr uint32_t CAPACITY = 16;

// A ring whose records sit in memory of exactly their size (ASan sees any
// read past them), with `n` whole records written in it.
struct Ring {
    explicit Ring(uint32_t n) : records(new orvik_record[CAPACITY]()) {
        std::memset(&header, 0, sizeof header);
        header.capacity = CAPACITY;
        for (uint32_t i = 0; i < n; ++i) {
            orvik_record &rec = records[i % CAPACITY];
            rec.what = ORVIK_HIT_ENTRY << 24;
            rec.ax = i;
            rec.seq = i + 1;
        }
        header.head = n;
    }
    orvik_ring header;
    std::unique_ptr<orvik_record[]> records;
};

// What a reader gets out of a ring: the records, in order, until it finds
// nothing more, with a clock that moves `step` a call; the calls it made.
// As the tracer's drain does, it reads the head before each pass.
struct Read {
    std::vector<uint32_t> ax;
    size_t calls = 0;
    std::string corrupt;
};

Read read_all(Ring &ring, std::chrono::milliseconds step, size_t max_calls = 10000) {
    RingReader reader(&ring.header, ring.records.get(), CAPACITY, 100ms);
    Read out;
    auto now = RingReader::clock::time_point{} + 1h;
    for (; out.calls < max_calls; ++out.calls, now += step) {
        if (out.calls % 8 == 0)
            reader.head();
        const orvik_record *rec = reader.peek(now);
        if (rec) {
            out.ax.push_back(rec->ax);
            reader.pop();
            continue;
        }
        if (!reader.sound() || reader.empty())
            break;
    }
    out.corrupt = reader.corrupt();
    return out;
}

TEST(RingReader, ACorruptRingEndsReadingAtOnceWithWhatWasWrong) {
    struct Case {
        const char *what;
        std::function<void(Ring &)> corrupt;
        size_t records_read; // before the reader stops
        const char *said;    // in corrupt()
    } cases[] = {
        {"head far ahead of the tail",
         [](Ring &r) { r.header.head = CAPACITY * 1000; }, 4, "beyond the ring's capacity"},
        {"head just past a full ring",
         [](Ring &r) { r.header.head = CAPACITY + 1; }, 4, "beyond the ring's capacity"},
        {"head behind the tail", [](Ring &r) { r.header.head = 0xffffffffu; }, 4,
         "beyond the ring's capacity"},
        {"every slot reserved, none ever written",
         [](Ring &r) {
             for (uint32_t i = 0; i < CAPACITY; ++i)
                 r.records[i].seq = 0;
             r.header.head = CAPACITY;
         },
         0, "never written"},
        {"records of another round of the ring",
         [](Ring &r) {
             for (uint32_t i = 0; i < CAPACITY; ++i)
                 r.records[i].seq = i + 1 + CAPACITY;
             r.header.head = CAPACITY;
         },
         0, "never written"},
        {"a head moved ahead of records that stop coming",
         [](Ring &r) { r.header.head = 9; }, 4, "never written"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Ring ring(4);
        c.corrupt(ring);
        // The clock moves 30 ms a call: giving slots up takes a few calls.
        Read got = read_all(ring, 30ms);
        EXPECT_EQ(got.ax.size(), c.records_read);
        EXPECT_LT(got.calls, 100u);
        EXPECT_NE(got.corrupt.find(c.said), std::string::npos) << got.corrupt;
    }
}

// The header's own words for the ring's shape are the writers': written
// over, they change nothing the reader does.
TEST(RingReader, TheHeadersShapeIsNotBelieved) {
    struct Case {
        const char *what;
        std::function<void(Ring &)> corrupt;
    } cases[] = {
        {"capacity made huge", [](Ring &r) { r.header.capacity = 0x80000000u; }},
        {"capacity made 0", [](Ring &r) { r.header.capacity = 0; }},
        {"records offset moved", [](Ring &r) { r.header.records = 0xfffffff0u; }},
        {"tail moved", [](Ring &r) { r.header.tail = 12345; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Ring ring(5);
        c.corrupt(ring);
        Read got = read_all(ring, 1ms);
        EXPECT_EQ(got.ax, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
        EXPECT_EQ(got.corrupt, "");
    }
}

// One writer that died in the middle of its record costs that record
// only, and only after the wait; a slot given up and then whole records:
// the ring is sound.
TEST(RingReader, AWriterThatDiedCostsItsSlotAfterTheWait) {
    Ring ring(6);
    ring.records[2].seq = 0; // reserved, never published
    Read got = read_all(ring, 30ms);
    EXPECT_EQ(got.ax, (std::vector<uint32_t>{0, 1, 3, 4, 5}));
    EXPECT_EQ(got.corrupt, "");
    Ring fast(6);
    fast.records[2].seq = 0;
    Read waiting = read_all(fast, 1ms, 50); // 50 ms: not yet given up
    EXPECT_EQ(waiting.ax, (std::vector<uint32_t>{0, 1}));
}

// A record is run only when it names a site the tracer made, with hit
// bits that site can give.
TEST(RingReader, RecordsOfNoSiteTheTracerMadeAreRefused) {
    const uint8_t allowed[] = {ORVIK_HIT_ENTRY | ORVIK_HIT_RETURN, ORVIK_HIT_EXIT};
    struct Case {
        const char *what;
        uint32_t what_word;
        bool sound;
    } cases[] = {
        {"an entry", ORVIK_HIT_ENTRY << 24 | 0, true},
        {"an entry and a return", (ORVIK_HIT_ENTRY | ORVIK_HIT_RETURN) << 24 | 0, true},
        {"an exit by thread id", (ORVIK_HIT_EXIT | ORVIK_HIT_BY_TID) << 24 | 1, true},
        {"an exit at an entry site", ORVIK_HIT_EXIT << 24 | 0, false},
        {"an entry at an exit site", ORVIK_HIT_ENTRY << 24 | 1, false},
        {"no hit at all", 0u << 24 | 0, false},
        {"only the thread id bit", ORVIK_HIT_BY_TID << 24 | 0, false},
        {"a bit nobody gives", (ORVIK_HIT_ENTRY | 0x40) << 24 | 0, false},
        {"a site never made", ORVIK_HIT_ENTRY << 24 | 2, false},
        {"a site number far out", ORVIK_HIT_ENTRY << 24 | 0xffffff, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        orvik_record rec{};
        rec.what = c.what_word;
        EXPECT_EQ(host::record_sound(rec, allowed, 2), c.sound);
    }
}

// A thread stopped inside the agent's commit holds a slot only between the
// exchange that took it (ZF set) and its publication, in this ring, at a
// slot the reader has not read yet; whatever else its registers say, the
// tracer writes nothing for it.
TEST(RingReader, AWriterStoppedInItsRecordHoldsTheSlotItsRegistersName) {
    constexpr uint32_t RESERVED = 0x1040, PUBLISHED = 0x10a8, RING = 0x20000, TAIL = 100;
    constexpr uint32_t ZF = 0x40;
    struct Case {
        const char *what;
        host::StoppedWriter w;
        uint32_t seq; // 0: none held
    } cases[] = {
        {"at the exchange's branch, the exchange done", {RESERVED, ZF, RING, TAIL + 1}, TAIL + 1},
        {"at the exchange's branch, the exchange failed", {RESERVED, 0, RING, TAIL + 1}, 0},
        {"copying the draft", {RESERVED + 20, 0, RING, TAIL + 3}, TAIL + 3},
        {"at the publishing store", {PUBLISHED - 2, 0, RING, TAIL + 5}, TAIL + 5},
        {"published", {PUBLISHED, 0, RING, TAIL + 5}, 0},
        {"before the exchange", {RESERVED - 5, ZF, RING, TAIL + 1}, 0},
        {"another ring in %ebx", {RESERVED + 20, 0, RING + 64, TAIL + 1}, 0},
        {"a slot already read", {RESERVED + 20, 0, RING, TAIL}, 0},
        {"a slot a ring ahead", {RESERVED + 20, 0, RING, TAIL + CAPACITY + 1}, 0},
        {"the last slot there can be", {RESERVED + 20, 0, RING, TAIL + CAPACITY}, TAIL + CAPACITY},
        {"no seq at all", {RESERVED + 20, 0, RING, 0}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(host::held_slot(c.w, RESERVED, PUBLISHED, RING, TAIL, CAPACITY), c.seq);
    }
}

} // namespace
