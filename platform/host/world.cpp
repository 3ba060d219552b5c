// The host world's tracer.
//
// Hits. A uprobe is an int3 at its address, written through the space's
// /proc/PID/mem (which writes read-only text, and whose descriptor stays
// bound to that one image). A hit stops the thread with SIGTRAP; the
// tracer runs uprobe_handle_hit as the thread with its registers as
// pt_regs, then emulates the displaced instruction (emulate.h) and
// resumes after it: one stop per hit, and the int3 never leaves the text.
// An instruction the emulator does not take is single-stepped with its
// byte put back while every other thread of the address space is held.
//
// Returns. When a hit recorded a return instance, the return address on
// the stack is replaced by RETURN_TRAP; the return faults there (SIGSEGV
// at that ip), the tracer runs uretprobe_handle_return and resumes at
// the real address. Traps a longjmp skipped are dropped by their stack
// position; exec and exit drop them all.
//
// Processes. PTRACE_SEIZE with fork/vfork/clone/exec/exit events: a fork
// child gets its own mirror with the parent's int3s and return traps
// taken out of its copy before it first runs, then the clone is reported
// in the parent; exec gives a new address space mirror and an exec
// report; the exit event gives the exit and death reports; the reaped
// death takes the mirror off the task list. A thread some engine asked
// to stop is interrupted and reports quiesce at that stop; system-call
// stops are asked only while an engine wants them; a thread no engine
// wants any more is detached.
//
// Memory the module reads through mm_struct pages comes from pages lent
// by the fault hook and read with pread; what the module writes into one
// goes back, byte by byte where it changed, once the page is unpinned.
#include "host/world.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <time.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <x86intrin.h>

#include "host/emulate.h"
#include "host/remote_ptr.h"
#include "host/wait_status.h"
#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/path_files.h"
#include "kernel/printk.h"
#include "kernel/ptrace.h"
#include "kernel/regset.h"
#include "kernel/sched.h"
#include "kernel/smp.h"
#include "kernel/time.h"
#include "kernel/timer.h"
#include "kernel/uprobes.h"
#include "kernel/utrace.h"

namespace host {

namespace {

using kernel::task_struct;

constexpr uint8_t INT3 = 0xcc;
// Return probes send the function's return to this address: above the
// 32-bit user address space (0xffffe000), so fetching from it always
// faults, and the SIGSEGV stop at it is the return.
constexpr uint32_t RETURN_TRAP = 0xfffff000u;

constexpr long SEIZE_OPTIONS = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                               PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_TRACESYSGOOD;

// One address space. Lives as long as its mirror mm_struct (released with
// it); threads and the tgid table hold the mm's references.
struct Space {
    std::mutex lock; // guards bps, ever, pool
    struct Breakpoint {
        uint8_t orig[EMULATE_MAX]; // the text under the int3 and after it
        size_t avail = 1;          // bytes of orig that were readable
    };
    std::map<uint32_t, Breakpoint> bps; // placed now (lock)
    std::set<uint32_t> ever;            // placed at some time (lock)
    struct Cached {
        kernel::page *pg;
        uint32_t addr;
        std::unique_ptr<uint8_t[]> snapshot;
    };
    std::vector<Cached> pool; // pages lent through mm->fault (lock)
    int memfd = -1;           // /proc/TID/mem; holds the real mm; set at creation
    // Single-stepping of a displaced instruction the emulator does not
    // take (tracer thread only).
    pid_t stepper = 0;
    std::deque<pid_t> step_queue;

    ~Space() {
        for (auto &c : pool)
            delete c.pg;
        if (memfd >= 0)
            ::close(memfd);
    }
    bool read(uint32_t addr, void *buf, size_t n) {
        return ::pread(memfd, buf, n, off_t(addr)) == ssize_t(n);
    }
    bool write(uint32_t addr, const void *buf, size_t n) {
        return ::pwrite(memfd, buf, n, off_t(addr)) == ssize_t(n);
    }
    template <typename T> bool read(remote_ptr<T> p, T *v) { return read(p.addr(), v, sizeof(T)); }
    template <typename T> bool write(remote_ptr<T> p, const T &v) {
        return write(p.addr(), &v, sizeof(T));
    }
    // Pages whose pins are gone: changes go back to the process, then the
    // copy is dropped. Caller holds lock.
    void __sweep() {
        for (size_t i = 0; i < pool.size();) {
            Cached &c = pool[i];
            if (kernel::atomic_read(&c.pg->_count) > 0) {
                ++i;
                continue;
            }
            if (kernel::PageDirty(c.pg))
                for (size_t b = 0; b < kernel::PAGE_SIZE; ++b)
                    if (c.pg->data[b] != c.snapshot[b])
                        write(uint32_t(c.addr + b), &c.pg->data[b], 1);
            delete c.pg;
            pool[i] = std::move(pool.back());
            pool.pop_back();
        }
    }
};

Space *space_of(kernel::mm_struct *mm) {
    return static_cast<Space *>(mm->world);
}

// A return redirected to RETURN_TRAP: the slot holding the return address
// and the address it held.
struct ReturnTrap {
    uint32_t slot;
    uint32_t real;
};

// A traced thread and its mirror. Freed at the mirror's last reference.
// Every field but the task's own is the tracer thread's alone.
struct Thread {
    task_struct task;
    kernel::pt_regs regs{}; // the thread's registers while it is stopped
    pid_t tid = 0;
    bool stopped = false;      // in a ptrace stop we have not resumed
    bool listening = false;    // group stop, resumed with PTRACE_LISTEN
    bool interrupting = false; // PTRACE_INTERRUPT sent, its stop not seen
    bool first_stop = false;   // auto-attached: its first stop is still to come
    bool exit_reported = false;
    bool regs_valid = false;
    bool regs_dirty = false;
    bool parked = false;           // held: utrace stop or another thread's step
    uint32_t stepping = 0;         // single-stepping the instruction at this address
    int pending_sig = 0;           // delivered at the resume
    std::vector<ReturnTrap> traps; // newest last
    kernel::signal_struct *signal_owned = nullptr;
};

Thread *thread_of(task_struct *t) {
    return static_cast<Thread *>(t->world);
}
Space *space_of(Thread *t) {
    return t->task.mm ? space_of(t->task.mm) : nullptr;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string status_field(pid_t pid, const char *field) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            size_t at = line.find_first_not_of(" \t", n + 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    return "";
}

std::string proc_link(pid_t pid, const char *what) {
    char buf[4096];
    std::string p = "/proc/" + std::to_string(pid) + "/" + what;
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    buf[n] = 0;
    return buf;
}

unsigned measure_tsc_khz() {
    unsigned long khz = 0;
    std::ifstream f("/sys/devices/system/cpu/cpu0/tsc_freq_khz");
    if (f >> khz && khz)
        return unsigned(khz);
    auto t0 = std::chrono::steady_clock::now();
    uint64_t c0 = __rdtsc();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t c1 = __rdtsc();
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    return unsigned((c1 - c0) * 1000000ull / uint64_t(ns ? ns : 1));
}

// ORVIK_HOST_DEBUG=1 in the environment: every stop and decision on stderr.
bool debug_on() {
    static const bool on = std::getenv("ORVIK_HOST_DEBUG") != nullptr;
    return on;
}
#define HDBG(...)                                                                                  \
    do {                                                                                           \
        if (debug_on())                                                                            \
            std::fprintf(stderr, "host: " __VA_ARGS__);                                            \
    } while (0)

// Wakes the tracer thread out of its wait.
int wake_signal() {
    return SIGRTMIN + 7;
}

World::Impl *the_impl = nullptr; // set while a World exists (hooks reach it)

} // namespace

struct World::Impl {
    Config cfg;
    int cpu = -1; // where the tracer (and the command) run when pinned

