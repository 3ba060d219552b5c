// The rest of the machine (-a). Every process of it is mirrored on the task
// list, so that a start scan sees them all, but only a process that runs
// the target is ever traced:
//
// - A ghost is the mirror of a thread we do not trace: a task_struct with
//   a map that holds its executable's region only (what matching a path
//   needs), read from /proc and never through ptrace. Engines attach to it
//   as to any task; that is bookkeeping here and nothing more. Ghosts are
//   read from /proc before the session starts, and later when an exec of
//   the target names a process we have not seen (with the ancestors it
//   needs, each one's clone reported from its parent's mirror, so that the
//   engines reach it as they would have at the fork).
// - When an engine wants a ghost stopped (the task finder does so to place
//   probes: it stops the thread and works in its quiesce report), its whole
//   process is seized and held, and the stop is delivered once every one of
//   its threads has stopped.
// - An exec of the target anywhere opens the file with an exec-permission
//   mark of a fanotify group on it. The kernel holds the exec'ing thread in
//   the open until the group answers: the tracer seizes the process first,
//   so that it stops at PTRACE_EVENT_EXEC in the new image, before its
//   first instruction, and the exec is reported as for any traced thread.
//   The exec'ing thread is also interrupted: the interrupt goes with its
//   exec stop, or, if the exec fails after the open, stops it back in the
//   old image, and the process is let go again.
// - A traced process no engine needs traced any more (it exec'd another
//   program, no probe is left in it) goes back to being a ghost: it is
//   detached with nothing of ours left in it.
// - Ghosts whose process is gone are reaped (their death reported) when a
//   look at /proc (every second) no longer finds them, or when their
//   number turns up for another process.
//
// NOTE: pid reuse. A ghost's number names its thread only as long as the
// process's start time (/proc/PID/stat) is the one we read: a mirror whose
// process started at another time is an old one, reaped before anything
// else is done with the number.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/internal.h"
#include "kernel/utrace.h"

