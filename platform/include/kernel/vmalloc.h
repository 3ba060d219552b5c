// Kernel virtual address space.
#pragma once

#include <cstddef>

namespace kernel {

struct vm_struct {
    void *addr;
    std::size_t size;
};

// Reserves `size` bytes of address space; null when none is left.
vm_struct *get_vm_area(std::size_t size, unsigned long flags);
void free_vm_area(vm_struct *area);
constexpr unsigned long VM_ALLOC = 0x2;

} // namespace kernel
