// The host world's rooms and what they share.
//
// One tracer thread owns every ptrace call (ptrace binds a tracee to the
// thread that attached it) and almost every field below. The rooms:
//
//   spaces.cpp   address spaces: /proc/PID/mem, regions, pages lent to
//                the module through mm->fault
//   threads.cpp  thread mirrors (task_struct), registers, names, resuming
//                and detaching
//   trap.cpp     probes by trap: breakpoints at probe addresses and at
//                return sites, hits and returns, the displaced instruction
//                emulated or stepped with the space held
//   calls.cpp    a thread's open calls and the return that ends each
//                (no ptrace: unit-tested); exits.cpp what a function's
//                returns pop, read from its code
//   inline.cpp   probes inline: sites patched with a jump into a stub
//                (the patch analysis in patch/), function exits caught
//   agent_file.cpp  the agent's file mapped into a process (system calls
//                injected into a stopped thread), the ring drained and
//                each record run as a hit, the agent's questions answered
//   stops.cpp    what a stop means: clone, exec, exit, death, system
//                calls, signals, group stops
//   tracer.cpp   the tracer loop, its commands, jiffies, holding spaces
//   spawn.cpp    starting a command, attaching to a process, /proc
//                helpers, the World front
//   machine.cpp  the rest of the machine (-a): ghosts, mirrors of processes
//                read from /proc that no ptrace call touches; the exec watch
//                (fanotify) that catches an exec of the target before its
//                first instruction; a ghost seized when an engine wants it
//                stopped, and a traced process let go back to a ghost
//
// Ownership. "tracer" fields are read and written only by the tracer
// thread; tracer_only() checks it on the paths that rely on it. "shared"
// fields name their lock (GUARDED_BY, checked by clang). Lock order:
// Impl::lock, then spaces_lock, then a Space's pool_lock (ACQUIRED_BEFORE);
// none is held across a call into module code (a utrace report, a probe
// handler), which may take the kernel layer's own locks and call back into
// the world's hooks. ExecWatch::lock is taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/calls.h"
#include "host/emulate.h"
#include "host/remote_ptr.h"
#include "host/wait_status.h"
#include "host/world.h"
#include "kernel/annotations.h"
#include "kernel/mm.h"
#include "kernel/path_files.h"
#include "kernel/ptrace.h"
#include "kernel/relay.h"
#include "kernel/sched.h"
#include "kernel/uprobes.h"

#ifdef ORVIK_HOST_PATCH
#include "host/patch/patch.h"
#endif

struct orvik_record; // agent/ring.h