namespace host {

namespace {

constexpr unsigned long THREAD_CLONE_FLAGS =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
constexpr unsigned PF_KTHREAD_FLAG = 0x00200000; // /proc stat's flags: a kernel thread
constexpr auto SCAN_EVERY = std::chrono::seconds(1);

// A small /proc file read with one read(2) (a stream read throws when the
// process ends under it). Empty when it cannot be read.
std::string read_small(const std::string &path) {
    char buf[4096];
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// The numeric entries of a /proc directory, in order.
std::vector<pid_t> list_pids(const std::string &dir) {
    std::vector<pid_t> out;
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
    while (dirent *e = d ? ::readdir(d.get()) : nullptr) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        char *end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        if (end && *end == 0 && v > 0)
            out.push_back(pid_t(v));
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Stat {
    char state = 0;
    pid_t ppid = 0;
    unsigned flags = 0;
    long threads = 0;
    unsigned long long start = 0;
    unsigned long startcode = 0, endcode = 0;
    std::string comm;
};

// /proc/PID/stat: the name is in parentheses and may hold anything, so the
// fields are counted from the last ')'.
bool read_stat(pid_t pid, Stat *st) {
    std::string s = read_small("/proc/" + std::to_string(pid) + "/stat");
    size_t open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    st->comm = s.substr(open + 1, close - open - 1);
    std::vector<std::string> f;
    for (size_t at = close + 1; at < s.size();) {
        at = s.find_first_not_of(" \n", at);
        if (at == std::string::npos)
            break;
        size_t end = s.find_first_of(" \n", at);
        if (end == std::string::npos)
            end = s.size();
        f.push_back(s.substr(at, end - at));
        at = end;
    }
    if (f.size() < 25)
        return false;
    // From the state on: state 0, ppid 1, flags 6, num_threads 17,
    // starttime 19, startcode 23, endcode 24.
    auto num = [&](size_t i) { return std::strtoull(f[i].c_str(), nullptr, 10); };
    st->state = f[0][0];
    st->ppid = pid_t(num(1));
    st->flags = unsigned(num(6));
    st->threads = long(num(17));
    st->start = num(19);
    st->startcode = (unsigned long)num(23);
    st->endcode = (unsigned long)num(24);
    return true;
}

// Tgid and TracerPid of a thread (0, 0: it is gone).
std::pair<pid_t, pid_t> tgid_and_tracer(pid_t tid) {
    std::string s = "\n" + read_small("/proc/" + std::to_string(tid) + "/status");
    auto field = [&](const char *name) -> pid_t {
        std::string key = std::string("\n") + name + ":";
        size_t at = s.find(key);
        return at == std::string::npos ? 0 : pid_t(std::atol(s.c_str() + at + key.size()));
    };
    return {field("Tgid"), field("TracerPid")};
}

std::vector<ProcInfo> read_machine(pid_t self) {
    std::vector<ProcInfo> out;
    for (pid_t pid : list_pids("/proc")) {
        ProcInfo p;
        if (pid != self && read_process(pid, &p))
            out.push_back(std::move(p));
    }
    return out;
}

bool has_cap(const __user_cap_data_struct *data, int cap) {
    return (data[cap / 32].effective >> (cap % 32)) & 1;
}

void respond(int fan, int fd) {
    fanotify_response r{};
    r.fd = fd;
    r.response = FAN_ALLOW;
    ssize_t n = ::write(fan, &r, sizeof r);
    (void)n; // an event whose process is gone may be refused: it needs no answer
    ::close(fd);
}

} // namespace

bool read_process(pid_t tgid, ProcInfo *p) {
    Stat st;
    if (!read_stat(tgid, &st) || (st.flags & PF_KTHREAD_FLAG))
        return false;
    // A zombie leader whose threads live on is a live process.
    if ((st.state == 'Z' && st.threads <= 1) || st.state == 'X' || st.state == 'x')
        return false;
    p->tgid = tgid;
    p->ppid = st.ppid;
    p->start = st.start;
    p->startcode = st.startcode;
    p->endcode = st.endcode;
    p->comm = st.comm;
    p->exe = proc_link(tgid, "exe");
    p->tids = list_pids("/proc/" + std::to_string(tgid) + "/task");
    std::erase(p->tids, tgid);
    p->tids.insert(p->tids.begin(), tgid);
    return true;
}

// ---------------------------------------------------------------------
// The exec watch's open events

uint64_t ExecWatch::add(int fd) {
    std::lock_guard<std::mutex> g(lock);
    uint64_t n = next++;
    open[n] = {fd, std::chrono::steady_clock::now()};
    return n;
}

bool ExecWatch::is_open(uint64_t n) {
    std::lock_guard<std::mutex> g(lock);
    return open.count(n) > 0;
}

void ExecWatch::answer(uint64_t n) {
    std::lock_guard<std::mutex> g(lock);
    auto it = open.find(n);
    if (it == open.end())
        return;
    respond(fan, it->second.fd);
    open.erase(it);
}

void ExecWatch::answer_older(std::chrono::steady_clock::duration age, bool are_late) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(lock);
    for (auto it = open.begin(); it != open.end();) {
        if (now - it->second.since < age) {
            ++it;
            continue;
        }
        HDBG(
            "exec check %llu answered by the watch after %lld ms\n", (unsigned long long)it->first,
            (long long)std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second.since)
                .count());
        respond(fan, it->second.fd);
        it = open.erase(it);
        late += are_late;
    }
}

// ---------------------------------------------------------------------
// Ghosts

kernel::mm_struct *Impl::ghost_space(const ProcInfo &p) {
    auto *s = new Space; // memfd stays -1: a ghost's memory is neither read nor written
    kernel::mm_struct *mm = kernel::mm_alloc();
    mm->world = s;
    mm->fault = fault;
    mm->release = release_mm;
    if (!p.exe.empty() && p.exe[0] == '/') {
        auto *v = new kernel::vm_area_struct;
        v->vm_start = p.startcode & kernel::PAGE_MASK;
        v->vm_end = (p.endcode + kernel::PAGE_SIZE - 1) & kernel::PAGE_MASK;
        if (v->vm_end <= v->vm_start)
            v->vm_end = v->vm_start + kernel::PAGE_SIZE;
        v->vm_flags = kernel::VM_READ | kernel::VM_MAYREAD | kernel::VM_EXEC | kernel::VM_MAYEXEC |
                      kernel::VM_EXECUTABLE;
        v->vm_file = file(p.exe);
        kernel::down_write(&mm->mmap_sem);
        kernel::insert_vm_struct(mm, v);
        kernel::up_write(&mm->mmap_sem);
    }
    return mm;
}

Thread *Impl::make_ghost(pid_t tid, pid_t tgid, Thread *leader, kernel::mm_struct *mm,
                         kernel::task_struct *real_parent, const char *comm,
                         unsigned long long start) {
    if (auto it = ghosts.find(tid); it != ghosts.end()) {
        // An old mirror under this number: its thread is gone (and with a
        // leader's number, its whole process).
        Thread *old = it->second;
        if (old->tid == old->task.tgid)
            reap_process(old->task.tgid);
        else
            drop_ghost(old, true);
    }
    Thread *t = new_mirror(tid, tgid, leader, mm, real_parent);
    t->ghost.store(true);
    t->ghost_since = std::chrono::steady_clock::now();
    t->start_time = start;
    std::strncpy(t->task.comm, comm, kernel::TASK_COMM_LEN - 1);
    ghosts[tid] = t;
    kernel::task_link(&t->task);
    return t;
}

// A process's mirror, with its threads, `parent` the leader's real
// parent; the leader's clone is reported from `born_of` (its parent, or the
// stand-in for a parent that is gone, see mirror_lineage), the others' from
// the leader. Before the session starts nothing hears of them; the start
// scan then finds them.
Thread *Impl::mirror_process(const ProcInfo &p, kernel::task_struct *parent,
                             kernel::task_struct *born_of) {
    tracer_only();
    kernel::mm_struct *mm = ghost_space(p);
    Thread *leader = make_ghost(p.tgid, p.tgid, nullptr, mm, parent, p.comm.c_str(), p.start);
    HDBG("%d: ghost (%s, parent %d, born of %d)\n", p.tgid, p.exe.c_str(), parent ? parent->pid : 0,
         born_of ? born_of->pid : 0);
    if (born_of)
        kernel::utrace_report_clone(born_of, 0, &leader->task);
    for (pid_t tid : p.tids) {
        if (tid == p.tgid || threads.count(tid))
            continue;
        Thread *t = make_ghost(tid, p.tgid, leader, mm, parent, p.comm.c_str(), p.start);
        kernel::utrace_report_clone(&leader->task, THREAD_CLONE_FLAGS, &t->task);
    }
    kernel::mmput(mm);
    return leader;
}

// The machine as read from /proc before the session starts: a ghost for
// each process we do not trace yet, in the order of their numbers (the
// kernel's order of creation, but for numbers that wrapped), and their
// parents linked once all are there.
void Impl::mirror_machine(const std::vector<ProcInfo> &procs,
                          std::chrono::steady_clock::time_point read_at) {
    tracer_only();
    std::vector<const ProcInfo *> born;
    std::vector<pid_t> live;
    for (const ProcInfo &p : procs) {
        live.push_back(p.tgid);
        if (threads.count(p.tgid))
            continue;
        if (Thread *g = find_process(p.tgid)) {
            if (!g->ghost || g->start_time == p.start)
                continue;
            reap_process(p.tgid);
        }
        mirror_process(p, nullptr, nullptr);
        born.push_back(&p);
    }
    for (const ProcInfo *p : born) {
        Thread *parent = find_process(p->ppid);
        for (pid_t tid : p->tids)
            if (auto it = ghosts.find(tid); it != ghosts.end() && parent)
                it->second->task.real_parent = &parent->task;
    }
    std::sort(live.begin(), live.end());
    reap_vanished(live, read_at);
}

Thread *Impl::find_process(pid_t tgid) {
    if (auto it = threads.find(tgid); it != threads.end() && it->second->task.tgid == tgid)
        return it->second;
    if (auto it = ghosts.find(tgid); it != ghosts.end() && it->second->task.tgid == tgid)
        return it->second;
    return nullptr;
}

// Every mirror of the process, traced or ghost.
std::vector<Thread *> Impl::mirrors_of(pid_t tgid) {
    std::vector<Thread *> out;
    for (auto &[tid, t] : threads)
        if (t->task.tgid == tgid)
            out.push_back(t);
    for (auto &[tid, t] : ghosts)
        if (t->task.tgid == tgid)
            out.push_back(t);
    return out;
}

// A ghost leaves the task list: with its death reported when its thread
// is gone (`died`), without when the world lets go of the machine.
void Impl::drop_ghost(Thread *t, bool died) {
    tracer_only();
    ghosts.erase(t->tid);
    kernel::task_struct *k = &t->task;
    if (Space *s = space_of(t))
        std::erase(s->members, t);
    if (died && !t->exit_reported) {
        t->exit_reported = true;
        kernel::exit_task(k, 0, 0);
    }
    unlink_mirror(t);
    kernel::put_task_struct(k);
}

// The ghosts of a process that is gone: its other threads first, then its
// leader (the last of its group to leave the task list).
void Impl::reap_process(pid_t tgid) {
    std::vector<Thread *> gone;
    for (Thread *t : mirrors_of(tgid))
        if (t->ghost)
            gone.push_back(t);
    std::stable_partition(gone.begin(), gone.end(),
                          [](Thread *t) { return t->tid != t->task.tgid; });
    for (Thread *t : gone)
        drop_ghost(t, true);
}

// The ghosts of processes missing from a list of /proc read at read_at
// (sorted), but for those mirrored since: the list may predate them.
void Impl::reap_vanished(const std::vector<pid_t> &live,
                         std::chrono::steady_clock::time_point read_at) {
    tracer_only();
    std::set<pid_t> gone;
    for (auto &[tid, t] : ghosts)
        if (t->ghost_since < read_at && !std::binary_search(live.begin(), live.end(), t->task.tgid))
            gone.insert(t->task.tgid);
    for (pid_t tgid : gone)
        reap_process(tgid);
}

void Impl::drop_all_ghosts() {
    tracer_only();
    std::vector<Thread *> all;
    for (auto &[tid, t] : ghosts)
        all.push_back(t);
    std::stable_partition(all.begin(), all.end(), [](Thread *t) { return t->tid != t->task.tgid; });
    for (Thread *t : all)
        drop_ghost(t, false);
}

// A ghost that engines hear the clones of, to report the birth of a
// process whose own parent we never saw: a process leader that no engine
// holds stopped (so it is not one being taken for the target) and that is
// not the target's (an unseizable one). Null when there is none.
kernel::task_struct *Impl::stand_in_parent() {
    tracer_only();
    Thread *best = nullptr;
    for (auto &[tid, g] : ghosts) {
        if (g->tid != g->task.tgid || g->unseizable || g->task.pid <= 1 ||
            kernel::utrace_task_stopped(&g->task) ||
            !(kernel::utrace_task_events(&g->task, nullptr) & UTRACE_EVENT(CLONE)))
            continue;
        if (!best || g->tid < best->tid)
            best = g; // the same one each time, whatever the table's order
    }
    return best ? &best->task : nullptr;
}

// The mirror of a process that an exec names, made if it is not there
// yet: with the ancestors it needs up to one we have (each born from its
// parent's mirror), or from nothing when none is left (its ancestors are
// gone, or it descends from orvik-run, which is not mirrored).
//
// NOTE: a process whose parent ended before we saw it (adopted by process
// 1, which no engine follows, or by nothing we mirror) was born, on the
// kernel the module is written for, of a process whose clone the task
// finder heard: every process but the first is, once the session runs,
// and ghosts' forks are never seen here. So its birth is reported from a
// stand-in that engines follow, with its real parent kept as it is: the
// task finder's engine then reaches it, and its exec of the target is
// heard. The stand-in's own program is not the target, so its clone
// report attaches nothing else.
Thread *Impl::mirror_lineage(pid_t tgid) {
    tracer_only();
    pid_t self = ::getpid();
    std::vector<ProcInfo> chain;
    Thread *top = nullptr;
    for (pid_t pid = tgid; pid > 0 && pid != self && chain.size() < 64;) {
        ProcInfo p;
        if (!read_process(pid, &p))
            break;
        if (Thread *m = find_process(pid)) {
            if (!m->ghost || !m->start_time || m->start_time == p.start) {
                top = m;
                break;
            }
            reap_process(pid); // an old mirror under a number used again
        }
        pid = p.ppid;
        chain.push_back(std::move(p));
    }
    Thread *made = top;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        kernel::task_struct *parent = made ? &made->task : nullptr;
        kernel::task_struct *born_of = parent;
        if (it == chain.rbegin() && started &&
            !(parent && (kernel::utrace_task_events(parent, nullptr) & UTRACE_EVENT(CLONE))))
            born_of = stand_in_parent();
        made = mirror_process(*it, parent, born_of);
    }
    return chain.empty() ? top : made;
}

