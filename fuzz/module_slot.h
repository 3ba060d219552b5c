// Keeps a reloaded module's shared object at the address of its first load.
//
// The fuzzer registers the module's coverage counters once, at their first
// address, and reads and clears them between inputs; a reload elsewhere
// would leave it touching unmapped or reused memory. The kernel puts a new
// mapping in the highest free hole that fits, so when the allocator has
// freed memory above the module's old place since, a reload would go
// there. Before a reload, every such hole is filled with a reservation,
// and the reservations are dropped after it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace orvik_fuzz {

class ModuleSlot {
  public:
    bool known() const { return at_ != 0; }
    void remember(const void *core, unsigned long size) {
        uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        at_ = uintptr_t(core);
        span_ = (size + page - 1) / page * page;
    }
    bool is_at(const void *core) const { return uintptr_t(core) == at_; }

    // Reserves the holes above the old place; false when that place itself
    // is no longer free.
    bool reserve() {
        for (int tries = 0; tries < 4096; ++tries) {
            void *p =
                mmap(nullptr, span_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED)
                return false;
            uintptr_t a = uintptr_t(p);
            if (a == at_) {
                munmap(p, span_); // the next mapping of this size goes here
                return true;
            }
            if (a + span_ <= at_)
                return false; // below the old place: something else took it
            if (a < at_ + span_) {
                // The old place's hole reaches above it: reserve only that top part.
                munmap(p, span_);
                a = at_ + span_;
                size_t top = uintptr_t(p) + span_ - a;
                p = mmap(reinterpret_cast<void *>(a), top, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
                if (p == MAP_FAILED)
                    return false;
                held_.push_back({p, top});
                continue;
            }
            held_.push_back({p, span_});
        }
        return false;
    }
    void release() {
        for (auto &[p, n] : held_)
            munmap(p, n);
        held_.clear();
    }

  private:
    uintptr_t at_ = 0;
    size_t span_ = 0;
    std::vector<std::pair<void *, size_t>> held_;
};

} // namespace orvik_fuzz
