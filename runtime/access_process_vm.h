// Reading and writing a few bytes of another task's memory, page by page.
#pragma once

#include "kernel/mm.h"
#include "kernel/sched.h"
#include "runtime/common.h"

namespace orvik {

// A per-page copy: `len` bytes from src to dst; vaddr is the user address.
using vnt_page_copy_fn = void (*)(vm_area_struct *vma, page *page, unsigned long vaddr, void *dst,
                                  const void *src, int len);

// Copies len bytes between buf and the user address addr of tsk (into the
// task when write is non-zero). Returns the bytes copied: 0 for a task
// without an address space or when the first page cannot be had. Process
// context; sleeps (mmap_sem): hold a task reference, no spin lock.
int __access_process_vm_(task_struct *tsk, unsigned long addr, void *buf, int len, int write,
                         vnt_page_copy_fn writer, vnt_page_copy_fn reader);
int __access_process_vm_noflush(task_struct *tsk, unsigned long addr, void *buf, int len,
                                int write);
// Plain copies without cache maintenance; vma, page and vaddr unused.
void copy_to_user_page_noflush(vm_area_struct *vma, page *page, unsigned long vaddr, void *dst,
                               const void *src, int len);
void copy_from_user_page_noflush(vm_area_struct *vma, page *page, unsigned long vaddr, void *dst,
                                 const void *src, int len);

} // namespace orvik