// ---------------------------------------------------------------------
// Ghosts become traced, and back

void Impl::make_real(Thread *t, kernel::mm_struct *mm) {
    ghosts.erase(t->tid);
    t->ghost.store(false);
    t->stopped = t->first_stop = t->interrupting = t->listening = t->quiesced = false;
    t->regs_valid = t->regs_dirty = false;
    t->to_release = t->exec_watch = false;
    set_space(t, mm);
    threads[t->tid] = t;
    {
        kernel::table_guard g(lock);
        nthreads = threads.size();
    }
    t->comm_seen.clear();
    refresh_comm(t);
}

// Seizes every thread of a mirrored process (PTRACE_SEIZE: nothing stops)
// and makes their mirrors traced ones, with the process's whole map. With
// `gather`, every thread is interrupted and the process held until all
// have stopped. A process that cannot be seized whole is let go again (a
// probe in a thread we do not trace would kill it). 0, or a negative error
// (-ESRCH: the process is gone) with the reason in *why.
int Impl::seize_process(pid_t tgid, bool gather, std::string *why) {
    tracer_only();
    if (tgid == ::getpid())
        return -EPERM;
    std::string us = std::to_string(tracer_tid.load());
    std::string dir = "/proc/" + std::to_string(tgid) + "/task";
    std::vector<pid_t> seized;
    int err = 0;
    for (bool more = true; more && !err;) {
        more = false;
        for (pid_t tid : list_pids(dir)) {
            if (threads.count(tid) || std::find(seized.begin(), seized.end(), tid) != seized.end())
                continue;
            if (::ptrace(PTRACE_SEIZE, tid, nullptr, (void *)seize_options()) == 0) {
                seized.push_back(tid);
                more = true;
                continue;
            }
            int e = errno;
            if (e == ESRCH)
                continue;
            if (e == EPERM) {
                // A thread that has ended, or one of ours whose clone we
                // have not seen yet, is no refusal.
                std::string state = status_field(tid, "State");
                if (state.empty() || state[0] == 'Z' || state[0] == 'X' ||
                    status_field(tid, "TracerPid") == us)
                    continue;
            }
            err = e;
            *why = explain_ptrace_error(tid, e);
            break;
        }
    }
    std::vector<Thread *> traced;
    for (auto &[tid, t] : threads)
        if (t->task.tgid == tgid)
            traced.push_back(t);
    if (seized.empty() && traced.empty())
        return err ? -err : -ESRCH;

    kernel::mm_struct *mm = get_space(tgid);
    if (!mm) {
        pid_t from =
            seized.empty() || std::count(seized.begin(), seized.end(), tgid) ? tgid : seized[0];
        mm = new_space(from);
        publish_space(tgid, mm);
        agent_adopt(space_of(mm), tgid); // what a killed tracer left in its text
    }
    Thread *leader = find_process(tgid);
    for (pid_t tid : seized) {
        Thread *t = nullptr;
        if (auto g = ghosts.find(tid); g != ghosts.end()) {
            Thread *old = g->second;
            if (old->task.tgid == tgid)
                t = old;
            else if (old->tid == old->task.tgid)
                reap_process(old->task.tgid); // its number is this thread's now
            else
                drop_ghost(old, true);
        }
        if (t) {
            make_real(t, mm);
        } else if (!leader) {
            t = make_thread(tid, tgid, nullptr, mm, nullptr);
            if (tid == tgid)
                leader = t;
        } else {
            // A thread born since we looked: its clone, as the leader's.
            t = make_thread(tid, tgid, leader, mm, leader->task.real_parent);
            kernel::utrace_report_clone(&leader->task, THREAD_CLONE_FLAGS, &t->task);
        }
        traced.push_back(t);
    }
    // Ghost threads of it that have ended since.
    for (Thread *g : mirrors_of(tgid))
        if (g->ghost && g->tid != tgid &&
            read_small(dir + "/" + std::to_string(g->tid) + "/stat").empty())
            drop_ghost(g, true);
    Space *s = space_of(mm);
    kernel::mmput(mm);
    HDBG("%d: seized %zu threads%s%s\n", tgid, seized.size(), gather ? ", held" : "",
         err ? ", to let go" : "");
    if (err) {
        release_process(tgid);
        return -err;
    }
    if (gather) {
        s->gathering = true;
        for (Thread *t : traced)
            interrupt(t);
    }
    return 0;
}

