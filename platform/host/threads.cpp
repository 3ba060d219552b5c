// Thread mirrors: a task_struct per traced thread, its registers while it
// is stopped, its name, and the ways it leaves a stop (resumed, or
// detached to run free).
#include <cstring>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <unistd.h>

#include "host/internal.h"
#include "kernel/regset.h"
#include "kernel/timer.h"
#include "kernel/uprobes.h"
#include "kernel/utrace.h"

namespace host {

Thread *thread_of(kernel::task_struct *t) {
    return static_cast<Thread *>(t->world);
}

Space *space_of(Thread *t) {
    return t->task.mm ? space_of(t->task.mm) : nullptr;
}

void Impl::free_thread(kernel::task_struct *t) {
    Thread *th = thread_of(t);
    if (th->comm_fd >= 0)
        ::close(th->comm_fd);
    delete th;
}

// The thread's own name now (prctl(PR_SET_NAME) and exec change it): one
// pread of its /proc comm file, kept open.
void Impl::refresh_comm(Thread *t) {
    if (t->comm_fd < 0)
        t->comm_fd =
            ::open(("/proc/" + std::to_string(t->tid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    char buf[kernel::TASK_COMM_LEN + 1];
    ssize_t n = t->comm_fd < 0 ? -1 : ::pread(t->comm_fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return;
    while (n > 0 && buf[n - 1] == '\n')
        --n;
    std::string c(buf, size_t(n));
    if (c == t->comm_seen)
        return;
    t->comm_seen = c;
    kernel::task_lock(&t->task);
    std::memset(t->task.comm, 0, sizeof t->task.comm);
    std::strncpy(t->task.comm, c.c_str(), kernel::TASK_COMM_LEN - 1);
    kernel::task_unlock(&t->task);
}

Thread *Impl::make_thread(pid_t tid, pid_t tgid, Thread *leader, kernel::mm_struct *mm,
                          kernel::task_struct *real_parent) {
    Thread *t = new_mirror(tid, tgid, leader, mm, real_parent);
    space_of(mm)->members.push_back(t);
    refresh_comm(t);
    threads[tid] = t;
    {
        kernel::table_guard g(lock);
        nthreads = threads.size();
    }
    kernel::task_link(&t->task);
    return t;
}

// A thread's mirror with a reference to mm, not yet on the task list.
Thread *Impl::new_mirror(pid_t tid, pid_t tgid, Thread *leader, kernel::mm_struct *mm,
                         kernel::task_struct *real_parent) {
    tracer_only();
    auto *t = new Thread;
    t->tid = tid;
    kernel::task_struct *k = &t->task;
    k->pid = tid;
    k->tgid = tgid;
    k->group_leader = leader ? &leader->task : k;
    k->real_parent = real_parent;
    kernel::atomic_set(&k->usage, 1);
    k->regs = &t->regs;
    k->regset_view = &kernel::user_x86_32_view;
    k->world = t;
    k->free_task = free_thread;
    INIT_LIST_HEAD(&k->tasks);
    INIT_LIST_HEAD(&k->thread_group);
    if (leader) {
        k->signal = leader->task.signal;
    } else {
        signals.emplace_back();
        k->signal = &signals.back();
    }
    kernel::atomic_inc(&k->signal->live);
    kernel::atomic_inc(&mm->mm_users);
    k->mm = mm;
    return t;
}

// Swaps the thread's address space for mm (one reference taken for it).
void Impl::set_space(Thread *t, kernel::mm_struct *mm) {
    if (Space *old = space_of(t))
        std::erase(old->members, t);
    if (mm) {
        kernel::atomic_inc(&mm->mm_users);
        space_of(mm)->members.push_back(t);
    }
    kernel::task_lock(&t->task);
    kernel::mm_struct *old = t->task.mm;
    t->task.mm = mm;
    kernel::task_unlock(&t->task);
    if (old)
        kernel::mmput(old);
}

bool Impl::fetch_regs(Thread *t) {
    if (t->regs_valid)
        return true;
    // Room for the x86-64 set too: the length the kernel gives back tells
    // a 32-bit tracee (the i386 layout, which is pt_regs' own) from a
    // 64-bit one (whose registers the module cannot use).
    alignas(8) unsigned char buf[27 * 8] = {};
    iovec iov{buf, sizeof buf};
    if (::ptrace(PTRACE_GETREGSET, t->tid, (void *)(uintptr_t)kernel::NT_PRSTATUS, &iov) < 0)
        return false;
    if (iov.iov_len != sizeof(kernel::pt_regs))
        return false;
    std::memcpy(&t->regs, buf, sizeof t->regs);
    t->regs_valid = true;
    return true;
}

void Impl::store_regs(Thread *t) {
    if (!t->regs_dirty)
        return;
    iovec iov{&t->regs, sizeof t->regs};
    ::ptrace(PTRACE_SETREGSET, t->tid, (void *)(uintptr_t)kernel::NT_PRSTATUS, &iov);
    t->regs_dirty = false;
}

bool Impl::wants_syscalls(Thread *t) {
    // ops null: the union of every engine's mask.
    unsigned long ev = kernel::utrace_task_events(&t->task, nullptr);
    if (!(ev & (UTRACE_EVENT(SYSCALL_ENTRY) | UTRACE_EVENT(SYSCALL_EXIT))))
        return false;
    // The mappings from the loader's rendezvous instead, where it has one.
    Space *s = cfg.syscalls_at_loader ? space_of(t) : nullptr;
    return !(s && watch_loader(t, s));
}

// A thread no engine follows any more runs free; but a dying thread stays
// until its death is seen, the root process until the session ends (so
// that its end is noticed), and every thread of a space with sites in it
// (an int3 met untraced would kill it).
bool Impl::unwanted(Thread *t) {
    if (!started || t->exit_reported || kernel::utrace_engine_count(&t->task) > 0 ||
        !t->calls.empty())
        return false;
    {
        kernel::table_guard g(lock);
        if (t->task.tgid == root)
            return false;
    }
    Space *s = space_of(t);
    return !s || s->sites.empty();
}

// NOTE: an interrupt can go unreported: one that reaches a thread just as
// it stops for something else is taken by that stop. One not answered in
// 50 ms is sent again.
void Impl::interrupt(Thread *t) {
    if (t->stopped || t->first_stop || t->deferred || t->trap_due)
        return;
    auto now = std::chrono::steady_clock::now();
    if (t->interrupting && now - t->interrupted_at < std::chrono::milliseconds(50))
        return;
    ::ptrace(PTRACE_INTERRUPT, t->tid, nullptr, nullptr);
    t->interrupting = true;
    t->interrupted_at = now;
}

void Impl::resume(Thread *t) {
    if (!t->stopped)
        return;
    if (!detaching && machine && ghostable(t)) {
        become_ghost(t);
        return;
    }
    if (detaching || unwanted(t)) {
        detach_thread(t);
        return;
    }
    store_regs(t);
    int sig = t->pending_sig;
    t->pending_sig = 0;
    t->regs_valid = false;
    t->stopped = false;
    t->quiesced = false;
    long req = wants_syscalls(t) ? PTRACE_SYSCALL : PTRACE_CONT;
    ::ptrace(__ptrace_request(req), t->tid, nullptr, (void *)(uintptr_t)sig);
}

// The thread runs free; its mirror leaves the task list. Its open calls
// are forgotten (the sites go with the space or at the detach of all). One
// with a trap of ours on its way stops for it first, and goes from there.
void Impl::detach_thread(Thread *t) {
    if (take_trap_in_flight(t))
        return;
    HDBG("%d: detach (engines %d)\n", t->tid, kernel::utrace_engine_count(&t->task));
    agent_let_go(t);
    store_regs(t);
    // Let go in the middle of a session (no engine wants it) as at its
    // end: with the command's CPUs, not the one --pin gave it.
    restore_affinity(t->tid);
    ::ptrace(PTRACE_DETACH, t->tid, nullptr, (void *)(uintptr_t)t->pending_sig);
    forget(t);
}

void Impl::unlink_mirror(Thread *t) {
    tracer_only();
    kernel::task_struct *k = &t->task;
    kernel::utrace_report_reap(k);
    kernel::task_unlink(k);
    set_space(t, nullptr);
    // Its children are the machine's now (the kernel gives them to init).
    for (auto *table : {&threads, &ghosts})
        for (auto &[tid, o] : *table)
            if (o->task.real_parent == k)
                o->task.real_parent = nullptr;
}

// Drops the mirror: off the list and out of our table.
void Impl::forget(Thread *t) {
    tracer_only();
    drop_returns(t);
    threads.erase(t->tid);
    {
        kernel::table_guard g(lock);
        nthreads = threads.size();
    }
    kernel::task_struct *k = &t->task;
    if (Space *s = space_of(t)) {
        std::erase(s->members, t);
        std::erase_if(s->hold_queue, [t](const HoldOp &op) { return op.tid == t->tid; });
        if (s->holder == t->tid)
            s->holder = 0;
    }
    unlink_mirror(t);
    if (kernel::thread_group_leader(k))
        unpublish_space(k->tgid);
    kernel::put_task_struct(k);
}

bool Impl::holds(Thread *t) {
    if (detaching)
        return false;
    if (holding || t->stepping || kernel::utrace_task_stopped(&t->task))
        return true;
    Space *s = space_of(t);
    return s && (s->gathering || (s->held() && s->holder != t->tid));
}

void Impl::settle(Thread *t) {
    if (!t->stopped)
        return;
    if (t->to_release && !detaching) {
        become_ghost(t);
        return;
    }
    Space *s = space_of(t);
    if (!detaching && !t->quiesced && !(s && s->gathering) &&
        kernel::utrace_task_stopped(&t->task)) {
        t->quiesced = true;
        fetch_regs(t);
        if (t->task.mm)
            load_regions(t->task.mm, t->tid);
        refresh_comm(t);
        kernel::utrace_safe_point(&t->task);
    }
    if (!holds(t))
        resume(t);
}

} // namespace host