namespace host {

struct Impl;
struct MapsEntry;
struct Code; // inline.cpp

// True on the tracer thread. Checked (cheaply) where a path relies on
// being the only one touching tracer fields.
bool on_tracer_thread();
void tracer_only_failed(const char *where);
#define tracer_only()                                                                              \
    do {                                                                                           \
        if (!::host::on_tracer_thread())                                                           \
            ::host::tracer_only_failed(__func__);                                                  \
    } while (0)

// While the module runs a hit recorded in a ring, the kernel layer's clock
// reads the hit's own time-stamp counter (0: the real one).
extern thread_local uint64_t hit_tsc;
// For a scope, the clock stands at this moment (unless it stands already):
// the module's handlers of a breakpoint hit read one time, the hit's, as
// those of a recorded hit do. A kernel runs a handler without being
// descheduled; the tracer can be (a loaded machine, a SIGSTOP), and that
// is no cost of the probe's.
struct HitClock {
    uint64_t saved;
    HitClock();
    ~HitClock() { hit_tsc = saved; }
    HitClock(const HitClock &) = delete;
    HitClock &operator=(const HitClock &) = delete;
};
// The counter's rate measured from the library's load to now (at least a
// couple of milliseconds): the largest the measurement allows.
unsigned calibrate_tsc_khz();
// The host clock at the rate kernel::tsc_khz; `measured`: that rate is a
// measurement, which refine_clock improves on as the session goes on.
void install_clock(bool measured);
void remove_clock();
// The kernel layer's clock now (the hit's, while one stands), in ns.
int64_t clock_ns();
// Tracer thread: a better rate from the longer span, when one is due; true
// when the clock took it. Times already read stay what they were.
bool refine_clock();
// A new segment of the clock from counter `tsc` on, at `khz` (at most the
// module's rate): continuous there. False when `tsc` is not past the last
// segment's start, or there is no room for one.
bool add_clock_segment(uint64_t tsc, unsigned khz);
// The clock's time (ns) at a counter value.
int64_t clock_ns_at(uint64_t tsc);
uint64_t tsc_now();

// ORVIK_HOST_DEBUG=1 in the environment: every stop and decision on stderr.
bool debug_on();
#define HDBG(...)                                                                                  \
    do {                                                                                           \
        if (::host::debug_on())                                                                    \
            std::fprintf(stderr, "host: " __VA_ARGS__);                                            \
    } while (0)

constexpr uint8_t INT3 = 0xcc;

struct Thread;

// Longest run of bytes a site replaces (a jump over whole instructions).
constexpr size_t SITE_MAX = 20;

// One line of /proc/PID/maps.
struct MapsEntry {
    uint32_t start = 0, end = 0, offset = 0;
    char perms[5] = {}; // "r-xp"
    std::string path;   // "" (anonymous), "[vdso]", or a file's path
};

// A patched address of one address space. Tracer.
struct Site {
    uint32_t addr = 0;
    uint8_t orig[SITE_MAX] = {}; // the text under the patch and after it
    size_t avail = 0;            // bytes of orig that were readable
    unsigned entry_refs = 0;     // probes registered here (any process on the space)
    unsigned return_refs = 0;    // open calls that return here
    bool pinned = false;         // a return site the agent was told is caught: kept
    // Inline: a jump to `stub` replaces `length` bytes (int3: 1 byte).
    bool is_inline = false;
    uint8_t length = 1;
    uint32_t stub = 0;
    int number = -1; // in Space::numbered, once it has a stub
    bool exit = false;         // an exit of a probed function (its stub ends with the ret)
    bool exits_caught = false; // an entry whose function's exits are all exit sites
    // The sites that go with this one (dropped with it): its exit sites,
    // the padding of its short jump, the calls made calls of its stub.
    std::vector<uint32_t> exits;
    bool pad = false;  // the long jump of a short one, in dead padding (no stub of its own)
    // The loader's rendezvous (loader.cpp): no probe's, kept while the
    // space is traced, never inline.
    bool loader = false;
    bool live() const { return entry_refs || return_refs || pinned || loader; }
};

// Work on a space that needs every other thread of it stopped.
struct HoldOp {
    enum Kind { STEP, UPGRADE } kind;
    pid_t tid = 0;     // STEP: the thread that steps
    uint32_t addr = 0; // UPGRADE: the site to patch inline
    int tries = 0;
};

struct Agent; // agent_file.h
struct Code;  // inline.cpp

// One address space. Lives as long as its mirror mm_struct (released with
// it); threads and the tgid table hold the mm's references.
struct Space {
    int memfd = -1; // /proc/TID/mem; holds the real mm; set at creation
    // tracer: patched addresses now, and every address patched at some time
    // (a hit already on its way when a site went is still recognised).
    std::map<uint32_t, Site> sites;
    std::set<uint32_t> ever;
    // tracer: the threads running in it (several processes share one after
    // a vfork or a clone with CLONE_VM).
    std::vector<Thread *> members;
    // tracer: work that needs every other member stopped (a step with the
    // original byte back in place, a site to patch inline), oldest first;
    // `holder` steps now.
    std::deque<HoldOp> hold_queue;
    pid_t holder = 0;
    // tracer: inline probes' shared file and stubs (null: none yet), and
    // whether making one failed (the space keeps traps).
    std::unique_ptr<Agent> agent;
    bool agent_failed = false;
    // tracer: site numbers the stubs give in their records.
    std::vector<uint32_t> numbered;
    // tracer: how the returns of each probed function pop (by its entry),
    // and what the ret of each exit site pops: read once from the code.
    std::map<uint32_t, std::shared_ptr<const Pops>> pops;
    std::map<uint32_t, uint16_t> exit_pops;
    // tracer: its tracing ended (it wrote over its ring): no probe is
    // placed in it any more.
    bool abandoned = false;

