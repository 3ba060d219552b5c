// Processes and threads of the simulated machine: the test creates them
// with their address spaces (regions, pages, files) and registers, and
// drives them through clone, exec, system calls and exit. Every event is
// reported to utrace in the thread's own context (current() is the
// thread), on the CPU the test names.
//
//   sim::Processes procs(machine);
//   task_struct *sh = procs.spawn("sh", "/bin/sh");
//   task_struct *child = procs.fork(sh);          // clone report in sh
//   procs.exec(child, "/usr/bin/hello");          // exec report, safe point
//   procs.syscall(child, 91, {addr, len, 0}, 0);  // entry and exit reports
//   procs.exit(child);                            // death report, reap
//
// utrace results can be scripted per thread (script), d_path made to fail
// (fail_d_path). One Processes at a time: it installs the utrace
// interposer for its scripts.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h> // CLONE_* (the kernel's values)
#include <string>
#include <vector>

#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/path_files.h"
#include "kernel/ptrace.h"
#include "kernel/sched.h"
#include "kernel/utrace.h"
#include "sim/machine.h"

namespace sim {

// Where exec puts the executable's mapping (VM_EXECUTABLE) and how long it is.
constexpr unsigned long EXEC_BASE = 0x08048000, EXEC_SIZE = 0x2000;

class Processes {
  public:
    explicit Processes(Machine &m);
    // Reaps what is left and frees every task, file and dentry.
    ~Processes();
    Processes(const Processes &) = delete;
    Processes &operator=(const Processes &) = delete;

    // A new process (its main thread, pid == tgid; pid 0: the next free
    // id) running `exe` (null: an address space without an executable
    // mapping), child of `parent` (null: none). Not reported to utrace: it
    // existed before anyone looked.
    kernel::task_struct *spawn(const char *comm, const char *exe, pid_t pid = 0,
                               kernel::task_struct *parent = nullptr);
    // A process without an address space, and a kernel thread.
    kernel::task_struct *spawn_without_mm(const char *comm, pid_t pid = 0);
    kernel::task_struct *kthread(const char *comm, pid_t pid = 0);
    // A new thread of t's process, not reported (like spawn).
    kernel::task_struct *add_thread(kernel::task_struct *t, pid_t pid = 0);

    // Clone from `parent`, on `cpu`: without CLONE_THREAD a new process
    // with a copy of the address space, with it a thread sharing it. The
    // clone is reported in the parent; then the child passes its first
    // safe point (a stop asked at the clone report quiesces it there).
    kernel::task_struct *clone(kernel::task_struct *parent, unsigned long clone_flags,
                               pid_t pid = 0, int cpu = 0);
    kernel::task_struct *fork(kernel::task_struct *parent, pid_t pid = 0, int cpu = 0) {
        return clone(parent, 0, pid, cpu);
    }
    kernel::task_struct *clone_thread(kernel::task_struct *parent, pid_t pid = 0, int cpu = 0) {
        return clone(parent, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD, pid,
                     cpu);
    }
    // A new image: a fresh address space with the executable mapped at
    // EXEC_BASE; exec reported; then a safe point. (Single-threaded
    // processes only.)
    void exec(kernel::task_struct *t, const char *exe, int cpu = 0);
    // The thread dies: its live count drops, its address space goes, death
    // is reported (group_dead for the last live thread), and it is reaped
    // (a leader with live threads stays a zombie until the last goes).
    void exit(kernel::task_struct *t, int code = 0, int cpu = 0);
    // A system call: a safe point, the entry report (orig_ax = nr, bx, cx,
    // dx = args, ax = -ENOSYS), `effect` (what the call does), ax = result,
    // the exit report. Returns the result.
    long syscall(kernel::task_struct *t, long nr, std::array<unsigned long, 3> args, long result,
                 const std::function<void()> &effect = {}, int cpu = 0);
    // mmap2 of a file (empty path: anonymous) at `addr`: maps the region
    // and returns addr; with `fail`, maps nothing and returns -ENOMEM.
    long mmap2(kernel::task_struct *t, unsigned long addr, unsigned long len,
               const std::string &path, unsigned long pgoff = 0, bool fail = false, int cpu = 0,
               long nr = 192);
    // The thread passes a safe point (returns to user mode).
    void safe_point(kernel::task_struct *t, int cpu = 0);

    // Address spaces. Regions are added in address order; `populate`
    // gives the region zero-filled pages.
    kernel::vm_area_struct *map(kernel::task_struct *t, unsigned long start, unsigned long len,
                                unsigned long vm_flags, const std::string &path = "",
                                unsigned long pgoff = 0, bool populate = true);
    void unmap(kernel::task_struct *t, unsigned long start);
    void drop_page(kernel::task_struct *t, unsigned long addr);
    kernel::page *page_at(kernel::task_struct *t, unsigned long addr);
    bool poke(kernel::task_struct *t, unsigned long addr, const void *src, size_t n);
    bool peek(kernel::task_struct *t, unsigned long addr, void *dst, size_t n);

    // Bytes every new image of `exe` holds at `addr` (inside the executable
    // mapping): what the program's file puts there, e.g. its build id.
    void image_bytes(const std::string &exe, unsigned long addr, std::vector<unsigned char> bytes);

    // The file of an absolute path (made on first use; same path, same file).
    kernel::file *file(const std::string &path);
    kernel::task_struct *find(pid_t pid);

    // The next results of utrace calls of `call` on the thread `pid` (0:
    // any thread), taken in order, before utrace itself is asked.
    void script(kernel::utrace_call call, pid_t pid, std::vector<long> results);
    // How many scripted results are still unused.
    size_t scripted_left() const;
    // The nth d_path from now fails with err (persistent: and every later one).
    void fail_d_path(unsigned long nth, int err, bool persistent = false);

    struct Task;

  private:
    kernel::task_struct *make_task(const char *comm, pid_t pid, pid_t tgid,
                                   kernel::task_struct *leader);
    pid_t alloc_pid(pid_t wanted);
    kernel::mm_struct *new_image(const char *exe);
    void publish(kernel::task_struct *t); // onto the process list
    void reap(kernel::task_struct *t);

    mutable kernel::table_lock lock_;
    std::vector<std::unique_ptr<Task>> tasks_ GUARDED_BY(lock_);
    std::vector<std::unique_ptr<kernel::signal_struct>> signals_ GUARDED_BY(lock_);
    std::map<pid_t, kernel::task_struct *> live_ GUARDED_BY(lock_);
    pid_t next_pid_ GUARDED_BY(lock_) = 100;
    kernel::path_files files_; // has its own lock
    std::map<std::pair<int, pid_t>, std::vector<long>> scripts_ GUARDED_BY(lock_);
    std::map<std::string, std::vector<std::pair<unsigned long, std::vector<unsigned char>>>>
        images_ GUARDED_BY(lock_);
};

} // namespace sim
