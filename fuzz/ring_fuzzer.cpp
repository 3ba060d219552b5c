// Fuzzes the tracer's reader of a ring (host/ring_reader.h) over ring
// contents a traced program chose: its header words, its records, and
// what it writes into them while the reader reads. The records sit in
// memory of exactly their size and the header in its own allocation, so
// any read outside them is ASan's; the reader must hand out only copies
// that say they are the slot it was at, must never let head() run more
// than its own capacity past its tail, and once the program stops writing
// it must reach its end (nothing reserved, or a corrupt ring) within a
// bounded number of calls while its clock moves.
//
// Input: 4 bytes of header words to set (each: a byte selecting the word,
// four bytes of value), CAPACITY * 64 bytes at most of records (their
// length first, a byte, in records), then operations, one byte each with
// its operands:
//   0 peek (and pop what it gave)   1 a header word written (byte, u32)
//   2 a record word written (u16, u32)   3 the clock moves (byte, ms)
//   4 a writer's whole record (what: u32)   5 a drain's pass (head, then
//   peeks to it)   6 a record checked against the site table
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_input.h"
#include "host/ring_reader.h"

namespace {

constexpr uint32_t CAPACITY = 64;
constexpr size_t HEADER_WORDS = sizeof(orvik_ring) / 4;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "ring fuzzer: %s\n", what);
    abort();
}

struct Ring {
    std::unique_ptr<uint32_t[]> header{new uint32_t[HEADER_WORDS]()};
    std::unique_ptr<orvik_record[]> records{new orvik_record[CAPACITY]()};
    orvik_ring *r() { return reinterpret_cast<orvik_ring *>(header.get()); }
    uint32_t *record_words() { return reinterpret_cast<uint32_t *>(records.get()); }
};

// The word a selector byte names: the ones the reader and writers use
// first, then any.
uint32_t *header_word(Ring &ring, uint8_t sel) {
    orvik_ring *r = ring.r();
    switch (sel % 8) {
    case 0:
        return const_cast<uint32_t *>(&r->head);
    case 1:
        return const_cast<uint32_t *>(&r->tail);
    case 2:
        return &r->capacity;
    case 3:
        return &r->records;
    default:
        return &ring.header[(sel / 8u) % HEADER_WORDS];
    }
}

struct Reader {
    explicit Reader(Ring &ring) : ring(ring), reader(ring.r(), ring.records.get(), CAPACITY, GIVE_UP) {}
    static constexpr std::chrono::milliseconds GIVE_UP{100};

    // One peek at the present time, and a pop of what it gave.
    bool step() {
        ++calls;
        uint32_t before = reader.tail();
        const orvik_record *rec = reader.peek(now);
        // A peek gives up one slot at most before it gives a record.
        uint32_t tail = reader.tail();
        if (tail - before > 1)
            fail("a peek that passed more than one slot");
        if (uint32_t(reader.head() - reader.tail()) > CAPACITY)
            fail("head() beyond the capacity");
        if (!rec)
            return false;
        if (rec->seq != tail + 1)
            fail("a record that is not the slot's");
        // The reader's own copy: a record in the ring could change under
        // the tracer while it is used.
        const orvik_record *in_ring = ring.records.get();
        if (rec >= in_ring && rec < in_ring + CAPACITY)
            fail("a record handed out in place");
        // (A ring found corrupt since the peek is read no further.)
        reader.pop();
        if (reader.tail() != (reader.sound() ? tail + 1 : tail))
            fail("pop did not move on by one");
        return true;
    }

    Ring &ring;
    host::RingReader reader;
    host::RingReader::clock::time_point now = host::RingReader::clock::time_point{} + std::chrono::hours(1);
    unsigned long calls = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    orvik_fuzz::Input in(data, size);
    Ring ring;
    orvik_ring *r = ring.r();
    r->capacity = CAPACITY;
    for (int i = 0; i < 4; ++i) {
        uint8_t sel = uint8_t(in.take(1));
        *header_word(ring, sel) = uint32_t(in.take(4));
    }
    size_t record_bytes = std::min<size_t>(in.take(1) * 64u, CAPACITY * sizeof(orvik_record));
    std::string bytes = in.bytes(record_bytes);
    std::memcpy(ring.records.get(), bytes.data(), bytes.size());

    Reader rd(ring);
    uint8_t allowed[4] = {ORVIK_HIT_ENTRY | ORVIK_HIT_RETURN, ORVIK_HIT_EXIT, ORVIK_HIT_RETURN, 0};
    for (int ops = 0; !in.done() && ops < 4096; ++ops) {
        switch (in.take(1) % 7) {
        case 0:
            rd.step();
            break;
        case 1: {
            uint8_t sel = uint8_t(in.take(1));
            *header_word(ring, sel) = uint32_t(in.take(4));
            break;
        }
        case 2: {
            uint32_t at = uint32_t(in.take(2)) % (CAPACITY * 16);
            ring.record_words()[at] = uint32_t(in.take(4));
            break;
        }
        case 3:
            rd.now += std::chrono::milliseconds(in.take(1));
            break;
        case 4: {
            // A writer as the agent is one: a slot only while there is room.
            uint32_t head = r->head, tail = r->tail;
            uint32_t what = uint32_t(in.take(4));
            if (head - tail < CAPACITY) {
                orvik_record &rec = ring.records[head & (CAPACITY - 1)];
                r->head = head + 1;
                rec.what = what;
                rec.seq = head + 1;
            }
            break;
        }
        case 5: {
            // A drain's pass: what was reserved when it began, no further.
            uint32_t until = rd.reader.head();
            for (unsigned n = 0; int32_t(rd.reader.tail() - until) < 0; ++n) {
                if (n > CAPACITY)
                    fail("a pass that reads past the head it began with");
                if (!rd.step())
                    break;
            }
            break;
        }
        case 6: {
            orvik_record rec{};
            rec.what = uint32_t(in.take(4));
            bool sound = host::record_sound(rec, allowed, uint8_t(in.take(1)) % 5);
            uint32_t site = rec.what & 0xffffff, hit = (rec.what >> 24) & ~ORVIK_HIT_BY_TID;
            if (sound && (hit == 0 || site >= 4 || (hit & ~uint32_t(allowed[site]))))
                fail("a record of no site taken for sound");
            break;
        }
        }
    }
    // The program writes no more: the reader ends, within a bound, with
    // every whole record read or the ring found corrupt.
    unsigned long before = rd.calls;
    while (rd.reader.sound() && !rd.reader.empty()) {
        rd.step();
        rd.now += Reader::GIVE_UP;
        if (rd.calls - before > 4 * CAPACITY + 16)
            fail("no end once the program stopped writing");
    }
    if (!rd.reader.sound() && rd.reader.corrupt().empty())
        fail("unsound without saying why");
    return 0;
}