    // Pages lent through mm->fault (the module reads them from any thread).
    kernel::table_lock pool_lock;
    struct Cached {
        kernel::page *pg;
        uint32_t addr;
        std::unique_ptr<uint8_t[]> snapshot;
    };
    std::vector<Cached> pool GUARDED_BY(pool_lock);

    Space();
    ~Space(); // agent_file.cpp, where Agent is whole
    bool read(uint32_t addr, void *buf, size_t n) const;
    bool write(uint32_t addr, const void *buf, size_t n) const;
    template <typename T> bool read(remote_ptr<T> p, T *v) const {
        return read(p.addr(), v, sizeof(T));
    }
    template <typename T> bool write(remote_ptr<T> p, const T &v) const {
        return write(p.addr(), &v, sizeof(T));
    }
    // Bytes at addr as the program's own text has them (our patches undone).
    bool read_original(uint32_t addr, void *buf, size_t n) const;
    // The original bytes of our patches over b, which holds [addr, addr + n).
    void undo_patches(uint32_t addr, uint8_t *b, size_t n) const;
    // Pages whose pins are gone: changes go back to the process, then the
    // copy is dropped.
    void __sweep() REQUIRES(pool_lock);
    bool held() const { return holder != 0 || !hold_queue.empty(); }
    // tracer: its mappings as read once while it is held for patches
    // (nothing of it runs meanwhile: they cannot change but by the
    // tracer's own doing, which drops them); null: read them again.
    std::shared_ptr<const std::vector<MapsEntry>> held_maps;
    // tracer: likewise, while `holding` (a batch of patches), its memory as
    // read_original has read it so far, by page (every write of ours goes
    // to them too), and read_original reads from them.
    static constexpr uint32_t HELD_CHUNK = 4096;
    mutable std::map<uint32_t, std::vector<uint8_t>> held_text;
    bool holding = false;
    void hold_text() {
        drop_held();
        holding = true;
    }
    void drop_held() {
        held_maps.reset();
        held_text.clear();
        holding = false;
    }
    // tracer: seized so that an engine's stop is delivered with the whole
    // process held: no member runs or reports until every one has stopped.
    bool gathering = false;
    // tracer: a member waits in an exec we let through (its exec stop, or
    // the return of a failed exec, comes next): the process stays traced.
    pid_t exec_pending = 0;
    // tracer: the loader's rendezvous (Config::syscalls_at_loader): 0 not
    // looked for yet, 1 its breakpoint is in, -1 none (a static program);
    // the file mappings the last report left.
    int rendezvous = 0;
    std::vector<MapsEntry> mapped;
};

Space *space_of(kernel::mm_struct *mm);

// Inline probes are built in (the agent and the patch analysis).
bool inline_available();
// ip lies in the code of s's agent (its own system calls are not the
// program's); the process's mapping of s's agent file.
bool agent_owns(Space *s, uint32_t ip);
uint32_t agent_region(Space *s, uint32_t *size);
// The agent's table of what s's site records.
void set_site_kind(Space *s, const Site &site);

// A traced thread and its mirror. Freed at the mirror's last reference.
// Every field but the task's own is the tracer's.
struct Thread {
    kernel::task_struct task;
    kernel::pt_regs regs{}; // the thread's registers while it is stopped
    pid_t tid = 0;
    bool stopped = false;      // in a ptrace stop we have not resumed
    bool listening = false;    // in a group stop, resumed with PTRACE_LISTEN
    bool interrupting = false; // PTRACE_INTERRUPT sent, its stop not seen
    std::chrono::steady_clock::time_point interrupted_at;
    bool first_stop = false;   // auto-attached: its first stop is still to come
    bool exit_reported = false;
    bool regs_valid = false;
    bool regs_dirty = false;
    bool quiesced = false;  // the safe point of this stop has run
    bool in_vfork = false;  // waits in vfork() for its child to exec or exit
    bool deferred = false;  // stopped; its stop waits behind hits still in the ring
    uint32_t stepping = 0;  // to step the instruction at this address in place
    bool step_sent = false; // PTRACE_SINGLESTEP issued, its trap not seen
    // Its own signal mask while a step blocks every signal (start_step).
    bool step_masked = false;
    uint64_t step_mask = 0;
    bool step_pushf = false; // the stepped instruction is a pushf (step_done)
    int pending_sig = 0;    // delivered at the resume
    // Resumed only to take a SIGTRAP of one of our int3s that was queued
    // when it stopped for something else: its stop comes next (no
    // interrupt may overtake it).
    bool trap_due = false;
    // Open calls of return probes, by the stack slot of their return
    // address (calls.h).
    Calls calls;
    std::string comm_seen; // the name last read from /proc
    int comm_fd = -1;      // /proc/TID/comm, kept open
    unsigned long comm_jiffy = ~0ul; // when comm was read for a ring hit
    uint32_t key = 0;      // its thread pointer, once known (agent_file.cpp)
    bool key_noted = false; // its key was looked for at a stop
    pid_t vfork_parent = 0; // a vfork child: the parent whose key it uses meanwhile
    bool agent_clean = false; // a fork child: drop the parent's agent mapping at its first stop
    uint32_t agent_clean_at = 0, agent_clean_size = 0;
    kernel::signal_struct *signal_owned = nullptr;
    // The machine's threads (machine.cpp). A ghost is in Impl::ghosts, never
    // in `threads`, has a map of its executable only, and no ptrace call
    // names it. Atomic: the stop notifier reads it in the asking thread.
    std::atomic<bool> ghost{false};
    unsigned long long start_time = 0; // its process's start (/proc stat); 0: not read
    std::chrono::steady_clock::time_point ghost_since; // a list of /proc older than this misses it
    bool unseizable = false; // (leader) seizing its process failed: not tried again
    bool exec_watch = false; // seized at an exec check: exec stop or failed return next
    bool to_release = false; // let go back to a ghost at its next stop
};

Thread *thread_of(kernel::task_struct *t);
Space *space_of(Thread *t);

// PTRACE_SEIZE options: every event the world follows.
long seize_options();

// The exec watch (machine.cpp): a fanotify group with an exec-permission
// mark on the target file. Its reader thread takes each event and asks the
// tracer to look at the process; the tracer answers once it has seized the
// process or decided not to, and the reader answers any event still open
// after ANSWER_WITHIN itself, so that no exec waits on a stuck tracer. An
// answer is given once, by number (an event's fd is closed with its answer
// and its number may come back at once).
struct ExecWatch {
    static constexpr std::chrono::milliseconds ANSWER_WITHIN{2000};
    int fan = -1;           // the group; closed at stop (the kernel answers what is left)
    int wake[2] = {-1, -1}; // a byte here ends the reader
    std::thread reader;
    std::mutex lock;
    struct Open {
        int fd;
        std::chrono::steady_clock::time_point since;
    };
    std::map<uint64_t, Open> open; // lock: events not answered yet
    uint64_t next = 1;             // lock
    unsigned long late = 0;        // lock: events answered here, before the tracer saw them
    uint64_t add(int fd);          // a new event; its number
    bool is_open(uint64_t n);      // not answered yet
    void answer(uint64_t n);       // FAN_ALLOW, once; any thread
    // Every event open this long (`late`: the tracer never got to them).
    void answer_older(std::chrono::steady_clock::duration age, bool late);
};

// A process as /proc shows it (machine.cpp).
struct ProcInfo {
    pid_t tgid = 0, ppid = 0;
    unsigned long long start = 0; // since boot, in clock ticks: tells a reused pid
    unsigned long startcode = 0, endcode = 0;
    std::string comm, exe;
    std::vector<pid_t> tids; // the leader first
};
// False for a process that is gone, a kernel thread or a zombie.
bool read_process(pid_t tgid, ProcInfo *p);

// /proc helpers.
std::string read_file(const std::string &path);
// One line of /proc/PID/maps.
std::vector<MapsEntry> read_maps(pid_t tid);
std::string status_field(pid_t pid, const char *field);
std::string proc_link(pid_t pid, const char *what);

// For a scope that runs a hit's handlers: what they write into the trace
// is handed to cfg.on_hit with the hit's thread and time at its end.
// Nothing is done without an observer.
class HitWatch {
  public:
    HitWatch(Impl &impl, Thread *t);
    ~HitWatch();
    HitWatch(const HitWatch &) = delete;
    HitWatch &operator=(const HitWatch &) = delete;

