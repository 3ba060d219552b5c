// The host world: the kernel layer on real processes of this machine.
//
// One tracer thread owns every ptrace call (ptrace binds a tracee to the
// thread that attached it). It mirrors each traced thread as a
// task_struct, feeds utrace from ptrace stops, places uprobes as int3
// breakpoints (returns are caught at the return site, never by rewriting
// the stack), advances jiffies and runs the timers. Other threads (the
// controller) talk to it through commands it runs between stops. The
// rooms it is made of are described in internal.h.
//
// CPUs: two logical CPUs. CPU 0 is the tracer thread: every report, probe
// hit and timer runs there, one after another, so a timer never runs in
// the middle of a probe handler of its CPU (as a softirq waits for an
// interrupts-off section). CPU 1 is the controller's thread (START and
// EXIT handling, the end probe); it calls set_smp_processor_id(1) itself.
//
// Create the world before starting any other thread: it blocks its wake
// signal (SIGRTMIN+7) in the calling thread so that every thread created
// later inherits the mask and only the tracer is interrupted by it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace host {

struct Impl;

// One probe hit the module handled, as the tracer saw it.
struct HitSeen {
    pid_t pid = 0, tid = 0;
    // The hit's own time (a recorded hit's, not when the tracer ran it), in
    // nanoseconds on the clock the module reads, one base for every thread
    // and process of the world.
    int64_t ns = 0;
    // What the module's handlers wrote into the trace for it (whole lines,
    // as they are in the trace; empty when they wrote nothing).
    std::string_view text;
};

struct Config {
    // Pin the tracer thread and the command it starts to one CPU: a stop
    // then wakes the tracer on the CPU it happened on (9-12 us) instead
    // of another one (45-80 us). Off by default: the command would see one
    // CPU (sched_getaffinity, thread pools sized from it). The command's
    // own CPUs are given back when it is let go.
    bool pin = false;
    // Unpinned only: how long the tracer polls for the next stop before
    // it blocks (19-26 us a stop here, against 45-80 us for a wakeup on
    // another CPU).
    unsigned spin_us = 200;
    // Probes as jumps into stubs that record hits in a ring (no stop per
    // hit) where that is safe and built in; otherwise, and with false, as
    // breakpoints (a stop per hit).
    bool inline_probes = true;
    // Called on the tracer thread after the handlers of each hit ran, in
    // the order the hits are handled (a thread's in its own order). Unset,
    // nothing of it is done. It must not block for long: the traced
    // threads wait for the tracer.
    std::function<void(const HitSeen &)> on_hit;
    // An engine that asks for system-call reports gets those of the
    // mappings the dynamic loader makes and undoes only, taken at its
    // rendezvous (a breakpoint on the interpreter's _dl_debug_state, which
    // it calls at each change of the loaded set, before a new object's
    // code runs) instead of a stop at every system call: an mmap2 entry
    // and exit for each file mapping that appeared since, a munmap pair
    // for each that went. A process without an interpreter stops at every
    // system call. Off: every system call stops, as the kernel reports.
    bool syscalls_at_loader = false;
};

// One entry probe's site and the way it took (the latest, when processes
// differ).
struct ProbeSite {
    unsigned long addr = 0;
    std::string name;     // the function's, from the file's symbols ("" when unknown)
    bool inline_ = false; // patched; else a breakpoint
    std::string how;      // inline: the tactic; a breakpoint: why
};

// What inline probes lost: hits that their ring could not take (it stayed
// full while its tracer fell behind) or whose record named no thread, and
// processes whose tracing ended because they wrote over their ring
// (`first_corrupt` says which and how, for the first).
struct RingLosses {
    unsigned long hits = 0;
    unsigned long corrupt = 0;
    std::string first_corrupt;
};

// Probe sites by the way they were placed.
struct ProbeWays {
    unsigned long inline_sites = 0; // entry probes patched with a jump
    unsigned long trap_sites = 0;   // entry probes left as breakpoints
    std::vector<ProbeSite> sites;   // those the inline placement decided, by address
};

// The placement of a process's probes going on now (pid 0: none): inline
// patches go in while every thread of it is held, which for thousands of
// sites takes seconds.
struct Placing {
    pid_t pid = 0;
    unsigned long placed = 0, to_place = 0;
};

class World {
  public:
    explicit World(Config cfg = {});
    // Detaches whatever is still traced and stops the tracer thread.
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // Starts argv (argv[0] looked up in PATH) as a traced child that waits
    // before its exec until release(). Returns its pid, or a negative
    // error with a sentence for the user in *why.
    pid_t spawn(const std::vector<std::string> &argv, std::string *why);
    // Traces every thread of a running process (and its future children);
    // they stay stopped until release().
    int attach(pid_t pid, std::string *why);
    // The spawned command goes on to its exec; attached threads run on.
    void release();
    // From now on a thread no engine wants is detached and runs free.
    void session_started();

    // The root (spawned or attached) process has ended; its wait status.
    bool root_ended(int *status) const;
    // spawn() could not trace the command (another tracer has it): it was
    // let run untraced, and its end is still reported.
    bool root_untraced() const;
    // Blocks until the root ended or timeout_ms passed (-1: forever).
    bool wait_root(int *status, int timeout_ms);

    // The whole machine (-a): every process of it is mirrored on the task
    // list (read from /proc now; a start scan sees them all), an exec of
    // target_path anywhere is held at its permission check until the
    // process is traced (it stops in the new image before its first
    // instruction), and a process is seized only when an engine wants it
    // stopped; the rest are never traced. Call it before the session
    // starts. 0, or a negative error with a sentence for the user in *why.
    int watch_machine(const std::string &target_path, std::string *why);
    // What watch_machine lacks here ("" when nothing): a line for the user.
    // Checked before anything is loaded.
    static std::string machine_privileges();
    // Processes that ran the target but could not be traced (another
    // tracer, another user without CAP_SYS_PTRACE); why for the first one.
    unsigned long untraceable(std::string *first_why) const;

    // Takes every breakpoint and return trap out of every traced process
    // and detaches all threads; returns once nothing is traced. Ends the
    // machine watch first (every exec held by it goes on).
    void detach_all();

    // Threads traced right now (tests, diagnostics).
    size_t traced_threads() const;
    // Probe sites patched so far (none: the module never found its target).
    unsigned long breakpoints_placed() const;
    // How far the placement standing now has got; any thread, cheap (a
    // status line polls it). The three counts are read one by one: for a
    // moment they may mix two placements.
    Placing placing() const;
    // How the entry probes placed so far took which way.
    ProbeWays probe_ways() const;
    // What the inline probes lost so far (complete once detach_all returned).
    RingLosses ring_losses() const;
    // Whether inline probes are built in here.
    static bool inline_available();

  private:
    Impl *impl_;
};

// Why PTRACE_SEIZE of pid failed with err, in words (yama scope, ids,
// another tracer).
std::string explain_ptrace_error(pid_t pid, int err);

} // namespace host
