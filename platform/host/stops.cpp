// What a stop means. PTRACE_SEIZE with fork/vfork/clone/exec/exit events:
// a fork child gets its own space mirror with the parent's int3s taken out
// of its copy before it first runs, then the clone is reported in the
// parent; exec gives a new space mirror, forgets the old image's probes
// and reports the exec; the exit event gives the exit and death reports;
// the reaped death takes the mirror off the task list. System-call stops
// are asked only while an engine wants them; a group stop is left to job
// control (PTRACE_LISTEN).
#include <csignal>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/internal.h"
#include "kernel/uprobes.h"
#include "kernel/utrace.h"

namespace host {

void Impl::exit_reports(Thread *t, int status) {
    if (t->exit_reported)
        return;
    t->exit_reported = true;
    // Its open calls never return now; it runs no more user code, so it no
    // longer counts for holding its space.
    drop_returns(t);
    if (Space *s = space_of(t)) {
        std::erase(s->members, t);
        std::erase_if(s->hold_queue, [t](const HoldOp &op) { return op.tid == t->tid; });
    }
    t->stepping = 0;
    if (t->vfork_parent) {
        auto p = threads.find(t->vfork_parent);
        agent_vfork(p == threads.end() ? nullptr : p->second, t, false);
    }
    agent_forget_thread(t);
    kernel::exit_task(&t->task, status, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void Impl::on_death(Thread *t, WaitStatus st) {
    if (t->step_sent)
        step_done(t);
    exit_reports(t, st.raw());
    pid_t tid = t->tid;
    forget(t);
    note_root_death(tid, st);
}

void Impl::note_root_death(pid_t tid, WaitStatus st) {
    kernel::table_guard g(lock);
    if (tid == root && !root_done) {
        root_done = true;
        root_status = st.raw();
        cv.notify_all();
    }
}

namespace {

// The flags of the clone a thread stopped in (at its fork, vfork or clone
// event), from its registers: i386 clone(flags=ebx, stack=ecx, ptid=edx,
// tls=esi, ctid=edi), or clone3's struct at ebx. False when unknown.
bool clone_flags(Space *s, const kernel::pt_regs &r, unsigned long *flags) {
    switch (r.orig_ax) {
    case 2: // fork
        *flags = SIGCHLD;
        return true;
    case 190: // vfork
        *flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
        return true;
    case 120: // clone
        *flags = r.bx;
        return true;
    case 435: { // clone3: its flags are the struct's first 8 bytes
        uint64_t f = 0;
        if (!s || !s->read(remote_ptr<uint64_t>(r.bx), &f))
            return false;
        *flags = (unsigned long)f;
        return true;
    }
    default:
        return false;
    }
}

} // namespace

void Impl::on_clone(Thread *parent, int event) {
    unsigned long msg = 0;
    ::ptrace(PTRACE_GETEVENTMSG, parent->tid, nullptr, &msg);
    pid_t ctid = pid_t(msg);
    std::string tg = status_field(ctid, "Tgid");
    pid_t ctgid = tg.empty() ? ctid : pid_t(std::stol(tg));
    bool thread = ctgid == parent->task.tgid && event == PTRACE_EVENT_CLONE;
    bool shared_vm = thread || event == PTRACE_EVENT_VFORK ||
                     ::syscall(SYS_kcmp, parent->tid, ctid, 1 /* KCMP_VM */, 0, 0) == 0;
    unsigned long flags = 0;
    if (thread)
        flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
    else if (event == PTRACE_EVENT_VFORK)
        flags = CLONE_VFORK | CLONE_VM;
    else if (shared_vm)
        flags = CLONE_VM;
    Thread *child;
    Space *ps = space_of(parent);
    if (shared_vm && parent->task.mm) {
        Thread *leader = thread ? thread_of(parent->task.group_leader) : nullptr;
        child = make_thread(ctid, ctgid, leader, parent->task.mm,
                            thread ? parent->task.real_parent : &parent->task);
        if (!thread)
            publish_space(ctgid, parent->task.mm);
    } else {
        kernel::mm_struct *mm = new_space(ctid);
        child = make_thread(ctid, ctid, nullptr, mm, &parent->task);
        publish_space(ctid, mm);
        kernel::mmput(mm);
        // The copy keeps none of the parent's sites: the module places its
        // own in the child if it wants them.
        if (ps) {
            restore_text(space_of(mm), ps);
            space_of(mm)->pops = ps->pops; // the same code
            uint32_t size = 0;
            if (uint32_t at = agent_region(ps, &size)) {
                child->agent_clean = true;
                child->agent_clean_at = at;
                child->agent_clean_size = size;
            }
        }
    }
    if (event == PTRACE_EVENT_VFORK) {
        parent->in_vfork = true;
        agent_vfork(parent, child, true);
    } else if (shared_vm) {
        // A thread, or a process sharing the mm: whether it has a TLS block
        // of its own decides whether its key tells it from its parent (a
        // clone with unknown flags is taken for one that gave it none).
        unsigned long real = 0;
        if (!fetch_regs(parent) || !clone_flags(ps, parent->regs, &real))
            real = 0;
        agent_clone(parent, child, real);
    }
    child->stopped = false;
    child->first_stop = true;
    kernel::utrace_report_clone(&parent->task, flags, &child->task);
    auto it = early.find(ctid);
    if (it != early.end()) {
        WaitStatus st = it->second;
        early.erase(it);
        // A death kept for an id that names a live thread again was an
        // earlier thread's (its creating event never came: its process
        // was killed in the clone).
        if (!st.dead() || ::syscall(SYS_tgkill, ctgid, ctid, 0) != 0)
            dispatch(child, st);
    }
}

Thread *Impl::on_exec(Thread *t) {
    unsigned long former = 0;
    ::ptrace(PTRACE_GETEVENTMSG, t->tid, nullptr, &former);
    if (pid_t(former) != t->tid) {
        // A thread other than the leader exec'd: the kernel gave it the
        // leader's id and the leader is gone without a death of its own.
        // The thread that exec'd goes on (its engines with it) as the
        // process's one thread, under the leader's id.
        auto it = threads.find(pid_t(former));
        if (it != threads.end()) {
            Thread *ex = it->second;
            Thread *leader = t;
            pid_t tgid = leader->tid;
            exit_reports(leader, 0);
            kernel::task_unlink(&ex->task);
            threads.erase(ex->tid);
            forget(leader); // off the lists; its space is unpublished with it
            ex->tid = tgid;
            ex->task.pid = tgid;
            ex->task.group_leader = &ex->task;
            ex->stopped = true;
            threads[tgid] = ex;
            kernel::task_link(&ex->task);
            t = ex;
        }
    }
    kernel::task_struct *k = &t->task;
    t->exec_watch = false;
    t->interrupting = false;
    t->to_release = false; // a new image: what it needs is decided afresh
    if (Space *old = space_of(t))
        old->exec_pending = 0;
    if (t->vfork_parent) {
        auto p = threads.find(t->vfork_parent);
        agent_vfork(p == threads.end() ? nullptr : p->second, t, false);
    }
    agent_forget_thread(t);
    t->key = 0;
    t->key_noted = false;
    drop_returns(t);
    // The old image's probes are gone with it; the task finder places its
    // own afresh in the new one.
    kernel::uprobe_forget_process(k->tgid);
    kernel::mm_struct *mm = new_space(t->tid);
    set_space(t, mm);
    kernel::mmput(mm);
    publish_space(k->tgid, mm);
    refresh_comm(t);
    fetch_regs(t);
    kernel::utrace_report_exec(k, nullptr, nullptr, &t->regs);
    return t;
}

void Impl::on_syscall(Thread *t) {
    // The first byte of the kernel's syscall info is its op: 1 entry, 2 exit.
    alignas(8) unsigned char info[128] = {};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, t->tid, (void *)sizeof info, info) <= 0)
        return;
    if (!fetch_regs(t) || agent_owns(space_of(t), t->regs.ip))
        return; // the agent's own calls are not the program's
    if (info[0] == 1) {
        kernel::utrace_report_syscall_entry(&t->task, &t->regs);
    } else if (info[0] == 2) {
        // The regions the exit report looks up are the ones the call made
        // (i386 mmap, munmap, mprotect, mmap2).
        const long no = long(int32_t(t->regs.orig_ax));
        if (t->task.mm && (no == 90 || no == 91 || no == 125 || no == 192))
            load_regions(t->task.mm, t->tid);
        kernel::utrace_report_syscall_exit(&t->task, &t->regs);
    }
}

void Impl::on_signal(Thread *t, int sig) {
    if (sig == SIGTRAP && (on_agent_trap(t) || (our_int3(t) && on_breakpoint(t))))
        return;
    if (sig == SIGSEGV && agent_rdtsc_fault(t))
        return;
    HDBG("%d: signal %d at %#x\n", t->tid, sig, fetch_regs(t) ? t->regs.ip : 0u);
    t->pending_sig = sig;
}

// A job-control stop: it stays stopped as job control wants. While we
// detach, or let a process go back to a ghost, it is let go in that state
// (it goes on at SIGCONT).
void Impl::on_group_stop(Thread *t) {
    t->interrupting = false;
    t->first_stop = false;
    if (detaching || t->to_release || t->exec_watch) {
        t->stopped = true;
        t->listening = false;
        if (detaching)
            detach_thread(t);
        else if (t->exec_watch)
            exec_returned(t); // a group stop comes only once a failed exec has returned
        else
            become_ghost(t);
        return;
    }
    t->stopped = false;
    t->listening = true;
    ::ptrace(PTRACE_LISTEN, t->tid, nullptr, nullptr);
}

void Impl::dispatch(Thread *t, WaitStatus st) {
    HDBG("%d: %s sig %d event %d\n", t->tid, wait_type_name(st.type()), st.stop_sig(),
         st.ptrace_event());
    t->regs_valid = false;
    // What the thread recorded before it stopped comes first (its exit
    // report after every hit it made, a return trap after its entry),
    // with the record it was in the middle of, if any.
    if (!st.dead())
        agent_finish_record(t, st.type() == WaitStatus::SIGNAL_STOP && st.stop_sig() == SIGSEGV);
    drain(space_of(t));
    switch (st.type()) {
    case WaitStatus::EXIT:
    case WaitStatus::FATAL_SIGNAL:
        on_death(t, st);
        return;
    case WaitStatus::GROUP_STOP:
        on_group_stop(t);
        return;
    default:
        break;
    }
    t->stopped = true;
    t->listening = false;
    t->trap_due = false;
    // Any stop takes the place of an interrupt still pending (the kernel
    // drops a pending PTRACE_INTERRUPT at every trap): none comes after it.
    t->interrupting = false;
    if (st.interrupt_stop()) {
        t->first_stop = false;
        if (t->exec_watch) {
            // Back from an exec we let through, in the old image: it failed.
            exec_returned(t);
            settle(t);
            return;
        }
    }
    agent_clean_child(t);
    agent_note_thread(t);
    if (t->step_sent) {
        if (st.type() == WaitStatus::SIGNAL_STOP && st.stop_sig() == SIGTRAP) {
            step_done(t);
            settle(t);
            return;
        }
        if (st.type() == WaitStatus::SIGNAL_STOP || st.interrupt_stop()) {
            // Stopped before the step ran (a signal on its way in, a late
            // interrupt): step again; the signal goes in after.
            if (st.type() == WaitStatus::SIGNAL_STOP)
                t->pending_sig = st.stop_sig();
            t->stopped = false;
            ::ptrace(PTRACE_SINGLESTEP, t->tid, nullptr, nullptr);
            return;
        }
        step_done(t); // an event of the stepped instruction itself
    }
    switch (st.type()) {
    case WaitStatus::PTRACE_EVENT:
        switch (st.ptrace_event()) {
        case PTRACE_EVENT_FORK:
        case PTRACE_EVENT_VFORK:
        case PTRACE_EVENT_CLONE:
            if (holding && !detaching) {
                // Attached, the session not started: the engines that
                // follow clones are not there yet. The clone waits (and
                // the thread with it) until release().
                held_clones.push_back({t->tid, st});
                return;
            }
            on_clone(t, st.ptrace_event());
            break;
        case PTRACE_EVENT_VFORK_DONE:
            t->in_vfork = false;
            break;
        case PTRACE_EVENT_EXEC:
            t = on_exec(t);
            break;
        case PTRACE_EVENT_EXIT: {
            unsigned long code = 0;
            ::ptrace(PTRACE_GETEVENTMSG, t->tid, nullptr, &code);
            exit_reports(t, int(code));
            break;
        }
        default:
            break;
        }
        break;
    case WaitStatus::SYSCALL_STOP:
        on_syscall(t);
        break;
    case WaitStatus::SIGNAL_STOP:
        on_signal(t, st.stop_sig());
        break;
    default:
        break;
    }
    settle(t);
}

} // namespace host