void Impl::note_untraceable(pid_t tgid, const std::string &why) {
    if (Thread *l = find_process(tgid))
        l->unseizable = true;
    HDBG("%d: cannot be traced: %s\n", tgid, why.c_str());
    kernel::table_guard g(lock);
    if (untraceable++ == 0)
        untraceable_why = why;
}

// A traced thread that nothing needs traced any more (machine mode): no
// engine wants it stopped or its system calls, no probe or open call is
// in its space, and it is not in the middle of anything of ours.
bool Impl::ghostable(Thread *t) {
    if (!machine || !started || detaching || !t->stopped || t->exit_reported || t->stepping ||
        t->step_sent || t->in_vfork || t->vfork_parent || t->agent_clean || t->exec_watch ||
        !t->calls.empty())
        return false;
    {
        kernel::table_guard g(lock);
        if (t->task.tgid == root)
            return false; // its end is the session's
    }
    if (kernel::utrace_task_stopped(&t->task) || wants_syscalls(t))
        return false;
    Space *s = space_of(t);
    return !s || (s->sites.empty() && !s->agent && !s->held() && !s->gathering && !s->exec_pending);
}

// A stopped traced thread is let go and mirrored as a ghost again, with
// its engines (they go on as bookkeeping).
void Impl::become_ghost(Thread *t) {
    tracer_only();
    if (take_trap_in_flight(t))
        return; // let go at the stop it comes to
    pid_t tid = t->tid, tgid = t->task.tgid;
    HDBG("%d: let go, a ghost again (engines %d)\n", tid, kernel::utrace_engine_count(&t->task));
    agent_let_go(t);
    store_regs(t);
    ::ptrace(PTRACE_DETACH, tid, nullptr, (void *)(uintptr_t)t->pending_sig);
    t->pending_sig = 0;
    restore_affinity(tid);
    drop_returns(t);
    threads.erase(tid);
    {
        kernel::table_guard g(lock);
        nthreads = threads.size();
    }
    Space *old = space_of(t);
    if (old) {
        std::erase_if(old->hold_queue, [tid](const HoldOp &op) { return op.tid == tid; });
        if (old->holder == tid)
            old->holder = 0;
    }
    kernel::mm_struct *gm = nullptr;
    for (Thread *o : mirrors_of(tgid))
        if (o != t && o->ghost && o->task.mm) {
            gm = o->task.mm;
            kernel::atomic_inc(&gm->mm_users);
            if (!t->start_time)
                t->start_time = o->start_time;
            break;
        }
    if (!gm) {
        ProcInfo p;
        if (!read_process(tgid, &p))
            p.tgid = tgid;
        gm = ghost_space(p);
        if (!t->start_time)
            t->start_time = p.start;
    }
    set_space(t, gm);
    std::erase(space_of(gm)->members, t); // a ghost is no member: nothing waits for it to stop
    kernel::mmput(gm);
    if (old && std::none_of(old->members.begin(), old->members.end(),
                            [tgid](Thread *m) { return m->task.tgid == tgid; }))
        unpublish_space(tgid);
    t->stopped = t->listening = t->interrupting = t->quiesced = t->first_stop = false;
    t->regs_valid = t->regs_dirty = false;
    t->to_release = t->exec_watch = false;
    if (t->comm_fd >= 0)
        ::close(t->comm_fd);
    t->comm_fd = -1;
    t->ghost.store(true);
    t->ghost_since = std::chrono::steady_clock::now();
    ghosts[tid] = t;
    if (kernel::utrace_task_stopped(&t->task)) // asked while it was let go: seized again
        post([this, tid] { ghost_wants_stop(tid); });
}

