// Per-CPU data: one area for every possible CPU.
#pragma once

#include <cstddef>

#include "kernel/smp.h"
#include "kernel/types.h"

namespace kernel {

// Zero-filled areas of `size` bytes, one per possible CPU; null when out of
// memory (subject to the allocation fault injector).
void *__alloc_percpu(std::size_t size, std::size_t align);
void free_percpu(void *ptr);

// The header in front of every per-CPU area; its first word is the stride
// between the CPUs' copies. Read inline: probes reach their CPU's buffers
// through it several times per hit.
constexpr std::size_t __PERCPU_HEADER = 64;
inline std::size_t __percpu_stride(const void *ptr) {
    return *reinterpret_cast<const std::size_t *>(static_cast<const char *>(ptr) - __PERCPU_HEADER);
}

template <typename T> T *per_cpu_ptr(T *ptr, int cpu) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(const_cast<std::remove_cv_t<T> *>(ptr)) +
                                 static_cast<std::size_t>(cpu) * __percpu_stride(ptr));
}
template <typename T> T *this_cpu_ptr(T *ptr) { return per_cpu_ptr(ptr, smp_processor_id()); }
// Disables preemption; put_cpu_ptr re-enables it.
template <typename T> T *get_cpu_ptr(T *ptr) {
    preempt_disable();
    return this_cpu_ptr(ptr);
}
inline void put_cpu_ptr(const void *) { preempt_enable(); }

#define alloc_percpu(type)                                                                         \
    static_cast<type *>(::kernel::__alloc_percpu(sizeof(type), alignof(type)))

} // namespace kernel

#include <type_traits>
