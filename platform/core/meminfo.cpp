// System memory figures.
#include <atomic>

#include "kernel/mm.h"

namespace kernel {

namespace {
// Default: 4 GiB, 3 GiB free, 256 MiB of buffers.
std::atomic<unsigned long> total_pages{1ul << 20};
std::atomic<unsigned long> free_pages{3ul << 18};
std::atomic<unsigned long> buffer_pages{1ul << 16};
} // namespace

void si_meminfo(sysinfo *val) {
    val->totalram = total_pages.load();
    val->freeram = free_pages.load();
    val->bufferram = buffer_pages.load();
    val->mem_unit = 4096;
}

void set_meminfo(unsigned long total, unsigned long free, unsigned long buffer) {
    total_pages.store(total);
    free_pages.store(free);
    buffer_pages.store(buffer);
}

} // namespace kernel