// Every traced thread of the process goes back to being a ghost at its
// next stop (the stopped ones now).
void Impl::release_process(pid_t tgid) {
    tracer_only();
    std::vector<pid_t> tids;
    for (auto &[tid, t] : threads)
        if (t->task.tgid == tgid) {
            t->to_release = true;
            t->exec_watch = false;
            if (Space *s = space_of(t)) {
                s->exec_pending = 0;
                s->gathering = false;
            }
            tids.push_back(tid);
        }
    for (pid_t tid : tids) {
        auto it = threads.find(tid);
        if (it == threads.end())
            continue;
        if (it->second->stopped)
            settle(it->second);
        else if (!it->second->listening)
            interrupt(it->second);
    }
}

void Impl::exec_returned(Thread *t) {
    HDBG("%d: exec failed after its check: let go\n", t->tid);
    release_process(t->task.tgid);
}

// ---------------------------------------------------------------------
// What engines and the exec watch ask for

// Runs in the thread whose engine asked for a stop (the start scan's,
// under the task list's read lock): only a note for the tracer.
void Impl::stop_notified(kernel::task_struct *task) {
    Impl *w = the_impl;
    if (!w || !w->machine.load() || !task || !task->world || !thread_of(task)->ghost.load())
        return;
    pid_t tid = task->pid;
    w->post([w, tid] { w->ghost_wants_stop(tid); });
}

