// The file a traced process shares with its tracer for inline probes, as
// the tracer holds it: its layout's sizes, the tracer's mapping of it, and
// the thread keys its records name. Made and drained in agent_file.cpp;
// its stubs written in inline.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "host/agent/ring.h"
#include "host/ring_reader.h"

namespace host {

struct Thread;

#ifdef ORVIK_HOST_AGENT
extern const uint8_t agent_image[];
extern const size_t agent_image_size;
// Offsets in the image of agent.c's labels: the question (a thread in
// [agent_ask_at, agent_trap_at] has not reached the int3 yet), its int3,
// the way out that skips it; the stretch from agent_reserved_at (with ZF
// set) to agent_published_at in which a thread holds a slot it has not
// published.
extern const uint32_t agent_ask_at, agent_trap_at, agent_skipped_at, agent_reserved_at,
    agent_published_at;
#endif

inline constexpr uint32_t RING_CAPACITY = 16384;        // records
inline constexpr uint32_t HEADER_SIZE = (sizeof(orvik_ring) + 4095) & ~4095u;
// Site numbers a process's file has at least, and per site planned when
// it is made: an entry, its exits, return sites.
inline constexpr uint32_t SITES_MIN = 4096, SITES_PER_PROBE = 4;
// Room in the code part per site number (most stubs take 48 or 64 bytes;
// one that does not fit leaves its site a breakpoint).
inline constexpr uint32_t STUB_ROOM = 64;
// How long a writer waits for room while the tail stands still.
inline constexpr uint32_t WAIT_MS = 2000;

// The parts of one process's file (agent/ring.h), in bytes: the code,
// then from the header on (offsets from it) the kinds, the patches, the
// records, and the header's part's size.
struct Layout {
    uint32_t sites = 0, code = 0;
    uint32_t kinds = 0, patches = 0, records = 0, data = 0;
    uint32_t file() const { return code + data; }
};

// The layout for `probes` probes planned, with an agent image of `image`
// bytes.
inline Layout layout_for(size_t probes, size_t image) {
    auto page = [](uint64_t n) { return uint32_t((n + 4095) & ~uint64_t(4095)); };
    uint64_t want = std::max<uint64_t>(SITES_MIN, uint64_t(probes) * SITES_PER_PROBE);
    Layout l;
    l.sites = uint32_t(std::min<uint64_t>((want + 1023) & ~uint64_t(1023), ORVIK_SITES_MAX));
    l.code = page(image + uint64_t(l.sites) * STUB_ROOM);
    l.kinds = HEADER_SIZE;
    l.patches = l.kinds + page(l.sites);
    l.records = l.patches + page(uint64_t(l.sites) * sizeof(orvik_patch));
    l.data = l.records + RING_CAPACITY * uint32_t(sizeof(orvik_record));
    return l;
}

static_assert(sizeof(orvik_record) == 64);
static_assert((RING_CAPACITY & (RING_CAPACITY - 1)) == 0);

// i386 system call numbers (all but munmap are the agent's: unused in a
// build without it).
[[maybe_unused]] inline constexpr long NR_close = 6, NR_munmap = 91, NR_mprotect = 125, NR_mmap2 = 192,
               NR_memfd_create = 356;

// The tracer thread's robust futex list (agent_file.cpp), on which every
// ring's alive word is: the kernel marks them all when that thread dies.
struct TracerMark;

struct Agent {
    int fd = -1;              // the tracer's descriptor of the process's file
    Layout layout;
    uint8_t *area = nullptr;  // the tracer's mapping: a private page, then the file from the header on
    uint8_t *local = nullptr; // the tracer's mapping of the code part
    uint32_t remote = 0;      // where the process has the file
    uint32_t stub_next = 0;   // first free byte of the code part
    orvik_ring *ring = nullptr;
    volatile uint8_t *kinds = nullptr; // by site number (layout.sites)
    orvik_patch *patches = nullptr;    // by site number (layout.sites)
    orvik_record *records = nullptr;
    std::unique_ptr<RingReader> reader_;
    TracerMark *mark = nullptr; // the list the alive word is on (null: not on one)
    // Thread pointer -> the thread it names. A key two live threads share
    // (one TLS block, or a clone's with the mm shared) names neither: it
    // is `ambiguous`, and their hits ask, each then recorded by its id.
    std::unordered_map<uint32_t, Thread *> keys;
    std::set<uint32_t> ambiguous;
    std::vector<uint8_t> allowed; // by site number: the hit bits its records may give
    uint32_t dropped_seen = 0;    // the ring's `dropped` when last counted
    unsigned long skipped_seen = 0;

    Agent() = default;
    ~Agent(); // agent_file.cpp: off the robust list before it is unmapped
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;
    bool in_code(uint32_t ip) const { return ip >= remote && ip - remote < layout.code; }
    uint32_t ring_at() const { return remote + layout.code; } // the header, in the process
};

} // namespace host