    // ---- shared with other threads ----
    mutable std::mutex lock; // guards everything in this block
    std::condition_variable cv;
    std::deque<std::function<void()>> commands;
    pid_t root = 0;
    bool root_done = false;
    int root_status = 0;
    size_t nthreads = 0;
    bool quit = false;
    // tgid -> address space of the process, holding one mm reference.
    std::atomic<unsigned long> placed{0}; // breakpoints ever inserted
    std::mutex spaces_lock;               // guards spaces
    std::map<pid_t, kernel::mm_struct *> spaces;
    // Files and dentries of real paths; kept to the end.
    kernel::path_files files;
    std::deque<kernel::signal_struct> signals; // tracer thread only

    // ---- tracer thread only ----
    std::thread tracer;
    std::atomic<pid_t> tracer_tid{0}; // set once the tracer runs
    timer_t ticker{};                 // the tracer's jiffy: wake_signal() every 1/HZ s
    std::unordered_map<pid_t, Thread *> threads;
    std::map<pid_t, WaitStatus> early; // stops of threads not yet announced
    int release_fd = -1;
    bool started = false; // the session runs: unwanted threads detach
    bool holding = false; // threads taken by attach stay stopped until release
    bool detaching = false;
    std::function<void()> detach_done;
    std::chrono::steady_clock::time_point next_tick;

    // ---------------------------------------------------------------
    // Files, address spaces, mirrors.

    kernel::file *file(const std::string &path) { return files.get(path); }

    static kernel::page *fault(kernel::mm_struct *mm, unsigned long addr, int) {
        Space *s = space_of(mm);
        if (addr > 0xffffffffUL)
            return nullptr;
        std::lock_guard<std::mutex> g(s->lock);
        s->__sweep();
        auto *pg = new kernel::page;
        if (!s->read(uint32_t(addr), pg->data, kernel::PAGE_SIZE)) {
            delete pg;
            return nullptr;
        }
        kernel::atomic_set(&pg->_count, 1); // the caller's pin
        Space::Cached c{pg, uint32_t(addr), std::make_unique<uint8_t[]>(kernel::PAGE_SIZE)};
        std::memcpy(c.snapshot.get(), pg->data, kernel::PAGE_SIZE);
        s->pool.push_back(std::move(c));
        return pg;
    }

    static void release_mm(kernel::mm_struct *mm) {
        delete space_of(mm);
        mm->world = nullptr;
    }

    // The regions of /proc/TID/maps; VM_EXECUTABLE on those of the
    // executable. Replaces mm's list.
    void load_regions(kernel::mm_struct *mm, pid_t tid) {
        std::string exe = proc_link(tid, "exe");
        std::istringstream in(read_file("/proc/" + std::to_string(tid) + "/maps"));
        std::vector<kernel::vm_area_struct *> fresh;
        std::string line;
        while (std::getline(in, line)) {
            unsigned long start, end, off;
            char perms[8] = {};
            int consumed = 0;
            if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %*s %*s%n", &start, &end, perms, &off,
                            &consumed) < 4)
                continue;
            std::string path = line.substr(size_t(consumed));
            size_t at = path.find_first_not_of(' ');
            path = at == std::string::npos ? "" : path.substr(at);
            auto *v = new kernel::vm_area_struct;
            v->vm_start = start;
            v->vm_end = end;
            v->vm_pgoff = off >> kernel::PAGE_SHIFT;
            unsigned long fl = 0;
            if (perms[0] == 'r')
                fl |= kernel::VM_READ | kernel::VM_MAYREAD;
            if (perms[1] == 'w')
                fl |= kernel::VM_WRITE | kernel::VM_MAYWRITE;
            if (perms[2] == 'x')
                fl |= kernel::VM_EXEC | kernel::VM_MAYEXEC;
            if (perms[3] == 's')
                fl |= kernel::VM_SHARED;
            if (!path.empty() && path[0] == '/') {
                v->vm_file = file(path);
                if (path == exe)
                    fl |= kernel::VM_EXECUTABLE;
            }
            v->vm_flags = fl;
            fresh.push_back(v);
        }
        kernel::down_write(&mm->mmap_sem);
        while (mm->mmap)
            kernel::remove_vm_struct(mm, mm->mmap);
        for (auto *v : fresh)
            kernel::insert_vm_struct(mm, v);
        kernel::up_write(&mm->mmap_sem);
    }

