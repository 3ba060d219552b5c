// Memory figures of the system; address spaces, their regions and pages.
#pragma once

#include <atomic>
#include <map>

#include "kernel/atomic.h"
#include "kernel/mutex.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"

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
constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);

struct file;
struct task_struct;
struct mm_struct;

// Region flags.
constexpr unsigned long VM_READ = 0x1, VM_WRITE = 0x2, VM_EXEC = 0x4, VM_SHARED = 0x8;
constexpr unsigned long VM_MAYREAD = 0x10, VM_MAYWRITE = 0x20, VM_MAYEXEC = 0x40;
constexpr unsigned long VM_EXECUTABLE = 0x1000; // bit 12: the mapping of the executable

// One region of an address space: [vm_start, vm_end). Fields are written
// with the owner's mmap_sem held for writing and read with it held.
struct vm_area_struct {
    mm_struct *vm_mm = nullptr;
    unsigned long vm_start = 0;
    unsigned long vm_end = 0;
    vm_area_struct *vm_next = nullptr; // next region in address order
    unsigned long vm_flags = 0;
    unsigned long vm_pgoff = 0; // offset in the file, in pages
    file *vm_file = nullptr;    // null for an anonymous region; owned by the world
};

// A page frame with its contents.
constexpr unsigned long PG_dirty = 1ul << 4;
struct page {
    unsigned char data[PAGE_SIZE]; // the contents; writers hold a pin
    atomic_t _count;               // pins (get_user_pages) plus the owner's one
    std::atomic<unsigned long> flags{0};
};
inline bool PageDirty(const page *p) {
    return p->flags.load() & PG_dirty;
}

// An address space. Its pages are found in `pages` (the sim keeps them
// there) or, when that has none, through the world's `fault` hook.
struct mm_struct {
    atomic_t mm_users;              // references (get_task_mm/mmput); atomic
    rw_semaphore mmap_sem; // guards the region list
    vm_area_struct *mmap GUARDED_BY(mmap_sem) = nullptr; // first region; list in address order
    int map_count GUARDED_BY(mmap_sem) = 0;              // regions
    // NOTE: a spin lock, not mmap_sem, so that user accesses from atomic
    // context (a probe handler's get_user) can look pages up.
    spinlock_t page_table_lock;
    std::map<unsigned long, page *> pages GUARDED_BY(page_table_lock); // page address -> page
    // Gives the page at `addr` with a pin, or null, when `pages` has none;
    // null for an address space that keeps all its pages there.
    page *(*fault)(mm_struct *mm, unsigned long addr, int write) = nullptr;
    void *world = nullptr; // the world's own data
    // Run when the last reference goes, before the regions and pages are freed.
    void (*release)(mm_struct *mm) = nullptr;
};

// An empty address space with one reference (for the worlds).
mm_struct *mm_alloc();
// Adds a region to `mm` in address order; the file stays the world's.
void insert_vm_struct(mm_struct *mm, vm_area_struct *vma) REQUIRES(mm->mmap_sem);
// Removes and frees the region.
void remove_vm_struct(mm_struct *mm, vm_area_struct *vma) REQUIRES(mm->mmap_sem);

// The task's address space with a reference, or null (kernel threads and
// tasks without one). Takes task_lock.
mm_struct *get_task_mm(task_struct *task);
// Drops a reference; the last one frees the address space. May sleep.
void mmput(mm_struct *mm);

// The first region ending above addr, or null.
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr) REQUIRES_SHARED(mm->mmap_sem);

// Pins `nr_pages` pages from `start`: returns how many were pinned
// (stopping at the first missing one), or -EFAULT when not even the first
// could be. Each pinned page is released with put_page. May sleep.
int get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, int nr_pages, int write,
                   int force, page **pages, vm_area_struct **vmas)
    REQUIRES_SHARED(mm->mmap_sem);
void put_page(page *p);
int set_page_dirty_lock(page *p);
inline void *kmap(page *p) {
    return p->data;
}
inline void kunmap(page *) {}

// For the worlds: a zero-filled page at `addr` (page aligned) of `mm`,
// replacing any page there. Takes page_table_lock.
page *install_page(mm_struct *mm, unsigned long addr);
void remove_page(mm_struct *mm, unsigned long addr);

} // namespace kernel
