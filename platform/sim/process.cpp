// Lock order: lock_, then an address space's page_table_lock (the bytes of
// a new image); in a fork, the parent's mmap_sem, then the child's, then
// the parent's page_table_lock. task_lock is taken under none of them.
#include "sim/process.h"

#include "kernel/uprobes.h"

#include <cstring>

#include "kernel/dcache.h"
#include "kernel/regset.h"

namespace sim {

using kernel::task_struct;

// A task with the storage its pointers need. make_task() points task.world back here, which is how
// publish(), reap() and exit() find the flags. It stays in tasks_ after a reap, so task pointers
// remain valid until the destructor.
struct Processes::Task {
    task_struct task;
    kernel::pt_regs regs{};
    bool linked = false; // on the process list (Processes::lock_)
    bool dead = false;   // death reported (Processes::lock_)
};

Processes::Processes(Machine &) {
    kernel::set_utrace_interposer([this](kernel::utrace_call call, task_struct *t, long *result) {
        // Taken on every interposed utrace call, so the methods here release lock_ before they
        // call into utrace: a report may make such a call itself.
        kernel::table_guard g(lock_);
        // The task's own queue goes first, then the one for pid 0: pid 12 tries 12, then 0. With
        // no task the first pid is already 0, and the break below avoids a second look.
        for (pid_t pid : {t ? t->pid : 0, 0}) {
            auto it = scripts_.find({int(call), pid});
            if (it != scripts_.end() && !it->second.empty()) {
                *result = it->second.front();
                it->second.erase(it->second.begin());
                return true;
            }
            if (pid == 0)
                break;
        }
        return false;
    });
}

Processes::~Processes() {
    // Removed first, because the installed function captures this object.
    kernel::set_utrace_interposer(nullptr);
    kernel::d_path_faults().reset();
    kernel::set_d_path_error(-ENAMETOOLONG);
    std::vector<task_struct *> all;
    {
        kernel::table_guard g(lock_);
        for (auto &t : tasks_)
            all.push_back(&t->task);
    }
    // Works on the copied list without lock_, since reap() takes it. For tasks already reaped by
    // exit(), reap() does nothing.
    for (task_struct *t : all) {
        kernel::task_lock(t);
        kernel::mm_struct *mm = t->mm;
        t->mm = nullptr;
        kernel::task_unlock(t);
        if (mm)
            kernel::mmput(mm);
        reap(t);
    }
    // Drops the reference make_task() set, only after every task is reaped, as threads still point
    // to their group leader until then.
    for (task_struct *t : all)
        kernel::put_task_struct(t);
    tasks_.clear();
}

pid_t Processes::alloc_pid(pid_t wanted) {
    kernel::table_guard g(lock_);
    // A requested pid is not checked against live_, so the caller must pick a free one.
    if (wanted)
        return wanted;
    // Skips pids taken by explicit request: with 100 and 101 live and the counter at 100, the
    // result is 102 and the counter moves on to 103.
    while (live_.count(next_pid_))
        ++next_pid_;
    return next_pid_++;
}

// Sets up what all kinds of task share. From here find() returns the task, but the task list gets
// it only in publish(), once the caller has filled in the rest.
task_struct *Processes::make_task(const char *comm, pid_t pid, pid_t tgid, task_struct *leader) {
    auto owned = std::make_unique<Task>();
    Task *st = owned.get();
    task_struct *t = &st->task;
    t->pid = pid;
    t->tgid = tgid;
    std::strncpy(t->comm, comm, kernel::TASK_COMM_LEN - 1);
    t->group_leader = leader ? leader : t;
    kernel::atomic_set(&t->usage, 1);
    t->regs = &st->regs;
    t->regset_view = &kernel::user_x86_32_view;
    t->world = st;
    INIT_LIST_HEAD(&t->tasks);
    INIT_LIST_HEAD(&t->thread_group);
    kernel::table_guard g(lock_);
    if (leader) {
        t->signal = leader->signal;
    } else {
        signals_.push_back(std::make_unique<kernel::signal_struct>());
        t->signal = signals_.back().get();
    }
    // Counts the tasks of the group, as threads share their leader's signal_struct.
    kernel::atomic_inc(&t->signal->live);
    live_[pid] = t;
    tasks_.push_back(std::move(owned));
    return t;
}

static const char *base_name(const char *path) {
    const char *s = std::strrchr(path, '/');
    return s ? s + 1 : path;
}

// Maps exe at EXEC_BASE with all its pages present, then lays the bytes registered for it over
// them, skipping those outside the image. A null exe gives an address space without mappings.
kernel::mm_struct *Processes::new_image(const char *exe) {
    kernel::mm_struct *mm = kernel::mm_alloc();
    if (exe) {
        auto *vma = new kernel::vm_area_struct;
        vma->vm_start = EXEC_BASE;
        vma->vm_end = EXEC_BASE + EXEC_SIZE;
        vma->vm_flags = kernel::VM_READ | kernel::VM_EXEC | kernel::VM_MAYREAD |
                        kernel::VM_MAYEXEC | kernel::VM_EXECUTABLE;
        vma->vm_file = file(exe);
        kernel::down_write(&mm->mmap_sem);
        kernel::insert_vm_struct(mm, vma);
        kernel::up_write(&mm->mmap_sem);
        for (unsigned long a = EXEC_BASE; a < EXEC_BASE + EXEC_SIZE; a += kernel::PAGE_SIZE)
            kernel::install_page(mm, a);
        kernel::table_guard g(lock_);
        for (auto &[addr, bytes] : images_[exe])
            for (size_t i = 0; i < bytes.size(); ++i) {
                unsigned long a = addr + i;
                if (a < EXEC_BASE || a >= EXEC_BASE + EXEC_SIZE)
                    continue;
                kernel::SpinGuard pg_lock(&mm->page_table_lock);
                kernel::page *pg = mm->pages[a & kernel::PAGE_MASK];
                if (pg)
                    pg->data[a & (kernel::PAGE_SIZE - 1)] = bytes[i];
            }
    }
    return mm;
}

// Affects images built later by spawn() or exec(), not existing ones. Where ranges overlap, the
// one registered last wins, as they are applied in order.
void Processes::image_bytes(const std::string &exe, unsigned long addr,
                            std::vector<unsigned char> bytes) {
    kernel::table_guard g(lock_);
    images_[exe].emplace_back(addr, std::move(bytes));
}

task_struct *Processes::spawn(const char *comm, const char *exe, pid_t pid, task_struct *parent) {
    pid = alloc_pid(pid);
    task_struct *t = make_task(comm, pid, pid, nullptr);
    t->real_parent = parent;
    t->mm = new_image(exe);
    // Comes last, so that a walk of the task list finds the parent and address space already set.
    publish(t);
    return t;
}

task_struct *Processes::spawn_without_mm(const char *comm, pid_t pid) {
    pid = alloc_pid(pid);
    task_struct *t = make_task(comm, pid, pid, nullptr);
    publish(t);
    return t;
}

task_struct *Processes::kthread(const char *comm, pid_t pid) {
    pid = alloc_pid(pid);
    task_struct *t = make_task(comm, pid, pid, nullptr);
    t->flags |= kernel::PF_KTHREAD;
    t->regset_view = nullptr;
    publish(t);
    return t;
}

task_struct *Processes::add_thread(task_struct *p, pid_t pid) {
    pid = alloc_pid(pid);
    task_struct *leader = p->group_leader;
    task_struct *t = make_task(p->comm, pid, p->tgid, leader);
    t->real_parent = p->real_parent;
    // Held over both the read and the count, because exec() swaps the pointer under the same lock
    // and then drops its reference to the old address space.
    kernel::task_lock(p);
    t->mm = p->mm;
    if (t->mm)
        kernel::atomic_inc(&t->mm->mm_users);
    kernel::task_unlock(p);
    publish(t);
    return t;
}

// Only CLONE_THREAD changes what is built: a thread shares the address space, anything else gets a
// full copy. The other flags just reach the clone report.
task_struct *Processes::clone(task_struct *parent, unsigned long clone_flags, pid_t pid, int cpu) {
    kernel::AsTask as(parent, cpu);
    task_struct *child;
    if (clone_flags & CLONE_THREAD) {
        child = add_thread(parent, pid);
    } else {
        pid = alloc_pid(pid);
        child = make_task(parent->comm, pid, pid, nullptr);
        child->real_parent = parent;
        kernel::mm_struct *src = kernel::get_task_mm(parent);
        if (src) {
            kernel::mm_struct *mm = kernel::mm_alloc();
            kernel::down_read(&src->mmap_sem);
            kernel::down_write(&mm->mmap_sem);
            for (auto *v = src->mmap; v; v = v->vm_next) {
                auto *copy = new kernel::vm_area_struct(*v);
                // The copied link still points into the parent's list.
                copy->vm_next = nullptr;
                kernel::insert_vm_struct(mm, copy);
            }
            kernel::up_write(&mm->mmap_sem);
            std::vector<std::pair<unsigned long, kernel::page *>> pages;
            {
                // Only the list of pages is taken under the spinlock; installing and filling the
                // child's pages happens after its release.
                kernel::SpinGuard g(&src->page_table_lock);
                pages.assign(src->pages.begin(), src->pages.end());
            }
            kernel::up_read(&src->mmap_sem);
            for (auto &[addr, pg] : pages)
                std::memcpy(kernel::install_page(mm, addr)->data, pg->data, kernel::PAGE_SIZE);
            kernel::mmput(src);
            child->mm = mm;
        }
        publish(child);
    }
    *child->regs = *parent->regs;
    child->regs->ax = 0;
    kernel::utrace_report_clone(parent, clone_flags, child);
    // A stop that an engine asked of the child during the clone report takes effect here, before
    // the child does anything else.
    kernel::utrace_safe_point(child);
    return child;
}

void Processes::exec(task_struct *t, const char *exe, int cpu) {
    kernel::AsTask as(t, cpu);
    // Built in full before the swap, so the task never points to a half-made image.
    kernel::mm_struct *mm = new_image(exe);
    kernel::task_lock(t);
    kernel::mm_struct *old = t->mm;
    t->mm = mm;
    // Clears the tail that a longer old name would leave behind a shorter new one.
    std::memset(t->comm, 0, sizeof t->comm);
    std::strncpy(t->comm, base_name(exe), kernel::TASK_COMM_LEN - 1);
    kernel::task_unlock(t);
    if (old)
        kernel::mmput(old);
    // The old image's probes and pending returns are gone with it.
    kernel::uprobe_drop_instances(t);
    kernel::uprobe_forget_process(t->tgid);
    t->regs->ip = EXEC_BASE;
    // Follows the two clean-ups above, so probes that an engine places in answer to this report
    // are not dropped with the old image's.
    kernel::utrace_report_exec(t, nullptr, nullptr, t->regs);
    kernel::utrace_safe_point(t);
}

void Processes::publish(task_struct *t) {
    kernel::task_link(t);
    kernel::table_guard g(lock_);
    static_cast<Task *>(t->world)->linked = true;
}

// Takes the task off the pid table and the task list, once: the linked flag is tested and cleared
// under lock_, so a repeated call returns early.
void Processes::reap(task_struct *t) {
    Task *st = static_cast<Task *>(t->world);
    {
        kernel::table_guard g(lock_);
        if (!st->linked)
            return;
        st->linked = false;
        auto it = live_.find(t->pid);
        // An explicitly requested pid may have replaced this entry with another task, which must
        // stay.
        if (it != live_.end() && it->second == t)
            live_.erase(it);
    }
    kernel::utrace_report_reap(t);
    kernel::task_unlink(t);
}

// With leader 10 and thread 11, exit(10) leaves 10 listed; exit(11) then reaps 11 and, as the
// group is now dead, 10 too. A leader that goes last is reaped by the second test alone.
void Processes::exit(task_struct *t, int code, int cpu) {
    kernel::AsTask as(t, cpu);
    bool group_dead = kernel::exit_task(t, code, 0);
    task_struct *leader = t->group_leader;
    {
        kernel::table_guard g(lock_);
        static_cast<Task *>(t->world)->dead = true;
    }
    // A leader with live threads stays (a zombie) until the last goes.
    if (!kernel::thread_group_leader(t))
        reap(t);
    if (group_dead)
        reap(leader);
}

// Runs a stop check, the entry report, the effect and the exit report in that order, so engines
// see the effect's changes only at exit. The given result is returned even if a report alters the
// registers. A stop requested by the exit report waits for the task's next safe point.
long Processes::syscall(task_struct *t, long nr, std::array<unsigned long, 3> args, long result,
                        const std::function<void()> &effect, int cpu) {
    kernel::AsTask as(t, cpu);
    kernel::pt_regs *r = t->regs;
    kernel::utrace_safe_point(t);
    r->orig_ax = uint32_t(nr);
    r->bx = uint32_t(args[0]);
    r->cx = uint32_t(args[1]);
    r->dx = uint32_t(args[2]);
    r->ax = uint32_t(-ENOSYS);
    kernel::utrace_report_syscall_entry(t, r);
    if (effect)
        effect();
    r->ax = uint32_t(result);
    kernel::utrace_report_syscall_exit(t, r);
    return result;
}

long Processes::mmap2(task_struct *t, unsigned long addr, unsigned long len,
                      const std::string &path, unsigned long pgoff, bool fail, int cpu, long nr) {
    long result = fail ? -ENOMEM : long(addr);
    // A failing call reports address 0 and -ENOMEM and maps nothing; a successful one has its
    // mapping in place by the exit report.
    return syscall(
        t, nr, {fail ? 0 : addr, len, kernel::VM_READ}, result,
        [&] {
            if (!fail)
                map(t, addr, len, kernel::VM_READ | kernel::VM_MAYREAD, path, pgoff);
        },
        cpu);
}

void Processes::safe_point(task_struct *t, int cpu) {
    kernel::AsTask as(t, cpu);
    kernel::utrace_safe_point(t);
}

kernel::vm_area_struct *Processes::map(task_struct *t, unsigned long start, unsigned long len,
                                       unsigned long vm_flags, const std::string &path,
                                       unsigned long pgoff, bool populate) {
    kernel::mm_struct *mm = kernel::get_task_mm(t);
    if (!mm)
        return nullptr;
    auto *vma = new kernel::vm_area_struct;
    vma->vm_start = start;
    vma->vm_end = start + len;
    vma->vm_flags = vm_flags;
    vma->vm_pgoff = pgoff;
    vma->vm_file = path.empty() ? nullptr : file(path);
    kernel::down_write(&mm->mmap_sem);
    kernel::insert_vm_struct(mm, vma);
    kernel::up_write(&mm->mmap_sem);
    if (populate)
        for (unsigned long a = start & kernel::PAGE_MASK; a < start + len; a += kernel::PAGE_SIZE)
            kernel::install_page(mm, a);
    kernel::mmput(mm);
    return vma;
}

void Processes::unmap(task_struct *t, unsigned long start) {
    kernel::mm_struct *mm = kernel::get_task_mm(t);
    if (!mm)
        return;
    kernel::down_write(&mm->mmap_sem);
    kernel::vm_area_struct *v = kernel::find_vma(mm, start);
    // find_vma() may return a mapping that merely contains start or lies above it; only one
    // beginning exactly there is removed, and always whole.
    if (v && v->vm_start == start) {
        for (unsigned long a = v->vm_start; a < v->vm_end; a += kernel::PAGE_SIZE)
            kernel::remove_page(mm, a);
        kernel::remove_vm_struct(mm, v);
    }
    kernel::up_write(&mm->mmap_sem);
    kernel::mmput(mm);
}

void Processes::drop_page(task_struct *t, unsigned long addr) {
    if (kernel::mm_struct *mm = kernel::get_task_mm(t)) {
        // The mapping itself stays, so the address is mapped but not present, and peek() and
        // poke() fail on it.
        kernel::remove_page(mm, addr);
        kernel::mmput(mm);
    }
}

kernel::page *Processes::page_at(task_struct *t, unsigned long addr) {
    kernel::mm_struct *mm = kernel::get_task_mm(t);
    if (!mm)
        return nullptr;
    kernel::page *p = nullptr;
    {
        kernel::SpinGuard g(&mm->page_table_lock);
        // A find, not an index, which would insert a null entry. The page is returned without a
        // reference, so it must stay installed while the caller uses it.
        auto it = mm->pages.find(addr & kernel::PAGE_MASK);
        if (it != mm->pages.end())
            p = it->second;
    }
    kernel::mmput(mm);
    return p;
}

// Looks the page up for each byte, so a range may cross pages: with 4096-byte pages, 4 bytes at
// 0x1ffe fill offsets 4094 and 4095, then 0 and 1 of the next. A missing page ends the copy with
// the earlier bytes already written. Mapping permissions are not consulted.
bool Processes::poke(task_struct *t, unsigned long addr, const void *src, size_t n) {
    auto *s = static_cast<const unsigned char *>(src);
    for (size_t i = 0; i < n; ++i) {
        kernel::page *p = page_at(t, addr + i);
        if (!p)
            return false;
        p->data[(addr + i) & (kernel::PAGE_SIZE - 1)] = s[i];
    }
    return true;
}

bool Processes::peek(task_struct *t, unsigned long addr, void *dst, size_t n) {
    auto *d = static_cast<unsigned char *>(dst);
    for (size_t i = 0; i < n; ++i) {
        kernel::page *p = page_at(t, addr + i);
        if (!p)
            return false;
        d[i] = p->data[(addr + i) & (kernel::PAGE_SIZE - 1)];
    }
    return true;
}

kernel::file *Processes::file(const std::string &path) { return files_.get(path); }

task_struct *Processes::find(pid_t pid) {
    kernel::table_guard g(lock_);
    auto it = live_.find(pid);
    // Null once the task is reaped; a dead leader that still has live threads is found.
    return it == live_.end() ? nullptr : it->second;
}

void Processes::script(kernel::utrace_call call, pid_t pid, std::vector<long> results) {
    kernel::table_guard g(lock_);
    // Adds behind results still waiting. Each matching call uses up one, and when the queue is
    // empty calls go through to utrace again, unless pid 0 has results left.
    auto &q = scripts_[{int(call), pid}];
    q.insert(q.end(), results.begin(), results.end());
}

size_t Processes::scripted_left() const {
    kernel::table_guard g(lock_);
    size_t n = 0;
    for (auto &kv : scripts_)
        n += kv.second.size();
    return n;
}

void Processes::fail_d_path(unsigned long nth, int err, bool persistent) {
    kernel::set_d_path_error(err);
    kernel::d_path_faults().arm(nth, persistent);
}

} // namespace sim
