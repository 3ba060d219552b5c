// Kernel memory allocation. Every allocation goes through one fault
// injector (see fault.h) and is counted while live.
#pragma once

#include <cstddef>

#include "kernel/types.h"

namespace kernel {

constexpr gfp_t __GFP_WAIT = 0x10u;
constexpr gfp_t __GFP_HIGH = 0x20u;
constexpr gfp_t __GFP_IO = 0x40u;
constexpr gfp_t __GFP_FS = 0x80u;
constexpr gfp_t __GFP_NOWARN = 0x200u;
constexpr gfp_t __GFP_NORETRY = 0x1000u;
constexpr gfp_t __GFP_ZERO = 0x8000u;
constexpr gfp_t GFP_ATOMIC = __GFP_HIGH;
constexpr gfp_t GFP_KERNEL = __GFP_WAIT | __GFP_IO | __GFP_FS;

// Null when out of memory. With __GFP_WAIT the caller must be allowed to
// sleep (checked).
void *kmalloc(std::size_t size, gfp_t flags);
inline void *kzalloc(std::size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
void kfree(const void *ptr);

} // namespace kernel