  private:
    Impl &impl_;
    bool on_;
    pid_t pid_ = 0, tid_ = 0;
    int64_t ns_ = 0;
    kernel::relay_mark mark_;
};

struct Impl {
    Config cfg;
    int cpu = -1; // where the tracer and the command run with cfg.pin

    // ---- shared (lock) ----
    mutable kernel::table_lock lock ACQUIRED_BEFORE(spaces_lock);
    std::condition_variable cv;
    std::deque<std::function<void()>> commands GUARDED_BY(lock);
    pid_t root GUARDED_BY(lock) = 0;
    bool root_done GUARDED_BY(lock) = false;
    int root_status GUARDED_BY(lock) = 0;
    bool root_untraced GUARDED_BY(lock) = false; // started, but it could not be traced
    size_t nthreads GUARDED_BY(lock) = 0;
    bool quit GUARDED_BY(lock) = false;
    std::atomic<unsigned long> placed{0}; // probe sites ever patched (atomic)
    // The held placement going on now (World::placing); written by the
    // tracer, read by anyone.
    std::atomic<pid_t> placing_pid{0};
    std::atomic<unsigned long> placing_done{0}, placing_total{0};
    // Tests: each inline patch takes this much longer (a placement slow
    // enough to be watched), from ORVIK_TEST_PLACE_DELAY_MS.
    unsigned place_delay_ms = 0;