    // A mirror of the address space thread `tid` runs in (one reference).
    kernel::mm_struct *new_space(pid_t tid) {
        auto *s = new Space;
        s->memfd = ::open(("/proc/" + std::to_string(tid) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
        kernel::mm_struct *mm = kernel::mm_alloc();
        mm->world = s;
        mm->fault = fault;
        mm->release = release_mm;
        load_regions(mm, tid);
        return mm;
    }

    void publish_space(pid_t tgid, kernel::mm_struct *mm) {
        kernel::atomic_inc(&mm->mm_users);
        kernel::mm_struct *old = nullptr;
        {
            std::lock_guard<std::mutex> g(spaces_lock);
            auto &slot = spaces[tgid];
            old = slot;
            slot = mm;
        }
        if (old)
            kernel::mmput(old);
    }
    void unpublish_space(pid_t tgid) {
        kernel::mm_struct *old = nullptr;
        {
            std::lock_guard<std::mutex> g(spaces_lock);
            auto it = spaces.find(tgid);
            if (it == spaces.end())
                return;
            old = it->second;
            spaces.erase(it);
        }
        kernel::mmput(old);
    }
    // The space of process tgid with a reference, or null.
    kernel::mm_struct *get_space(pid_t tgid) {
        std::lock_guard<std::mutex> g(spaces_lock);
        auto it = spaces.find(tgid);
        if (it == spaces.end())
            return nullptr;
        kernel::atomic_inc(&it->second->mm_users);
        return it->second;
    }

    static void free_thread(task_struct *t) {
        Thread *th = thread_of(t);
        delete th;
    }

    void set_comm(Thread *t) {
        std::string c = read_file("/proc/" + std::to_string(t->tid) + "/comm");
        while (!c.empty() && c.back() == '\n')
            c.pop_back();
        kernel::task_lock(&t->task);
        std::memset(t->task.comm, 0, sizeof t->task.comm);
        std::strncpy(t->task.comm, c.c_str(), kernel::TASK_COMM_LEN - 1);
        kernel::task_unlock(&t->task);
    }

    // A mirror for thread tid of process tgid (leader: its group leader
    // mirror, null for a leader itself), using address space mm (a
    // reference is taken for the thread).
    Thread *make_thread(pid_t tid, pid_t tgid, Thread *leader, kernel::mm_struct *mm,
                        task_struct *real_parent) {
        auto *t = new Thread;
        t->tid = tid;
        task_struct *k = &t->task;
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
        set_comm(t);
        threads[tid] = t;
        {
            std::lock_guard<std::mutex> g(lock);
            nthreads = threads.size();
        }
        kernel::task_link(k);
        return t;
    }

    // ---------------------------------------------------------------
    // Registers.

    bool fetch_regs(Thread *t) {
        if (t->regs_valid)
            return true;
        // Room for the x86-64 set too: the length the kernel gives back
        // tells a 32-bit tracee (the i386 layout, which is pt_regs' own)
        // from a 64-bit one (whose registers the module cannot use).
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
    void store_regs(Thread *t) {
        if (!t->regs_dirty)
            return;
        iovec iov{&t->regs, sizeof t->regs};
        ::ptrace(PTRACE_SETREGSET, t->tid, (void *)(uintptr_t)kernel::NT_PRSTATUS, &iov);
        t->regs_dirty = false;
    }

    // ---------------------------------------------------------------
    // Breakpoints (the uprobe hooks run in whatever thread registers).

    int insert_breakpoint(pid_t tgid, uint32_t vaddr) {
        kernel::mm_struct *mm = get_space(tgid);
        if (!mm)
            return -ESRCH;
        Space *s = space_of(mm);
        int rc = 0;
        {
            std::lock_guard<std::mutex> g(s->lock);
            if (!s->bps.count(vaddr)) {
                Space::Breakpoint bp{};
                bp.avail = 0;
                while (bp.avail < EMULATE_MAX &&
                       s->read(vaddr + uint32_t(bp.avail), &bp.orig[bp.avail], 1))
                    ++bp.avail;
                if (bp.avail == 0 || !s->write(vaddr, &INT3, 1)) {
                    rc = -EFAULT;
                } else {
                    placed.fetch_add(1);
                    HDBG("breakpoint in %d at %#x\n", tgid, vaddr);
                    s->bps[vaddr] = bp;
                    s->ever.insert(vaddr);
                }
            }
        }
        kernel::mmput(mm);
        return rc;
    }

    void remove_breakpoint(pid_t tgid, uint32_t vaddr) {
        kernel::mm_struct *mm = get_space(tgid);
        if (!mm)
            return;
        Space *s = space_of(mm);
        {
            std::lock_guard<std::mutex> g(s->lock);
            auto it = s->bps.find(vaddr);
            if (it != s->bps.end()) {
                s->write(vaddr, it->second.orig, 1);
                s->bps.erase(it);
            }
        }
        kernel::mmput(mm);
    }

    static int register_hook(const kernel::uprobe *u, kernel::uprobe_type) {
        if (!the_impl)
            return -ESRCH;
        if (u->vaddr > 0xffffffffUL)
            return -EINVAL;
        return the_impl->insert_breakpoint(u->pid, uint32_t(u->vaddr));
    }
    static void unregister_hook(pid_t tgid, unsigned long vaddr, bool last) {
        if (the_impl && last)
            the_impl->remove_breakpoint(tgid, uint32_t(vaddr));
    }

    // ---------------------------------------------------------------
    // Resuming and detaching.

    bool wants_syscalls(Thread *t) {
        // ops null: the union of every engine's mask.
        unsigned long ev = kernel::utrace_task_events(&t->task, nullptr);
        return ev & (UTRACE_EVENT(SYSCALL_ENTRY) | UTRACE_EVENT(SYSCALL_EXIT));
    }

    // A thread no engine follows any more runs free; but a dying thread
    // stays until its death is seen, and the root process until the
    // session ends, so that its end is noticed.
    bool unwanted(Thread *t) {
        if (!started || t->exit_reported || kernel::utrace_engine_count(&t->task) > 0 ||
            !t->traps.empty())
            return false;
        {
            std::lock_guard<std::mutex> g(lock);
            if (t->task.tgid == root)
                return false;
        }
        Space *s = space_of(t);
        if (!s)
            return true;
        std::lock_guard<std::mutex> g(s->lock);
        return s->bps.empty();
    }

    void resume(Thread *t) {
        if (!t->stopped)
            return;
        if (detaching || unwanted(t)) {
            detach_thread(t);
            return;
        }
        store_regs(t);
        int sig = t->pending_sig;
        t->pending_sig = 0;
        t->regs_valid = false;
        t->stopped = false;
        t->parked = false;
        long req = wants_syscalls(t) ? PTRACE_SYSCALL : PTRACE_CONT;
        ::ptrace(__ptrace_request(req), t->tid, nullptr, (void *)(uintptr_t)sig);
    }

    // Return traps go back to the real return addresses; then the thread
    // runs free. The mirror leaves the task list.
    void detach_thread(Thread *t) {
        HDBG("%d: detach (engines %d)\n", t->tid, kernel::utrace_engine_count(&t->task));
        if (Space *s = space_of(t))
            for (auto &rt : t->traps) {
                uint32_t v = 0;
                if (s->read(remote_ptr<uint32_t>(rt.slot), &v) && v == RETURN_TRAP)
                    s->write(remote_ptr<uint32_t>(rt.slot), rt.real);
            }
        t->traps.clear();
        kernel::uprobe_drop_instances(&t->task);
        store_regs(t);
        ::ptrace(PTRACE_DETACH, t->tid, nullptr, (void *)(uintptr_t)t->pending_sig);
        forget(t);
    }

    // Drops the mirror: off the list and out of our table.
    void forget(Thread *t) {
        threads.erase(t->tid);
        {
            std::lock_guard<std::mutex> g(lock);
            nthreads = threads.size();
        }
        task_struct *k = &t->task;
        kernel::utrace_report_reap(k);
        kernel::task_unlink(k);
        kernel::task_lock(k);
        kernel::mm_struct *mm = k->mm;
        k->mm = nullptr;
        kernel::task_unlock(k);
        if (mm)
            kernel::mmput(mm);
        if (kernel::thread_group_leader(k))
            unpublish_space(k->tgid);
        kernel::put_task_struct(k);
    }

    // The stop is handled: quiesce when a stop was asked, then resume
    // unless some engine or a step holds the thread.
    void finish_stop(Thread *t) {
        if (!t->stopped)
            return;
        if (kernel::utrace_task_stopped(&t->task)) {
            fetch_regs(t);
            if (Space *s = space_of(t); s && t->task.mm)
                load_regions(t->task.mm, t->tid);
            kernel::utrace_safe_point(&t->task);
        }
        if (!detaching && (holding || kernel::utrace_task_stopped(&t->task))) {
            t->parked = true;
            return;
        }
        // Held while another thread of the space steps (or waits to).
        Space *s = space_of(t);
        if (!detaching && s && (s->stepper || !s->step_queue.empty()) && s->stepper != t->tid) {
            t->parked = true;
            return;
        }
        resume(t);
    }

    // ---------------------------------------------------------------
    // Events.

    void exit_reports(Thread *t, int status) {
        if (t->exit_reported)
            return;
        t->exit_reported = true;
        task_struct *k = &t->task;
        k->flags |= kernel::PF_EXITING;
        bool group_dead = kernel::atomic_dec_and_test(&k->signal->live);
        long code = status;
        kernel::utrace_report_exit(k, &code);
        kernel::task_lock(k);
        kernel::mm_struct *mm = k->mm;
        k->mm = nullptr;
        kernel::task_unlock(k);
        kernel::utrace_report_death(k, group_dead, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (mm)
            kernel::mmput(mm);
        kernel::uprobe_drop_instances(k);
        t->traps.clear();
    }

    void on_death(Thread *t, WaitStatus st) {
        if (t->stepping && s_stepper_is(t))
            step_done(t);
        if (Space *s = space_of(t))
            std::erase(s->step_queue, t->tid);
        exit_reports(t, st.raw());
        pid_t tid = t->tid;
        forget(t);
        note_root_death(tid, st);
    }

    void note_root_death(pid_t tid, WaitStatus st) {
        std::lock_guard<std::mutex> g(lock);
        if (tid == root && !root_done) {
            root_done = true;
            root_status = st.raw();
            cv.notify_all();
        }
    }

    void on_clone(Thread *parent, int event) {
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
            flags =
                CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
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
            // The copy keeps no breakpoint or return trap of the parent's:
            // the module places its own in the child if it wants them.
            Space *cs = space_of(mm);
            if (ps) {
                std::lock_guard<std::mutex> g(ps->lock);
                for (auto &[addr, bp] : ps->bps)
                    cs->write(addr, bp.orig, 1);
            }
            for (auto &rt : parent->traps) {
                uint32_t v = 0;
                if (cs->read(remote_ptr<uint32_t>(rt.slot), &v) && v == RETURN_TRAP)
                    cs->write(remote_ptr<uint32_t>(rt.slot), rt.real);
            }
        }
        child->stopped = false;
        child->first_stop = true;
        kernel::utrace_report_clone(&parent->task, flags, &child->task);
        auto it = early.find(ctid);
        if (it != early.end()) {
            WaitStatus st = it->second;
            early.erase(it);
            dispatch(child, st);
        }
    }

    void on_exec(Thread *t) {
        unsigned long former = 0;
        ::ptrace(PTRACE_GETEVENTMSG, t->tid, nullptr, &former);
        if (pid_t(former) != t->tid) {
            // A non-leader exec'd: it now carries the leader's id; the
            // thread it was is gone without an exit of its own.
            auto it = threads.find(pid_t(former));
            if (it != threads.end()) {
                exit_reports(it->second, 0);
                forget(it->second);
            }
        }
        task_struct *k = &t->task;
        kernel::mm_struct *mm = new_space(t->tid);
        kernel::task_lock(k);
        kernel::mm_struct *old = k->mm;
        k->mm = mm;
        kernel::task_unlock(k);
        if (old)
            kernel::mmput(old);
        publish_space(k->tgid, mm);
        set_comm(t);
        kernel::uprobe_drop_instances(k);
        t->traps.clear();
        fetch_regs(t);
        kernel::utrace_report_exec(k, nullptr, nullptr, &t->regs);
    }

    void on_syscall(Thread *t) {
        // The first byte of the kernel's syscall info is its op: 1 entry, 2 exit.
        alignas(8) unsigned char info[128] = {};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, t->tid, (void *)sizeof info, info) <= 0)
            return;
        if (!fetch_regs(t))
            return;
        if (info[0] == 1)
            kernel::utrace_report_syscall_entry(&t->task, &t->regs);
        else if (info[0] == 2)
            kernel::utrace_report_syscall_exit(&t->task, &t->regs);
    }

    // An int3 of ours: the probes run, the displaced instruction is
    // emulated (or stepped) and a return probe redirects the return.
    bool on_breakpoint(Thread *t) {
        if (!fetch_regs(t))
            return false;
        Space *s = space_of(t);
        if (!s)
            return false;
        uint32_t addr = t->regs.ip - 1;
        Space::Breakpoint bp;
        {
            std::lock_guard<std::mutex> g(s->lock);
            auto it = s->bps.find(addr);
            if (it == s->bps.end()) {
                if (!s->ever.count(addr))
                    return false;
                // Taken out while this hit was on its way: run the original.
                t->regs.ip = addr;
                t->regs_dirty = true;
                return true;
            }
            bp = it->second;
        }
        kernel::pt_regs entry = t->regs;
        entry.ip = addr;
        uint32_t ret_addr = 0;
        s->read(remote_ptr<uint32_t>(entry.sp), &ret_addr);
        task_struct *k = &t->task;
        size_t before = kernel::uprobe_pending_returns(k);
        {
            kernel::pt_regs hit = entry;
            k->regs = &hit;
            kernel::AsTask as(k, 0);
            kernel::uprobe_handle_hit(k, addr, &hit, ret_addr, entry.sp);
            k->regs = &t->regs;
        }
        bool redirect = kernel::uprobe_pending_returns(k) > before;
        if (redirect)
            t->traps.push_back({entry.sp, ret_addr});
        kernel::pt_regs after = entry;
        StackWrite w;
        if (emulate_insn(bp.orig, bp.avail, &after, &w)) {
            // A push lands just below the return address: one write for both.
            if (w.needed && redirect && w.addr + 4 == entry.sp) {
                uint32_t both[2] = {w.value, RETURN_TRAP};
                s->write(w.addr, both, sizeof both);
            } else {
                if (redirect)
                    s->write(remote_ptr<uint32_t>(entry.sp), RETURN_TRAP);
                if (w.needed)
                    s->write(remote_ptr<uint32_t>(w.addr), w.value);
            }
            t->regs = after;
            t->regs_dirty = true;
            return true;
        }
        if (redirect)
            s->write(remote_ptr<uint32_t>(entry.sp), RETURN_TRAP);
        // Not emulated: step it with the original byte back in place while
        // every other thread of the address space is held.
        t->regs = entry;
        t->regs_dirty = true;
        t->stepping = addr;
        s->step_queue.push_back(t->tid);
        t->parked = true;
        return true;
    }

    // Starts the next queued step of s once no other thread of it runs.
    void try_step(Space *s) {
        if (s->stepper || s->step_queue.empty())
            return;
        bool all_held = true;
        for (auto &[tid, o] : threads) {
            if (space_of(o) != s || tid == s->step_queue.front())
                continue;
            if (!o->stopped) {
                all_held = false;
                if (!o->interrupting) {
                    ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
                    o->interrupting = true;
                }
            }
        }
        if (!all_held)
            return;
        pid_t tid = s->step_queue.front();
        s->step_queue.pop_front();
        auto it = threads.find(tid);
        if (it == threads.end())
            return;
        Thread *t = it->second;
        s->stepper = tid;
        {
            std::lock_guard<std::mutex> g(s->lock);
            auto b = s->bps.find(t->stepping);
            if (b != s->bps.end())
                s->write(t->stepping, b->second.orig, 1);
        }
        store_regs(t);
        t->regs_valid = false;
        t->stopped = false;
        t->parked = false;
        ::ptrace(PTRACE_SINGLESTEP, t->tid, nullptr, nullptr);
    }

    void step_done(Thread *t) {
        Space *s = space_of(t);
        uint32_t addr = t->stepping;
        t->stepping = 0;
        if (!s)
            return;
        {
            std::lock_guard<std::mutex> g(s->lock);
            if (s->bps.count(addr))
                s->write(addr, &INT3, 1);
        }
        s->stepper = 0;
        for (auto &[tid, o] : threads)
            if (o != t && space_of(o) == s && o->parked && !o->stepping)
                finish_stop(o);
    }

    bool on_return_trap(Thread *t) {
        if (!fetch_regs(t) || t->regs.ip != RETURN_TRAP)
            return false;
        // Traps whose frame a longjmp left behind lie below the stack now.
        while (!t->traps.empty() && t->traps.back().slot + 4 < t->regs.sp)
            t->traps.pop_back();
        if (t->traps.empty())
            return false;
        ReturnTrap rt = t->traps.back();
        t->traps.pop_back();
        task_struct *k = &t->task;
        {
            kernel::pt_regs r = t->regs;
            k->regs = &r;
            kernel::AsTask as(k, 0);
            kernel::uretprobe_handle_return(k, &r);
            k->regs = &t->regs;
        }
        t->regs.ip = rt.real;
        t->regs_dirty = true;
        return true;
    }

    // Whether a SIGTRAP came from an int3 of ours: the byte before ip
    // holds (or held) one. NOTE: the registers decide, not the siginfo; a
    // SIGTRAP sent by kill() to a thread that just passed one of our
    // addresses would be taken for a hit, which spares every hit a call.
    bool our_int3(Thread *t) {
        Space *s = space_of(t);
        if (!s || !fetch_regs(t))
            return false;
        std::lock_guard<std::mutex> g(s->lock);
        return s->ever.count(t->regs.ip - 1) > 0;
    }

    void on_signal(Thread *t, int sig) {
        if (sig == SIGTRAP && t->stepping && s_stepper_is(t)) {
            fetch_regs(t);
            step_done(t);
            return;
        }
        if (sig == SIGTRAP && our_int3(t) && on_breakpoint(t))
            return;
        if (sig == SIGSEGV && on_return_trap(t))
            return;
        HDBG("%d: signal %d at %#x\n", t->tid, sig, fetch_regs(t) ? t->regs.ip : 0u);
        t->pending_sig = sig;
    }
    bool s_stepper_is(Thread *t) {
        Space *s = space_of(t);
        return s && s->stepper == t->tid;
    }

    void dispatch(Thread *t, WaitStatus st) {
        HDBG("%d: %s sig %d event %d\n", t->tid, wait_type_name(st.type()), st.stop_sig(),
             st.ptrace_event());
        t->regs_valid = false;
        switch (st.type()) {
        case WaitStatus::EXIT:
        case WaitStatus::FATAL_SIGNAL:
            on_death(t, st);
            return;
        case WaitStatus::GROUP_STOP:
            if (detaching) {
                t->stopped = true;
                detach_thread(t); // stays stopped, as job control wants
                return;
            }
            t->stopped = false;
            t->listening = true;
            t->interrupting = false;
            ::ptrace(PTRACE_LISTEN, t->tid, nullptr, nullptr);
            return;
        default:
            break;
        }
        t->stopped = true;
        t->listening = false;
        switch (st.type()) {
        case WaitStatus::PTRACE_EVENT:
            switch (st.ptrace_event()) {
            case PTRACE_EVENT_FORK:
            case PTRACE_EVENT_VFORK:
            case PTRACE_EVENT_CLONE:
                on_clone(t, st.ptrace_event());
                break;
            case PTRACE_EVENT_EXEC:
                on_exec(t);
                break;
            case PTRACE_EVENT_EXIT: {
                unsigned long code = 0;
                ::ptrace(PTRACE_GETEVENTMSG, t->tid, nullptr, &code);
                exit_reports(t, int(code));
                break;
            }
            case PTRACE_EVENT_STOP:
                t->interrupting = false;
                t->first_stop = false;
                break;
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
        if (t->stepping && !s_stepper_is(t))
            return; // waits for its turn (try_step)
        if (t->stepping) {
            // The step was cut short (a late PTRACE_INTERRUPT, a signal):
            // it has not run yet, so step again; a signal waits for after.
            t->stopped = false;
            t->regs_valid = false;
            ::ptrace(PTRACE_SINGLESTEP, t->tid, nullptr, nullptr);
            return;
        }
        finish_stop(t);
    }

    // ---------------------------------------------------------------
    // The loop.

    // Module writes through lent pages go back to their processes.
    void sweep_pages() {
        std::lock_guard<std::mutex> g(spaces_lock);
        for (auto &[tgid, mm] : spaces) {
            Space *s = space_of(mm);
            std::lock_guard<std::mutex> sg(s->lock);
            if (!s->pool.empty())
                s->__sweep();
        }
    }

    void tick() {
        auto now = std::chrono::steady_clock::now();
        if (now >= next_tick)
            sweep_pages();
        int n = 0;
        while (now >= next_tick && n++ < 25) {
            kernel::jiffies.fetch_add(1);
            kernel::run_timers();
            next_tick += std::chrono::microseconds(1000000 / kernel::HZ);
        }
        if (now >= next_tick)
            next_tick = now + std::chrono::microseconds(1000000 / kernel::HZ);
    }

    void service() {
        std::vector<Thread *> all;
        all.reserve(threads.size());
        for (auto &[tid, t] : threads)
            all.push_back(t);
        std::set<Space *> stepping;
        for (Thread *t : all) {
            pid_t tid = t->tid; // t may be detached and freed below
            if (threads.find(tid) == threads.end())
                continue;
            if (detaching && t->listening) {
                t->stopped = true;
                detach_thread(t);
                continue;
            }
            if (!t->stopped && !t->interrupting && !t->first_stop &&
                (detaching || kernel::utrace_task_stopped(&t->task))) {
                ::ptrace(PTRACE_INTERRUPT, t->tid, nullptr, nullptr);
                t->interrupting = true;
            } else if (t->stopped && t->parked && !t->stepping && (detaching || !holding) &&
                       (detaching || !kernel::utrace_task_stopped(&t->task))) {
                finish_stop(t);
                if (threads.find(tid) == threads.end())
                    continue; // resuming it detached it
            }
            if (Space *s = space_of(t); s && !s->step_queue.empty())
                stepping.insert(s);
        }
        for (Space *s : stepping)
            try_step(s);
        if (detaching && threads.empty() && detach_done) {
            auto done = std::move(detach_done);
            detach_done = nullptr;
            done();
        }
    }

    void run_commands() {
        std::deque<std::function<void()>> todo;
        {
            std::lock_guard<std::mutex> g(lock);
            todo.swap(commands);
        }
        for (auto &fn : todo)
            fn();
    }

    // NOTE: the tracer blocks in waitpid itself, so a stop costs one
    // wakeup and one call. It is woken otherwise by wake_signal(): from
    // its own timer every jiffy, and by post() for a command; a signal
    // that lands just before the wait starts only delays the command to
    // the next jiffy.
    void loop() {
        if (cfg.pin && cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        kernel::set_smp_processor_id(0);
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, wake_signal());
        pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
        pid_t self = pid_t(::syscall(SYS_gettid));
        sigevent sev{};
        sev.sigev_notify = SIGEV_THREAD_ID;
        sev.sigev_signo = wake_signal();
        sev._sigev_un._tid = self;
        ::timer_create(CLOCK_MONOTONIC, &sev, &ticker);
        itimerspec its{};
        its.it_interval.tv_nsec = 1000000000L / kernel::HZ;
        its.it_value = its.it_interval;
        ::timer_settime(ticker, 0, &its, nullptr);
        tracer_tid.store(self);
        next_tick = std::chrono::steady_clock::now();
        for (;;) {
            {
                std::lock_guard<std::mutex> g(lock);
                if (quit && commands.empty())
                    break;
            }
            run_commands();
            tick();
            service();
            WaitResult r;
            // Unpinned, the tracer polls briefly before it sleeps: a stop
            // soon after a resume is then seen without a cross-CPU wakeup.
            // (Pinned, polling would only keep the tracee off its CPU.)
            if (!cfg.pin && cfg.spin_us > 0) {
                auto until =
                    std::chrono::steady_clock::now() + std::chrono::microseconds(cfg.spin_us);
                do
                    r = wait_traced(-1, true);
                while (r.tid == 0 && std::chrono::steady_clock::now() < until);
            }
            if (r.tid == 0)
                r = wait_traced(-1, false, true);
            if (r.tid > 0) {
                auto it = threads.find(r.tid);
                if (it != threads.end())
                    dispatch(it->second, r.status);
                else if (r.status.dead())
                    note_root_death(r.tid, r.status);
                else
                    early[r.tid] = r.status;
            } else if (r.tid < 0) {
                // No child to wait for: sleep to the next wake.
                timespec ts{0, 1000000000L / kernel::HZ};
                ::ppoll(nullptr, 0, &ts, nullptr);
            }
        }
        ::timer_delete(ticker);
        tracer_tid.store(0);
    }

    // Runs fn in the tracer thread and waits for it.
    void call(const std::function<void()> &fn) {
        if (std::this_thread::get_id() == tracer.get_id()) {
            fn();
            return;
        }
        std::mutex m;
        std::condition_variable done_cv;
        bool done = false;
        post([&] {
            fn();
            std::lock_guard<std::mutex> g(m);
            done = true;
            done_cv.notify_all();
        });
        std::unique_lock<std::mutex> g(m);
        done_cv.wait(g, [&] { return done; });
    }
    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> g(lock);
            commands.push_back(std::move(fn));
        }
        if (pid_t tid = tracer_tid.load())
            ::syscall(SYS_tgkill, ::getpid(), tid, wake_signal());
    }

    // ---------------------------------------------------------------
    // Starting and attaching (tracer thread).

    pid_t do_spawn(const std::vector<std::string> &argv, std::string *why) {
        std::string prog = argv[0];
        if (prog.find('/') == std::string::npos) {
            const char *path = std::getenv("PATH");
            std::string p = path ? path : "/usr/bin:/bin";
            std::string found;
            size_t at = 0;
            while (at <= p.size()) {
                size_t colon = p.find(':', at);
                if (colon == std::string::npos)
                    colon = p.size();
                std::string dir = p.substr(at, colon - at);
                std::string cand = (dir.empty() ? "." : dir) + "/" + prog;
                if (::access(cand.c_str(), X_OK) == 0) {
                    found = cand;
                    break;
                }
                at = colon + 1;
            }
            if (found.empty()) {
                *why = prog + ": command not found";
                return -ENOENT;
            }
            prog = found;
        } else if (::access(prog.c_str(), X_OK) != 0) {
            int e = errno;
            *why = prog + ": " + std::strerror(e);
            return -e;
        }
        std::vector<char *> cargv;
        for (auto &a : argv)
            cargv.push_back(const_cast<char *>(a.c_str()));
        cargv.push_back(nullptr);
        int p[2];
        if (::pipe2(p, O_CLOEXEC) < 0) {
            *why = std::string("pipe: ") + std::strerror(errno);
            return -errno;
        }
        pid_t pid = ::fork();
        if (pid < 0) {
            int e = errno;
            ::close(p[0]);
            ::close(p[1]);
            *why = std::string("fork: ") + std::strerror(e);
            return -e;
        }
        if (pid == 0) {
            // Only async-signal-safe calls from here to the exec.
            ::close(p[1]);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            char c;
            while (::read(p[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::execv(prog.c_str(), cargv.data());
            _exit(127);
        }
        ::close(p[0]);
        if (::ptrace(PTRACE_SEIZE, pid, nullptr, (void *)SEIZE_OPTIONS) < 0) {
            int e = errno;
            *why = explain_ptrace_error(pid, e);
            ::kill(pid, SIGKILL);
            ::close(p[1]);
            return -e;
        }
        if (cfg.pin && cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(pid, sizeof set, &set);
        }
        kernel::mm_struct *mm = new_space(pid);
        make_thread(pid, pid, nullptr, mm, nullptr);
        publish_space(pid, mm);
        kernel::mmput(mm);
        release_fd = p[1];
        std::lock_guard<std::mutex> g(lock);
        root = pid;
        return pid;
    }

    int do_attach(pid_t pid, std::string *why) {
        if (::kill(pid, 0) < 0 && errno == ESRCH) {
            *why = "no process " + std::to_string(pid);
            return -ESRCH;
        }
        std::set<pid_t> seized;
        for (bool more = true; more;) {
            more = false;
            std::string dir = "/proc/" + std::to_string(pid) + "/task";
            std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
            if (!d) {
                *why = "no process " + std::to_string(pid);
                return -ESRCH;
            }
            while (dirent *e = ::readdir(d.get())) {
                pid_t tid = pid_t(std::atol(e->d_name));
                if (tid <= 0 || seized.count(tid))
                    continue;
                if (::ptrace(PTRACE_SEIZE, tid, nullptr, (void *)SEIZE_OPTIONS) < 0) {
                    int err = errno;
                    if (err == ESRCH)
                        continue;
                    *why = explain_ptrace_error(tid, err);
                    for (pid_t s : seized)
                        ::ptrace(PTRACE_DETACH, s, nullptr, nullptr);
                    return -err;
                }
                seized.insert(tid);
                more = true;
            }
        }
        kernel::mm_struct *mm = new_space(pid);
        publish_space(pid, mm);
        Thread *leader = make_thread(pid, pid, nullptr, mm, nullptr);
        for (pid_t tid : seized)
            if (tid != pid)
                make_thread(tid, pid, leader, mm, nullptr);
        kernel::mmput(mm);
        // Held until release(), so that nothing runs before the session
        // has started (as a spawned command waits before its exec).
        holding = true;
        for (auto &[tid, t] : threads) {
            ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
            t->interrupting = true;
        }
        std::lock_guard<std::mutex> g(lock);
        root = pid;
        return 0;
    }
};

// ---------------------------------------------------------------------
// World

World::World(Config cfg) : impl_(new Impl) {
    impl_->cfg = cfg;
    impl_->cpu = sched_getcpu();
    // The wake signal interrupts the tracer's wait (no SA_RESTART); every
    // other thread keeps it blocked.
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ::sigaction(wake_signal(), &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, wake_signal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    kernel::tsc_khz = measure_tsc_khz();
    kernel::set_cpus(2, 2);
    kernel::set_smp_processor_id(1);
    the_impl = impl_;
    kernel::set_uprobe_register_hook(Impl::register_hook);
    kernel::set_uprobe_unregister_hook(Impl::unregister_hook);
    impl_->tracer = std::thread([this] { impl_->loop(); });
}

World::~World() {
    detach_all();
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        impl_->quit = true;
    }
    impl_->post([] {});
    impl_->tracer.join();
    kernel::set_uprobe_register_hook(nullptr);
    kernel::set_uprobe_unregister_hook(nullptr);
    {
        std::lock_guard<std::mutex> g(impl_->spaces_lock);
        for (auto &[tgid, mm] : impl_->spaces)
            kernel::mmput(mm);
        impl_->spaces.clear();
    }
    the_impl = nullptr;
    if (impl_->release_fd >= 0)
        ::close(impl_->release_fd);
    // The module is gone by now (its owner unloads it before the world
    // ends), so nothing names the files any more.
    delete impl_;
}

pid_t World::spawn(const std::vector<std::string> &argv, std::string *why) {
    if (argv.empty()) {
        *why = "no command";
        return -EINVAL;
    }
    pid_t r = 0;
    impl_->call([&] { r = impl_->do_spawn(argv, why); });
    return r;
}

int World::attach(pid_t pid, std::string *why) {
    int r = 0;
    impl_->call([&] { r = impl_->do_attach(pid, why); });
    return r;
}

void World::release() {
    impl_->call([&] {
        if (impl_->release_fd >= 0)
            ::close(impl_->release_fd);
        impl_->release_fd = -1;
        impl_->holding = false;
    });
}

void World::session_started() {
    impl_->call([&] { impl_->started = true; });
}

bool World::root_ended(int *status) const {
    std::lock_guard<std::mutex> g(impl_->lock);
    if (impl_->root_done && status)
        *status = impl_->root_status;
    return impl_->root_done;
}

bool World::wait_root(int *status, int timeout_ms) {
    std::unique_lock<std::mutex> g(impl_->lock);
    auto done = [&] { return impl_->root_done; };
    if (timeout_ms < 0)
        impl_->cv.wait(g, done);
    else
        impl_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), done);
    if (impl_->root_done && status)
        *status = impl_->root_status;
    return impl_->root_done;
}

void World::detach_all() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    impl_->post([&] {
        impl_->sweep_pages();
        // Nothing of ours may stay in the text.
        {
            std::lock_guard<std::mutex> g(impl_->spaces_lock);
            for (auto &[tgid, mm] : impl_->spaces) {
                Space *s = space_of(mm);
                std::lock_guard<std::mutex> sg(s->lock);
                for (auto &[addr, bp] : s->bps)
                    s->write(addr, bp.orig, 1);
                s->bps.clear();
            }
        }
        impl_->detaching = true;
        impl_->detach_done = [&] {
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_all();
        };
        std::vector<Thread *> stopped;
        for (auto &[tid, t] : impl_->threads)
            if (t->stopped)
                stopped.push_back(t);
        for (Thread *t : stopped)
            impl_->detach_thread(t);
        impl_->service();
    });
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return done; });
    impl_->call([&] { impl_->detaching = false; });
}

