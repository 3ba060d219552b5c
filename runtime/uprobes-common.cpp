#include "runtime/uprobes-common.h"

#include <cstring>

#include "generated/limits.h"
#include "generated/target.h"
#include "kernel/mm.h"
#include "kernel/uaccess.h"
#include "runtime/io.h"
#include "runtime/sym.h"

namespace orvik {

namespace {

// The whole user address space: below 0xC0000000.
constexpr unsigned long VNT_USER_SPAN = 0xC0000000ul;

// Half-open range: with relocation 0 and length VNT_USER_SPAN, 0xBFFFFFFF is inside and 0xC0000000
// is not.
bool in_range(unsigned long a, unsigned long relocation, unsigned long length) {
    return a >= relocation && a < relocation + length;
}

// Pointer subtraction, so stf must be an element of vant_uprobe_finders; the result is matched
// against a spec's tfi.
int finder_index(const vant_uprobe_tf *stf) { return int(stf - vant_uprobe_finders); }

// The skip limit, on every skip: the skip past MAXSKIPPED puts a running
// session into error, once.
void count_skip() {
    if (atomic_inc_return(&skipped_count) > vnt_max_skipped) {
        if (atomic_cmpxchg(&session_state, VANT_SESSION_RUNNING, VANT_SESSION_ERROR) ==
            VANT_SESSION_RUNNING)
            _vnt_error("Skipped too many probes, check MAXSKIPPED or try again with vant -t "
                       "for more details.");
    }
}

// Where `tsk`'s process has the executable's image, less the address the
// image was linked at: its first region of the executable (from the start
// of the file) names it. False when the process maps none.
bool image_bias(task_struct *tsk, unsigned long *bias) {
    mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return false;
    bool found = false;
    down_read(&mm->mmap_sem);
    for (vm_area_struct *vma = mm->mmap; vma && !found; vma = vma->vm_next)
        if ((vma->vm_flags & VM_EXECUTABLE) && vma->vm_pgoff == 0) {
            *bias = uint32_t(vma->vm_start - (vnt_target_link_base & PAGE_MASK));
            found = true;
        }
    up_read(&mm->mmap_sem);
    mmput(mm);
    return found;
}

} // namespace

int vant_num_uprobe_finders() {
    unsigned n = vnt_target_num_libraries;
    return 1 + int(n < VNT_MAX_LIBRARIES ? n : VNT_MAX_LIBRARIES);
}

namespace {
// A library's target follows the processes of the executable, as the
// executable's own does (it joins that target's callbacks), and learns of
// the library from their map reports.
vant_uprobe_tf make_finder(int i) {
    vant_uprobe_tf tf{};
    tf.finder.procname = vnt_target_path;
    tf.finder.callback = vant_uprobe_process_found;
    tf.pathname = vnt_target_path;
    if (i > 0) {
        tf.library = &vnt_target_libraries[i - 1];
        tf.pathname = tf.library->path;
        tf.finder.mmap_callback = vant_uprobe_mmap_found;
        tf.finder.munmap_callback = vant_uprobe_munmap_found;
    }
    return tf;
}

// NOTE: dynamic initialization reads only the description's constants
// (constant-initialized before any of it runs).
bool make_finders() {
    for (int i = 0; i < vant_num_uprobe_finders(); ++i)
        vant_uprobe_finders[i] = make_finder(i);
    return true;
}
[[maybe_unused]] const bool finders_made = make_finders();
} // namespace

// A process whose image is not the one the module was built for gets no
// probe: a breakpoint at an address taken from another build lands in
// whatever code is there now. So every check is made before the first
// probe is written: the build id, then the probed text. Such a process is
// one stale process however many sites the module has: one mismatch
// reported and one skip counted, so that a few of them do not pass the
// skip limit (with -f '*' a process has hundreds of sites).
void vant_uprobe_change_plus(task_struct *tsk, unsigned long relocation, unsigned long length,
                             const vant_uprobe_tf *stf) {
    vant_uprobe_change_plus_in(tsk, relocation, relocation, length, stf);
}

// Whether the process has the site of spec_index at vaddr already: a
// library's code reported twice (by the first-time walk and by the map
// call that made it) keeps one probe.
static bool placed(pid_t pid, int spec_index, unsigned long vaddr) {
    mutex_lock(&vant_uprobes_lock);
    bool found = false;
    for (int i = 0; i < VANT_MAXUPROBES && !found; ++i)
        found = vant_uprobes[i].spec_index == spec_index && vant_uprobes[i].up.pid == pid &&
                vant_uprobes[i].up.vaddr == vaddr;
    mutex_unlock(&vant_uprobes_lock);
    return found;
}

void vant_uprobe_change_plus_in(task_struct *tsk, unsigned long relocation, unsigned long start,
                                unsigned long length, const vant_uprobe_tf *stf) {
    pid_t pid = tsk->tgid;
    bool has_sites = false;
    for (int spec_index = 0; spec_index < VANT_NUM_UPROBE_SPECS && !has_sites; ++spec_index) {
        const vant_uprobe_spec *sups = &vant_uprobe_specs[spec_index];
        has_sites = int(sups->tfi) == finder_index(stf) &&
                    in_range(uint32_t(relocation + sups->address), start, length) &&
                    !(stf->library && placed(pid, spec_index, uint32_t(relocation + sups->address)));
    }
    if (!has_sites)
        return;
    if (_vnt_usermodule_check(tsk, stf->pathname, relocation) ||
        _vnt_text_check(tsk, stf->pathname, relocation)) {
        count_skip();
        return;
    }

    for (int spec_index = 0; spec_index < VANT_NUM_UPROBE_SPECS; ++spec_index) {
        const vant_uprobe_spec *sups = &vant_uprobe_specs[spec_index];
        if (int(sups->tfi) != finder_index(stf))
            continue;
        const unsigned long vaddr = uint32_t(relocation + sups->address);
        if (!in_range(vaddr, start, length) || (stf->library && placed(pid, spec_index, vaddr)))
            continue;
        vant_uprobe *sup = nullptr;
        mutex_lock(&vant_uprobes_lock);
        for (int i = 0; i < VANT_MAXUPROBES; ++i)
            if (vant_uprobes[i].spec_index < 0) {
                sup = &vant_uprobes[i];
                sup->spec_index = spec_index;
                break;
            }
        mutex_unlock(&vant_uprobes_lock);

        if (sup) {
            if (sups->sdt_sem_offset &&
                !(sup->up.pid == pid && sup->sdt_sem_address != 0))
                sup->sdt_sem_address = relocation + sups->sdt_sem_offset;
            sup->up.pid = pid;
            sup->up.vaddr = vaddr;
            int rc;
            if (sups->return_p) {
                sup->urp.handler = enter_uretprobe_probe;
                rc = register_uretprobe(&sup->urp);
            } else {
                sup->up.handler = enter_uprobe_probe;
                rc = register_uprobe(&sup->up);
            }
            if (rc == 0 || rc == -EEXIST)
                continue;
            _vnt_warn("u*probe failed %s[%d] '%s' addr %p rc %d\n", tsk->comm, pid, sups->probe->pp,
                      (long long)sups->address, rc);
            mutex_lock(&vant_uprobes_lock);
            sup->spec_index = -1;
            sup->sdt_sem_address = 0;
            mutex_unlock(&vant_uprobes_lock);
        }
        count_skip();
    }
}

// Runs in the found process's own thread: its address space is current.
void vant_uprobe_change_semaphore_plus(task_struct *tsk, unsigned long relocation,
                                       unsigned long length, const vant_uprobe_tf *) {
    pid_t pid = tsk->tgid;
    for (int i = 0; i < VANT_MAXUPROBES; ++i) {
        vant_uprobe *sup = &vant_uprobes[i];
        if (sup->spec_index < 0 || sup->sdt_sem_address == 0 || sup->up.pid != pid ||
            !in_range(sup->sdt_sem_address, relocation, length))
            continue;
        unsigned short sdt_semaphore = 0;
        void *at = reinterpret_cast<void *>(uintptr_t(sup->sdt_sem_address));
        // The count is raised by one in the process's own memory, 0 becoming 1, for instance. If
        // the read faults, nothing is written.
        if (get_user(sdt_semaphore, at) == 0)
            put_user(static_cast<unsigned short>(sdt_semaphore + 1), at);
    }
}

void vant_uprobe_change_minus(task_struct *tsk, unsigned long relocation, unsigned long length,
                              const vant_uprobe_tf *) {
    pid_t pid = tsk->tgid;
    for (int i = 0; i < VANT_MAXUPROBES; ++i) {
        vant_uprobe *sup = &vant_uprobes[i];
        if (sup->spec_index < 0)
            continue;
        // The test above passes over free slots without taking the lock; the state is tested again
        // here because the slot may have changed before the lock was held.
        mutex_lock(&vant_uprobes_lock);
        if (sup->spec_index >= 0 && sup->up.pid == pid &&
            in_range(sup->up.vaddr, relocation, length)) {
            // return_p tells which of urp and up was registered. It has to be read before
            // spec_index is reset, since that is the index into the specs.
            if (vant_uprobe_specs[sup->spec_index].return_p)
                unmap_uretprobe(&sup->urp);
            else
                unmap_uprobe(&sup->up);
            sup->spec_index = -1;
            sup->sdt_sem_address = 0;
        }
        mutex_unlock(&vant_uprobes_lock);
    }
}

int vant_uprobe_process_found(vant_task_finder_target *tgt, task_struct *tsk, int register_p,
                              int process_p) {
    const vant_uprobe_tf *stf = container_of(tgt, vant_uprobe_tf, finder);
    if (!process_p)
        return 0;
    // A library's probes are placed where its code is mapped
    // (vant_uprobe_mmap_found); the process going takes them all.
    if (stf->library && register_p)
        return 0;
    if (register_p) {
        // A position-independent image is wherever this process's loader put
        // it: its sites, text and notes are found from there.
        unsigned long relocation = 0;
        if (vnt_target_pie && !image_bias(tsk, &relocation)) {
            _vnt_warn("no image of %s in %s[%d]: its probes are not placed\n", stf->pathname,
                      tsk->comm, int(tsk->tgid));
            count_skip();
            return 0;
        }
        vant_uprobe_change_plus(tsk, relocation, VNT_USER_SPAN, stf);
        vant_uprobe_change_semaphore_plus(tsk, 0, VNT_USER_SPAN, stf);
    } else {
        vant_uprobe_change_minus(tsk, 0, VNT_USER_SPAN, stf);
    }
    return 0;
}

namespace {

// Where `tsk`'s process has the library whose file `d` names: its mapping
// from the start of that file. False when it maps none (yet).
bool library_start(task_struct *tsk, const dentry *d, unsigned long *start) {
    mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return false;
    bool found = false;
    down_read(&mm->mmap_sem);
    for (vm_area_struct *vma = mm->mmap; vma && !found; vma = vma->vm_next)
        if (vma->vm_file && vma->vm_file->f_path.dentry == d && vma->vm_pgoff == 0) {
            *start = vma->vm_start;
            found = true;
        }
    up_read(&mm->mmap_sem);
    mmput(mm);
    return found;
}

} // namespace

// Only the library's code: a mapping that may run and not be written. Its
// sites are the ones inside the mapping; its notes (for the build id) are
// in the mapping from the start of the file, which the loader makes first.
int vant_uprobe_mmap_found(vant_task_finder_target *tgt, task_struct *tsk, char *path, dentry *d,
                           unsigned long addr, unsigned long length, unsigned long,
                           unsigned long vm_flags) {
    const vant_uprobe_tf *stf = container_of(tgt, vant_uprobe_tf, finder);
    if (!stf->library || !path || std::strcmp(path, stf->pathname) != 0)
        return 0;
    if (!(vm_flags & VM_EXEC) || (vm_flags & VM_WRITE))
        return 0;
    unsigned long start = 0;
    if (!library_start(tsk, d, &start)) {
        _vnt_warn("no start of %s in %s[%d]: its probes are not placed\n", stf->pathname,
                  tsk->comm, int(tsk->tgid));
        count_skip();
        return 0;
    }
    unsigned long relocation = uint32_t(start - (stf->library->link_base & PAGE_MASK));
    vant_uprobe_change_plus_in(tsk, relocation, addr, length, stf);
    return 0;
}

int vant_uprobe_munmap_found(vant_task_finder_target *tgt, task_struct *tsk, unsigned long addr,
                             unsigned long length) {
    const vant_uprobe_tf *stf = container_of(tgt, vant_uprobe_tf, finder);
    if (stf->library)
        vant_uprobe_change_minus(tsk, addr, length, stf);
    return 0;
}

} // namespace orvik