    // ---- shared (spaces_lock): tgid -> its address space, one mm reference
    kernel::table_lock spaces_lock ACQUIRED_BEFORE(Space::pool_lock);
    std::map<pid_t, kernel::mm_struct *> spaces GUARDED_BY(spaces_lock);
    kernel::path_files files; // files and dentries of real paths (its own lock); kept to the end

    // ---- tracer ----
    std::thread tracer;
    std::atomic<pid_t> tracer_tid{0}; // set once the tracer runs
    timer_t ticker{};                 // the tracer's jiffy: wake_signal() every 1/HZ s
    std::unordered_map<pid_t, Thread *> threads;
    std::map<pid_t, WaitStatus> early; // stops of threads not yet announced
    std::deque<kernel::signal_struct> signals;
    int release_fd = -1;
    bool started = false; // the session runs: unwanted threads detach
    bool holding = false; // threads taken by attach stay stopped until release
    std::vector<std::pair<pid_t, WaitStatus>> held_clones; // clone stops met while holding
    bool detaching = false;
    std::function<void()> detach_done;
    std::chrono::steady_clock::time_point next_tick;
    uint64_t safe_tsc = 0; // see tick()
    bool relay_waiting = false; // a drain stopped for the module's reader
    size_t reader_read = 0;     // how far the module's reader had read when last seen move
    std::chrono::steady_clock::time_point reader_progress;
    struct Deferred {
        pid_t tid;
        WaitStatus status;
        uint32_t head; // the ring's reservations when it came
    };
    std::vector<Deferred> deferred; // stops behind the hits before them
    // The command's CPUs before cfg.pin moved it (restored at detach).
    bool affinity_saved = false;
    std::vector<uint8_t> saved_affinity;

