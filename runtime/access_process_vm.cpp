// Another task's memory through page pinning.
#include "runtime/access_process_vm.h"

#include <cstring>

namespace orvik {

// Pins and maps one page of the task at a time and hands the piece inside it to writer or reader,
// which do the actual copy.
int __access_process_vm_(task_struct *tsk, unsigned long addr, void *buf, int len, int write,
                         vnt_page_copy_fn writer, vnt_page_copy_fn reader) {
    mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    down_read(&mm->mmap_sem);
    char *cursor = static_cast<char *>(buf);
    char *old_buf = cursor;
    while (len) {
        page *pg = nullptr;
        vm_area_struct *vma = nullptr;
        // Asks for a single page with force set; a failure ends the loop, so bytes from earlier
        // pages still count in the result.
        int ret = get_user_pages(tsk, mm, addr, 1, write, 1, &pg, &vma);
        if (ret <= 0)
            break;
        int offset = int(addr & (PAGE_SIZE - 1));
        int bytes = len;
        // With 4096-byte pages, addr 0x1ffc and len 10 copy 4 bytes at offset 4092, then 6 from
        // 0x2000.
        if (bytes > int(PAGE_SIZE) - offset)
            bytes = int(PAGE_SIZE) - offset;
        char *maddr = static_cast<char *>(kmap(pg));
        if (write) {
            writer(vma, pg, addr, maddr + offset, cursor, bytes);
            // The bytes went in through the kernel's mapping, so the page is marked dirty while
            // still pinned, or reclaim could drop them.
            set_page_dirty_lock(pg);
        } else {
            reader(vma, pg, addr, cursor, maddr + offset, bytes);
        }
        kunmap(pg);
        put_page(pg);
        len -= bytes;
        cursor += bytes;
        addr += unsigned(bytes);
    }
    up_read(&mm->mmap_sem);
    // Comes after up_read because dropping the last reference frees the mm, semaphore included.
    mmput(mm);
    return int(cursor - old_buf);
}

void copy_to_user_page_noflush(vm_area_struct *, page *, unsigned long, void *dst, const void *src,
                               int len) {
    std::memcpy(dst, src, size_t(len));
}

void copy_from_user_page_noflush(vm_area_struct *, page *, unsigned long, void *dst,
                                 const void *src, int len) {
    std::memcpy(dst, src, size_t(len));
}

int __access_process_vm_noflush(task_struct *tsk, unsigned long addr, void *buf, int len,
                                int write) {
    // Both callbacks have one type, so the compiler would not notice them swapped: writer goes
    // first.
    return __access_process_vm_(tsk, addr, buf, len, write, copy_to_user_page_noflush,
                                copy_from_user_page_noflush);
}

} // namespace orvik