unsigned long World::breakpoints_placed() const {
    return impl_->placed.load();
}

size_t World::traced_threads() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->nthreads;
}

std::string explain_ptrace_error(pid_t pid, int err) {
    std::string who = "process " + std::to_string(pid);
    if (err == ESRCH)
        return "no " + who;
    if (err != EPERM)
        return "cannot trace " + who + ": " + std::strerror(err);
    std::string tracer = status_field(pid, "TracerPid");
    if (!tracer.empty() && tracer != "0") {
        std::string name = read_file("/proc/" + tracer + "/comm");
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        return who + " is already traced by process " + tracer +
               (name.empty() ? "" : " (" + name + ")");
    }
    std::string scope = read_file("/proc/sys/kernel/yama/ptrace_scope");
    while (!scope.empty() && scope.back() == '\n')
        scope.pop_back();
    if (scope == "3")
        return "no permission to trace " + who +
               ": tracing is disabled (/proc/sys/kernel/yama/ptrace_scope is 3)";
    if (scope == "2" && ::geteuid() != 0)
        return "no permission to trace " + who +
               ": only root may trace (/proc/sys/kernel/yama/ptrace_scope is 2)";
    if (scope == "1" && ::geteuid() != 0)
        return "no permission to trace " + who +
               ": only descendants may be traced (/proc/sys/kernel/yama/ptrace_scope is 1); "
               "run the program under orvik-run -c, or as root";
    std::string uid = status_field(pid, "Uid");
    if (::geteuid() != 0)
        return "no permission to trace " + who + ": it belongs to another user (uid " +
               uid.substr(0, uid.find_first_of(" \t")) + ") and you are not root";
    return "no permission to trace " + who + " (a security module or a container forbids it)";
}

} // namespace host
