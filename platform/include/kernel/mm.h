// Memory figures of the system.
#pragma once

namespace kernel {

struct sysinfo {
    unsigned long totalram = 0;  // pages
    unsigned long freeram = 0;   // pages
    unsigned long bufferram = 0; // pages
    unsigned mem_unit = 4096;
};
void si_meminfo(sysinfo *val);
// For the worlds: fix the figures si_meminfo reports (pages).
void set_meminfo(unsigned long total, unsigned long free, unsigned long buffer);

constexpr unsigned long PAGE_SIZE = 4096;
constexpr int PAGE_SHIFT = 12;

} // namespace kernel