void Impl::ghost_wants_stop(pid_t tid) {
    tracer_only();
    if (!machine || detaching)
        return;
    auto it = ghosts.find(tid);
    if (it == ghosts.end() || !kernel::utrace_task_stopped(&it->second->task))
        return;
    pid_t tgid = it->second->task.tgid;
    Thread *leader = find_process(tgid);
    if (leader && leader->unseizable)
        return;
    std::string why;
    int rc = seize_process(tgid, true, &why);
    if (rc == -ESRCH)
        reap_process(tgid);
    else if (rc < 0)
        note_untraceable(tgid, why);
}

// The thread `tid` opens the target to exec it, and waits for the answer.
void Impl::on_exec_permission(uint64_t event, pid_t tid) {
    tracer_only();
    struct Answer {
        ExecWatch *w;
        uint64_t n;
        ~Answer() { w->answer(n); }
    } answer{watch.get(), event};
    if (!machine || detaching || !watch->is_open(event))
        return; // answered already: the process went on before we could seize it
    if (threads.count(tid) || early.count(tid))
        return; // traced: its exec stop follows
    auto [tgid, tracer] = tgid_and_tracer(tid);
    if (tgid <= 0 || tgid == ::getpid() || (tracer && tracer == tracer_tid.load()))
        return; // gone, ours, or traced by us already (its clone not seen yet)
    Thread *leader = mirror_lineage(tgid);
    if (!leader)
        return;
    Thread *t = nullptr;
    if (auto g = ghosts.find(tid); g != ghosts.end() && g->second->task.tgid == tgid)
        t = g->second;
    if (!t && threads.count(tid))
        return;
    if (!t) {
        // A thread born since its process was mirrored.
        kernel::mm_struct *mm = nullptr;
        if (leader->ghost && leader->task.mm) {
            mm = leader->task.mm;
            kernel::atomic_inc(&mm->mm_users);
        } else {
            ProcInfo p;
            if (!read_process(tgid, &p))
                return;
            mm = ghost_space(p);
        }
        t = make_ghost(tid, tgid, leader, mm, leader->task.real_parent, leader->task.comm,
                       leader->start_time);
        kernel::mmput(mm);
        kernel::utrace_report_clone(&leader->task, THREAD_CLONE_FLAGS, &t->task);
    }
    // Seized only when an engine would hear of its exec; or before the
    // session runs, so that the start scan finds it in its new image (its
    // mirror, read now, still shows the old one).
    if (leader->unseizable ||
        (started && !(kernel::utrace_task_events(&t->task, nullptr) & UTRACE_EVENT(EXEC))))
        return;
    std::string why;
    int rc = seize_process(tgid, false, &why);
    if (rc == 0) {
        auto it = threads.find(tid);
        if (it != threads.end()) {
            Thread *x = it->second;
            x->exec_watch = true;
            if (Space *s = space_of(x))
                s->exec_pending = tid;
            interrupt(x);
        }
    } else if (rc != -ESRCH) {
        note_untraceable(tgid, why);
    }
}