    // ---- spaces.cpp ----
    kernel::file *file(const std::string &path) { return files.get(path); }
    static kernel::page *fault(kernel::mm_struct *mm, unsigned long addr, int write);
    static void release_mm(kernel::mm_struct *mm);
    void load_regions(kernel::mm_struct *mm, pid_t tid);
    kernel::mm_struct *new_space(pid_t tid);
    void publish_space(pid_t tgid, kernel::mm_struct *mm);
    void unpublish_space(pid_t tgid);
    kernel::mm_struct *get_space(pid_t tgid); // with a reference, or null
    void sweep_pages();

    // ---- threads.cpp ----
    static void free_thread(kernel::task_struct *t);
    void refresh_comm(Thread *t);
    Thread *make_thread(pid_t tid, pid_t tgid, Thread *leader, kernel::mm_struct *mm,
                        kernel::task_struct *real_parent);
    Thread *new_mirror(pid_t tid, pid_t tgid, Thread *leader, kernel::mm_struct *mm,
                       kernel::task_struct *real_parent); // on the task list, in no table
    void set_space(Thread *t, kernel::mm_struct *mm); // swaps t's mm (exec)
    bool fetch_regs(Thread *t);
    void store_regs(Thread *t);
    bool wants_syscalls(Thread *t);
    // Config::syscalls_at_loader (loader.cpp): whether t's space has the
    // loader's rendezvous watched (looked for and placed the first time);
    // the mapping reports of a hit there.
    bool watch_loader(Thread *t, Space *s);
    void on_rendezvous(Thread *t, Space *s);
    bool unwanted(Thread *t);
    void resume(Thread *t);
    void detach_thread(Thread *t);
    void forget(Thread *t);
    // t's task off the list as the kernel reaps one: the reap reported, its
    // space let go, its children the machine's.
    void unlink_mirror(Thread *t);
    void interrupt(Thread *t);
    // A stopped thread's stop is handled: run its safe point if an engine
    // asked for one, then resume it unless something holds it.
    void settle(Thread *t);
    bool holds(Thread *t); // why settle leaves it stopped

    // ---- trap.cpp ----
    int place_site(pid_t tgid, uint32_t addr, bool entry);
    int place_site(Space *s, uint32_t addr, bool entry);
    void hit_entry(Thread *t, Space *s, kernel::pt_regs at, uint32_t ret_addr);
    void hit_return(Thread *t, Space *s, kernel::pt_regs at);
    void queue_step(Space *s, Thread *t, uint32_t addr);
    void catch_returns_at(Space *s, uint32_t addr);
    Site *add_site_inline(Space *s, uint32_t addr); // a site patched only with a jump
    void drop_site(Space *s, uint32_t addr, bool entry);
    // An exit of a probed function was hit: `at` as at its ret (at.sp
    // the slot it pops), ret_addr the return address there.
    void hit_exit(Thread *t, Space *s, kernel::pt_regs at, uint32_t ret_addr);
    void end_call(Thread *t, Space *s, kernel::pt_regs at, uint32_t slot);
    void take_return(Thread *t, uint32_t slot);
    void drop_returns(Thread *t);
    std::shared_ptr<const Pops> pops_of(Thread *t, Space *s, uint32_t entry);
    uint16_t exit_pop(Space *s, uint32_t site);
    // A stopped thread has a SIGTRAP of one of our int3s queued, its stop
    // still to come: resumed to take it now (true), so that it is never
    // let go with it (it would die of it).
    bool take_trap_in_flight(Thread *t);
    bool on_breakpoint(Thread *t);
    void start_step(Space *s);
    void step_done(Thread *t);
    bool our_int3(Thread *t);
    void restore_text(Space *child, Space *parent);
    static int register_hook(const kernel::uprobe *u, kernel::uprobe_type);
    static void unregister_hook(pid_t tgid, unsigned long vaddr, bool last);
    static void flush_hook(pid_t tgid);

