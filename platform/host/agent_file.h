// The file a traced process shares with its tracer for inline probes, as
// the tracer holds it: its layout's sizes, the tracer's mapping of it, and
// the thread keys its records name. Made and drained in agent_file.cpp;
// its stubs written in inline.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_map>

#include "host/agent/ring.h"
#include "host/ring_reader.h"

namespace host {

struct Thread;

#ifdef ORVIK_HOST_AGENT
extern const uint8_t agent_image[];
extern const size_t agent_image_size;
#endif

inline constexpr uint32_t CODE_SIZE = 64 * 1024;       // the agent and the stubs
inline constexpr uint32_t RING_CAPACITY = 16384;        // records
inline constexpr uint32_t HEADER_SIZE = (sizeof(orvik_ring) + 4095) & ~4095u;
inline constexpr uint32_t FILE_SIZE = CODE_SIZE + HEADER_SIZE + RING_CAPACITY * sizeof(orvik_record);
inline constexpr uint32_t TRAP_OFFSET = 5; // the agent's int3 (agent.c: agent_image, agent_trap)

static_assert(sizeof(orvik_record) == 64);
static_assert((RING_CAPACITY & (RING_CAPACITY - 1)) == 0);

// i386 system call numbers (all but munmap are the agent's: unused in a
// build without it).
[[maybe_unused]] inline constexpr long NR_close = 6, NR_munmap = 91, NR_mprotect = 125, NR_mmap2 = 192,
               NR_memfd_create = 356;


struct Agent {
    int fd = -1;              // the tracer's descriptor of the process's file
    uint8_t *local = nullptr; // the tracer's mapping of it
    uint32_t remote = 0;      // where the process has it
    uint32_t stub_next = 0;   // first free byte of the code part
    orvik_ring *ring = nullptr;
    orvik_record *records = nullptr;
    std::unique_ptr<RingReader> reader_;
    std::unordered_map<uint32_t, Thread *> keys; // thread pointer -> thread

    ~Agent() {
        if (local)
            ::munmap(local, FILE_SIZE);
        if (fd >= 0)
            ::close(fd);
    }
    bool in_code(uint32_t ip) const { return ip >= remote && ip < remote + CODE_SIZE; }
};

} // namespace host