// The exec watch's reader: events to the tracer, events left open too long
// answered here, and every SCAN_EVERY the machine's processes, so that the
// ghosts of those that are gone are reaped.
void Impl::watch_loop() {
    ExecWatch *w = watch.get();
    alignas(fanotify_event_metadata) char buf[16 * 1024];
    auto last_scan = std::chrono::steady_clock::now();
    for (;;) {
        pollfd p[2] = {{w->fan, POLLIN, 0}, {w->wake[0], POLLIN, 0}};
        int n = ::poll(p, 2, 100);
        if (n > 0 && (p[1].revents & (POLLIN | POLLHUP)))
            break;
        if (n > 0 && (p[0].revents & POLLIN)) {
            ssize_t len = ::read(w->fan, buf, sizeof buf);
            auto *m = reinterpret_cast<fanotify_event_metadata *>(buf);
            for (; len > 0 && FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
                if (m->vers != FANOTIFY_METADATA_VERSION || m->fd < 0)
                    continue;
                if (!(m->mask & FAN_OPEN_EXEC_PERM)) {
                    ::close(m->fd);
                    continue;
                }
                uint64_t ev = w->add(m->fd);
                pid_t tid = pid_t(m->pid);
                HDBG("%d: exec check %llu\n", tid, (unsigned long long)ev);
                post([this, ev, tid] { on_exec_permission(ev, tid); });
            }
        }
        w->answer_older(ExecWatch::ANSWER_WITHIN, true);
        auto now = std::chrono::steady_clock::now();
        if (now - last_scan >= SCAN_EVERY) {
            last_scan = now;
            std::vector<pid_t> live = list_pids("/proc");
            post([this, live = std::move(live), now] {
                if (machine)
                    reap_vanished(live, now);
            });
        }
    }
}