    // ---- inline.cpp ----
    bool inline_wanted() const;
    void queue_upgrade(Space *s, uint32_t addr);
    bool run_upgrade(Space *s, HoldOp &op); // false: not now (kept queued)
#ifdef ORVIK_HOST_PATCH
    patch::FunctionPlan plan_of(Space *s, const Code &code, uint32_t addr,
                                const patch::PlanOptions &options);
    enum class Patchable { yes, no, later };
    Patchable patchable(Space *s, const patch::Plan &p, HoldOp &op);
    bool install(Space *s, Site &site, const patch::Plan &p, const std::vector<uint8_t> &stub,
                 int number);
    bool install_exits(Space *s, Site &entry, const std::vector<patch::Plan> &exits);
    bool install_short(Space *s, Site &site, const patch::Plan &p,
                       const std::vector<uint8_t> &stub, int number);
    unsigned install_calls(Space *s, Site &entry, const patch::Plan &p,
                           const std::vector<uint8_t> &stub, int number);
#endif
    bool returns_probed(Space *s, uint32_t addr);
    void unpatch_inline(Space *s, Site &site);
    // Plans of functions already made in some process, by file (inline.cpp).
    struct PlanCache;
    std::shared_ptr<PlanCache> plan_cache;
    size_t plans_reused = 0, plans_made = 0;
#ifdef ORVIK_HOST_PATCH
    // How the returns of a function pop, by file and its own address, for
    // every process of the file (trap.cpp).
    std::map<std::pair<const patch::CodeFile *, uint32_t>,
             std::pair<std::shared_ptr<const patch::CodeFile>, std::shared_ptr<const Pops>>>
        pops_by_file;
#endif

    // ---- agent_file.cpp ----
    bool make_agent(Space *s);
    bool drain(Space *s, bool force = false); // records handled: any; force: even past the reader
    uint32_t ring_head(Space *s);                  // reservations so far
    bool ring_reached(Space *s, uint32_t head);    // every one before `head` handled
    bool reader_behind();        // the module's reader lags, and still reads
    void run_record(Space *s, const ::orvik_record &rec);
    bool drain_all();         // every space's: any
    bool rings_empty();       // nothing reserved and unread anywhere
    bool on_agent_trap(Thread *t);
    void agent_forget_thread(Thread *t);
    void agent_vfork(Thread *parent, Thread *child, bool begin);
    void agent_clean_child(Thread *child);
    void agent_detach(Space *s);
    // A new thread of a space with an agent: the key its records will give
    // is registered, or found shared (clone flags, or a key another live
    // thread has), so that every hit is its own.
    void agent_note_thread(Thread *t);
    void agent_clone(Thread *parent, Thread *child, unsigned long flags);
    // Stops of the agent's own that wait behind nothing in the ring.
    bool agent_own_stop(Thread *t, WaitStatus st);
    // A thread stopped between reserving a slot and publishing it: its
    // record is finished for it (unless it stopped for a fault of the
    // agent's rdtsc, which agent_rdtsc_fault takes).
    void agent_finish_record(Thread *t, bool at_fault);
    bool agent_rdtsc_at(Thread *t);
    bool agent_rdtsc_fault(Thread *t);
    // A thread about to run untraced is not left about to reach the int3.
    void agent_let_go(Thread *t);
    // The patches a killed tracer left in process pid (space s) taken
    // out; how many.
    unsigned agent_adopt(Space *s, pid_t pid);
    // The process wrote over its ring: its tracing ends.
    void agent_end_tracing(Space *s);
    void count_losses(Space *s);
    void heartbeat();
    bool inject(Thread *t, long nr, const std::array<uint32_t, 6> &args, long *result);
    unsigned long inline_sites = 0, trap_sites = 0; // entry sites by way (tracer)
    // -v: the way each entry site took, by address (tracer).
    std::map<uint32_t, ProbeSite> probe_sites;
    void note_way(uint32_t addr, const std::string &name, bool inline_, const std::string &how);
    // The name of the function at addr in s's file ("" when unknown).
    std::string symbol_at(Space *s, uint32_t addr);
    unsigned long lost_here = 0;                      // tracer: lost hits not yet in hits_lost
    unsigned long hits_lost GUARDED_BY(lock) = 0;     // not recorded, or of no thread
    unsigned long rings_corrupt GUARDED_BY(lock) = 0; // processes whose tracing that ended
    std::string ring_corrupt_why GUARDED_BY(lock);    // for the first

