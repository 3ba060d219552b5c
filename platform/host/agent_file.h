// The file a traced process shares with its tracer for inline probes, as
// the tracer holds it: its layout's sizes, the tracer's mapping of it, and
// the thread keys its records name. Made and drained in agent_file.cpp;
// its stubs written in inline.cpp.
#pragma once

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

inline constexpr uint32_t CODE_SIZE = 64 * 1024;       // the agent and the stubs
inline constexpr uint32_t RING_CAPACITY = 16384;        // records
inline constexpr uint32_t HEADER_SIZE = (sizeof(orvik_ring) + 4095) & ~4095u;
inline constexpr uint32_t FILE_SIZE = CODE_SIZE + HEADER_SIZE + RING_CAPACITY * sizeof(orvik_record);
// How long a writer waits for room while the tail stands still.
inline constexpr uint32_t WAIT_MS = 2000;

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
    uint8_t *area = nullptr;  // the tracer's mapping: a private page, then the file
    uint8_t *local = nullptr; // the file, in it
    uint32_t remote = 0;      // where the process has it
    uint32_t stub_next = 0;   // first free byte of the code part
    orvik_ring *ring = nullptr;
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
    bool in_code(uint32_t ip) const { return ip >= remote && ip < remote + CODE_SIZE; }
};

} // namespace host