// From a thread other than the tracer: no new event is looked at, every
// open one is answered, and the group is closed.
void Impl::stop_watch() {
    if (!watch)
        return;
    call([&] { machine = false; });
    if (watch->reader.joinable()) {
        char c = 0;
        ssize_t n = ::write(watch->wake[1], &c, 1);
        (void)n;
        watch->reader.join();
    }
    watch->answer_older(std::chrono::steady_clock::duration::zero(), false);
    std::lock_guard<std::mutex> g(watch->lock);
    for (int *fd : {&watch->fan, &watch->wake[0], &watch->wake[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

// ---------------------------------------------------------------------
// World

std::string World::machine_privileges() {
    __user_cap_header_struct hdr{};
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &hdr, data) != 0)
        return "";
    bool admin = has_cap(data, CAP_SYS_ADMIN), ptrace = has_cap(data, CAP_SYS_PTRACE);
    if (admin)
        return "";
    if (ptrace)
        return "-a needs the capability CAP_SYS_ADMIN (to hold every exec of the traced "
               "program for a check): run it as root";
    return "-a needs the capabilities CAP_SYS_ADMIN (to hold every exec of the traced program "
           "for a check) and CAP_SYS_PTRACE (to trace processes of other users): run it as root";
}

int World::watch_machine(const std::string &target_path, std::string *why) {
    if (impl_->watch) {
        *why = "the machine is watched already";
        return -EBUSY;
    }
    std::string missing = machine_privileges();
    if (!missing.empty()) {
        *why = missing;
        return -EPERM;
    }
    if (target_path.empty() || target_path[0] != '/') {
        *why = "the module names no program to watch for";
        return -EINVAL;
    }
    int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID,
                              O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fan < 0) {
        int e = errno;
        if (e == EPERM)
            *why = machine_privileges();
        if (why->empty())
            *why = std::string("cannot watch the execs of ") + target_path +
                   ": fanotify: " + std::strerror(e);
        return -e;
    }
    if (::fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD, target_path.c_str()) < 0) {
        int e = errno;
        ::close(fan);
        if (e == EINVAL)
            *why = "this kernel cannot hold an exec for a check (fanotify's exec permission "
                   "events, CONFIG_FANOTIFY_ACCESS_PERMISSIONS)";
        else
            *why = "cannot watch the execs of " + target_path + ": " + std::strerror(e);
        return -e;
    }
    auto w = std::make_unique<ExecWatch>();
    w->fan = fan;
    if (::pipe2(w->wake, O_CLOEXEC) < 0) {
        int e = errno;
        ::close(fan);
        *why = std::string("pipe: ") + std::strerror(e);
        return -e;
    }
    // The mark is there before /proc is read: a process that appears
    // meanwhile and runs the target is caught at its exec.
    auto read_at = std::chrono::steady_clock::now();
    std::vector<ProcInfo> procs = read_machine(::getpid());
    impl_->call([&] {
        impl_->watch = std::move(w);
        impl_->machine = true;
        impl_->mirror_machine(procs, read_at);
    });
    impl_->watch->reader = std::thread([this] { impl_->watch_loop(); });
    return 0;
}

unsigned long World::untraceable(std::string *first_why) const {
    unsigned long late = 0;
    if (impl_->watch) {
        std::lock_guard<std::mutex> g(impl_->watch->lock);
        late = impl_->watch->late;
    }
    kernel::table_guard g(impl_->lock);
    if (first_why)
        *first_why = impl_->untraceable ? impl_->untraceable_why
                                        : "each exec waited too long for orvik-run and went on";
    return impl_->untraceable + late;
}

} // namespace host
