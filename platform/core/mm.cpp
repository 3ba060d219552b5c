// Address spaces, regions, pages, path names and register sets.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/dcache.h"
#include "kernel/mm.h"
#include "kernel/ptrace.h"
#include "kernel/regset.h"
#include "kernel/sched.h"
#include "kernel/uaccess.h"

namespace kernel {

// The creator holds the first user reference and ends it with mmput.
mm_struct *mm_alloc() {
    auto *mm = new mm_struct;
    atomic_set(&mm->mm_users, 1);
    return mm;
}

// Keeps the list sorted by vm_start, which find_vma relies on. Walking the links themselves makes
// an insert at the head no special case: 0x2000 goes between 0x1000 and 0x3000. The address space
// owns the region from here on and deletes it.
void insert_vm_struct(mm_struct *mm, vm_area_struct *vma) {
    vma->vm_mm = mm;
    vm_area_struct **link = &mm->mmap;
    while (*link && (*link)->vm_start < vma->vm_start)
        link = &(*link)->vm_next;
    vma->vm_next = *link;
    *link = vma;
    ++mm->map_count;
}

// Unlinks and deletes the region, so the caller's pointer is dead afterwards. A region not in the
// list is left alone.
void remove_vm_struct(mm_struct *mm, vm_area_struct *vma) {
    for (vm_area_struct **link = &mm->mmap; *link; link = &(*link)->vm_next)
        if (*link == vma) {
            *link = vma->vm_next;
            --mm->map_count;
            delete vma;
            return;
        }
}

mm_struct *get_task_mm(task_struct *task) {
    task_lock(task);
    mm_struct *mm = task->mm;
    // The reference is taken under the task lock, so task->mm is read and counted as one step.
    // Kernel threads give null even if they have an mm; any other result needs an mmput.
    if (mm && !(task->flags & PF_KTHREAD))
        atomic_inc(&mm->mm_users);
    else
        mm = nullptr;
    task_unlock(task);
    return mm;
}

// The regions and pages of an address space whose last reference went: no
// one else can reach them, so no lock is taken.
static void free_mm(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS {
    while (mm->mmap) {
        vm_area_struct *next = mm->mmap->vm_next;
        delete mm->mmap;
        mm->mmap = next;
    }
    for (auto &kv : mm->pages)
        delete kv.second;
    delete mm;
}

void mmput(mm_struct *mm) {
    might_sleep();
    if (!atomic_dec_and_test(&mm->mm_users))
        return;
    // The hook runs while the regions and pages still exist; free_mm deletes them next.
    if (mm->release)
        mm->release(mm);
    free_mm(mm);
}

// Finds the first region that ends above addr, which need not contain it: with 0x1000-0x2000 and
// 0x4000-0x5000, 0x3000 gives the second and 0x5000 gives null. Callers must check vm_start
// themselves.
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr) {
    for (vm_area_struct *v = mm->mmap; v; v = v->vm_next)
        if (v->vm_end > addr)
            return v;
    return nullptr;
}

// Returns the page with its count raised, to be given back with put_page, or null if none is
// mapped.
static page *lookup_page(mm_struct *mm, unsigned long addr) {
    SpinGuard g(&mm->page_table_lock);
    auto it = mm->pages.find(addr & PAGE_MASK);
    if (it == mm->pages.end())
        return nullptr;
    atomic_inc(&it->second->_count);
    return it->second;
}

// Stops at the first page it cannot get and returns how many came before it, or -EFAULT if there
// were none. The pages stored in pages are the caller's to put back; with pages null they are put
// back here.
int get_user_pages(task_struct *, mm_struct *mm, unsigned long start, int nr_pages, int write,
                   int force, page **pages, vm_area_struct **vmas) {
    might_sleep();
    int i = 0;
    for (; i < nr_pages; ++i) {
        // Rounded down to a page first: with 4096-byte pages, start 0x1234 gives 0x1000, 0x2000
        // and so on.
        unsigned long addr = (start & PAGE_MASK) + (unsigned long)i * PAGE_SIZE;
        vm_area_struct *vma = find_vma(mm, addr);
        if (!vma || vma->vm_start > addr)
            break;
        // force overrides a missing VM_WRITE, but not a missing region.
        if (write && !(vma->vm_flags & VM_WRITE) && !force)
            break;
        page *p = lookup_page(mm, addr);
        if (!p && mm->fault)
            p = mm->fault(mm, addr & PAGE_MASK, write);
        if (!p)
            break;
        if (pages)
            pages[i] = p;
        else
            put_page(p);
        if (vmas)
            vmas[i] = vma;
    }
    return i ? i : -EFAULT;
}

// Only lowers the count. Pages belong to the address space's table and are deleted by
// install_page, remove_page or free_mm.
void put_page(page *p) {
    atomic_dec(&p->_count);
}

// Returns 1 only to the call that turned the page dirty.
int set_page_dirty_lock(page *p) {
    unsigned long old = p->flags.fetch_or(PG_dirty);
    return !(old & PG_dirty);
}

page *install_page(mm_struct *mm, unsigned long addr) {
    auto *p = new page;
    std::memset(p->data, 0, sizeof p->data);
    atomic_set(&p->_count, 1);
    page *old = nullptr;
    {
        // The new page is swapped in under the lock; the one it replaces is deleted after the lock
        // is released.
        SpinGuard g(&mm->page_table_lock);
        page *&slot = mm->pages[addr & PAGE_MASK];
        old = slot;
        slot = p;
    }
    delete old;
    return p;
}

void remove_page(mm_struct *mm, unsigned long addr) {
    page *old = nullptr;
    {
        SpinGuard g(&mm->page_table_lock);
        auto it = mm->pages.find(addr & PAGE_MASK);
        if (it == mm->pages.end())
            return;
        old = it->second;
        mm->pages.erase(it);
    }
    delete old;
}

// User accesses of a task whose address space is a world's (uaccess.cpp):
// page by page through the page table; false at the first missing page.
bool __mm_user_rw(mm_struct *mm, bool write, void *kbuf, unsigned long uaddr, unsigned long n) {
    auto *k = static_cast<unsigned char *>(kbuf);
    while (n) {
        unsigned long off = uaddr & (PAGE_SIZE - 1);
        // Never crosses a page: with 4096-byte pages, 0x20 bytes at 0x1ff0 go as 0x10 there and
        // 0x10 at 0x2000. Chunks copied before a missing page stay copied.
        unsigned long chunk = std::min(n, PAGE_SIZE - off);
        page *p = lookup_page(mm, uaddr);
        // The fault hook is not called in atomic context; there a page not yet present counts as
        // missing.
        if (!p && mm->fault && !in_atomic())
            p = mm->fault(mm, uaddr & PAGE_MASK, write);
        if (!p)
            return false;
        if (write) {
            std::memcpy(p->data + off, k, chunk);
            set_page_dirty_lock(p);
        } else {
            std::memcpy(k, p->data + off, chunk);
        }
        put_page(p);
        k += chunk;
        uaddr += chunk;
        n -= chunk;
    }
    return true;
}

namespace {
fault_point d_path_fault;
std::atomic<int> d_path_error{-ENAMETOOLONG};
} // namespace

fault_point &d_path_faults() {
    return d_path_fault;
}
void set_d_path_error(int err) {
    d_path_error.store(err);
}

// Returns a pointer into buf, usually not its start, or an error pointer. For "/ab" a buflen of 4
// just fits: end is buf + 3, and the name and its slash take the 3 bytes before it. A buflen of 3
// gives -ENAMETOOLONG.
char *d_path(const path *p, char *buf, int buflen) {
    if (d_path_fault.should_fail())
        return static_cast<char *>(ERR_PTR(d_path_error.load()));
    // Filled from the end backwards, leaf first, as the kernel does.
    if (buflen <= 0)
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    char *end = buf + buflen - 1;
    *end = '\0';
    char *start = end;
    // Ends at the dentry without a parent, so the root's empty name adds nothing.
    for (const dentry *d = p->dentry; d && d->d_parent && d->d_parent != d; d = d->d_parent) {
        size_t len = d->d_name_str.size();
        if (size_t(start - buf) < len + 1)
            return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
        start -= len;
        std::memcpy(start, d->d_name_str.data(), len);
        *--start = '/';
    }
    // Nothing was written, so the path is the root itself and needs its one slash.
    if (start == end) {
        if (start == buf)
            return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
        *--start = '/';
    }
    return start;
}

const user_regset_view *task_user_regset_view(task_struct *task) {
    return task->regset_view;
}

static int x86_32_gpr_get(task_struct *target, const user_regset *, unsigned pos, unsigned count,
                          void *kbuf, void __user *ubuf) {
    // pos is checked first, so the subtraction cannot wrap; a range reaching past the registers is
    // refused whole.
    if (!target->regs || pos > sizeof(pt_regs) || count > sizeof(pt_regs) - pos)
        return -EIO;
    const char *src = reinterpret_cast<const char *>(target->regs) + pos;
    // A kernel buffer takes precedence; ubuf is used only when kbuf is null.
    if (kbuf) {
        std::memcpy(kbuf, src, count);
        return 0;
    }
    return copy_to_user(ubuf, src, count) ? -EFAULT : 0;
}

// Describes pt_regs as sizeof(pt_regs) / 4 registers of 4 bytes each.
static const user_regset x86_32_regsets[] = {
    {x86_32_gpr_get, sizeof(pt_regs) / 4, 4, 4, 0, NT_PRSTATUS},
};
const user_regset_view user_x86_32_view = {"i386", x86_32_regsets, 1, 0, EM_386};

} // namespace kernel