    // ---- stops.cpp ----
    void dispatch(Thread *t, WaitStatus st);
    void exit_reports(Thread *t, int status);
    void on_death(Thread *t, WaitStatus st);
    void note_root_death(pid_t tid, WaitStatus st);
    void on_clone(Thread *parent, int event);
    Thread *on_exec(Thread *t); // the thread that runs the new image
    void on_syscall(Thread *t);
    void on_signal(Thread *t, int sig);
    void on_group_stop(Thread *t);

    // ---- tracer.cpp ----
    void tick();
    void service();
    void run_commands();
    void loop();
    void call(const std::function<void()> &fn);
    void post(std::function<void()> fn);
    void begin_detach(std::function<void()> done);
    void dispatch_or_defer(Thread *t, WaitStatus st);
    void handle_wait(WaitResult r);
    void early_stop(pid_t tid, WaitStatus st);
    void forget_vanished();
    void take_turn();
    pid_t turn = 0; // the thread whose stop take_turn() asked for last
    void run_deferred();

    // ---- machine.cpp ----
    std::atomic<bool> machine{false};           // -a: the machine is mirrored, its execs watched
    std::unordered_map<pid_t, Thread *> ghosts; // tracer
    std::unique_ptr<ExecWatch> watch;           // from watch_machine to the end
    unsigned long untraceable = 0;              // lock: processes of the target we could not seize
    std::string untraceable_why;                // lock: why, for the first of them
    static void stop_notified(kernel::task_struct *task);
    kernel::mm_struct *ghost_space(const ProcInfo &p);
    void mirror_machine(const std::vector<ProcInfo> &procs,
                        std::chrono::steady_clock::time_point read_at);
    Thread *mirror_process(const ProcInfo &p, kernel::task_struct *parent,
                           kernel::task_struct *born_of);
    kernel::task_struct *stand_in_parent();
    Thread *make_ghost(pid_t tid, pid_t tgid, Thread *leader, kernel::mm_struct *mm,
                       kernel::task_struct *real_parent, const char *comm,
                       unsigned long long start);
    Thread *find_process(pid_t tgid); // its leader's mirror, ghost or traced
    std::vector<Thread *> mirrors_of(pid_t tgid);
    void drop_ghost(Thread *t, bool died);
    void reap_process(pid_t tgid);
    void drop_all_ghosts();
    Thread *mirror_lineage(pid_t tgid);
    void make_real(Thread *t, kernel::mm_struct *mm);
    int seize_process(pid_t tgid, bool gather, std::string *why);
    void note_untraceable(pid_t tgid, const std::string &why);
    bool ghostable(Thread *t);
    void become_ghost(Thread *t);
    void release_process(pid_t tgid);
    void exec_returned(Thread *t); // an exec we let through came back: it failed
    void ghost_wants_stop(pid_t tid);
    void on_exec_permission(uint64_t event, pid_t tid);
    void reap_vanished(const std::vector<pid_t> &live, std::chrono::steady_clock::time_point read_at);
    void watch_loop();
    void stop_watch();

    // ---- spawn.cpp ----
    pid_t do_spawn(const std::vector<std::string> &argv, std::string *why);
    int do_attach(pid_t pid, std::string *why);
    void pin_command(pid_t pid);
    void restore_affinity(pid_t pid);
};

extern Impl *the_impl; // set while a World exists (hooks reach it)

int wake_signal();
unsigned measure_tsc_khz(bool *measured);

} // namespace host
