// Starting a command, attaching to a running process, the /proc helpers,
// and the World front that other threads call.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <x86intrin.h>

#include "host/internal.h"
#include "kernel/smp.h"
#include "kernel/time.h"
#include "kernel/uprobes.h"
#include "kernel/utrace.h"

namespace host {

// Set by World's constructor and cleared by its destructor once the tracer thread has ended, so
// one World may exist at a time.
Impl *the_impl = nullptr;

// With these the kernel attaches new children and clones of a traced thread by itself, and a
// system-call stop can be told from a real SIGTRAP. PTRACE_O_EXITKILL is not set, so traced
// processes outlive the tracer.
long seize_options() {
    return PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
           PTRACE_O_TRACEEXIT | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEVFORKDONE;
}

// A file that cannot be opened gives "", the same as an empty one.
std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The colon must follow the name directly, so a longer field name that begins with it does not
// match. "TracerPid:\t0" gives "0"; a missing process or field gives "".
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

std::vector<MapsEntry> read_maps(pid_t tid) {
    std::vector<MapsEntry> out;
    std::istringstream in(read_file("/proc/" + std::to_string(tid) + "/maps"));
    std::string line;
    while (std::getline(in, line)) {
        unsigned long start, end, off;
        char perms[8] = {};
        int consumed = 0;
        // Device and inode are skipped and %n is not counted, so a good line gives 4. For
        // "08048000-08049000 r-xp 00000000 08:01 123   /bin/a", consumed ends right after 123,
        // leaving the padding and the path. A region ending above 4 GiB is skipped, since the
        // entry's addresses are 32 bits wide.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %*s %*s%n", &start, &end, perms, &off,
                        &consumed) < 4 ||
            end > 0x100000000ul)
            continue;
        MapsEntry e;
        e.start = uint32_t(start);
        e.end = uint32_t(end);
        e.offset = uint32_t(off);
        std::memcpy(e.perms, perms, 4);
        std::string path = line.substr(size_t(consumed));
        size_t at = path.find_first_not_of(' ');
        e.path = at == std::string::npos ? "" : path.substr(at);
        // The kernel writes a line break in a path as "\012".
        for (size_t nl; (nl = e.path.find("\\012")) != std::string::npos;)
            e.path.replace(nl, 4, "\n");
        out.push_back(std::move(e));
    }
    return out;
}

// readlink() does not terminate what it writes, hence the byte kept free in buf. A failure and an
// empty link both give "".
std::string proc_link(pid_t pid, const char *what) {
    char buf[4096];
    std::string p = "/proc/" + std::to_string(pid) + "/" + what;
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    buf[n] = 0;
    return buf;
}

// The counter's rate: from a file some kernels export, else measured over
// the time orvik-run has run so far (no wait of its own unless that was
// very short). *measured: it was measured.
unsigned measure_tsc_khz(bool *measured) {
    unsigned long khz = 0;
    std::ifstream f("/sys/devices/system/cpu/cpu0/tsc_freq_khz");
    *measured = !(f >> khz && khz);
    return *measured ? calibrate_tsc_khz() : unsigned(khz);
}

// With cfg.pin the command runs on the tracer's CPU (a stop then wakes
// the tracer where it happened); its own CPUs come back at the detach.
void Impl::pin_command(pid_t pid) {
    if (!cfg.pin || cpu < 0)
        return;
    cpu_set_t old;
    // Saved once, before the first pinning: a later call would otherwise store the pinned mask as
    // the command's own.
    if (!affinity_saved && sched_getaffinity(pid, sizeof old, &old) == 0) {
        saved_affinity.assign(reinterpret_cast<uint8_t *>(&old),
                              reinterpret_cast<uint8_t *>(&old) + sizeof old);
        affinity_saved = true;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof set, &set);
}

// Gives a thread that still has the pinned mask (it and its children
// inherited it; a program that chose its own CPUs keeps them) the CPUs
// the command had.
void Impl::restore_affinity(pid_t tid) {
    if (!affinity_saved || cpu < 0)
        return;
    cpu_set_t now, pinned;
    CPU_ZERO(&pinned);
    CPU_SET(cpu, &pinned);
    if (sched_getaffinity(tid, sizeof now, &now) != 0 || !CPU_EQUAL(&now, &pinned))
        return;
    cpu_set_t old;
    std::memcpy(&old, saved_affinity.data(), sizeof old);
    sched_setaffinity(tid, sizeof old, &old);
}

// PTRACE_SEIZE ties the child to the calling thread, so this must run on the thread that handles
// its stops. The child is forked, waits on a pipe, is seized and set up, and reaches its exec when
// release() closes the write end. Returns the pid or a negative errno, with the reason in *why.
pid_t Impl::do_spawn(const std::vector<std::string> &argv, std::string *why) {
    std::string prog = argv[0];
    if (prog.find('/') == std::string::npos) {
        const char *path = std::getenv("PATH");
        std::string p = path ? path : "/usr/bin:/bin";
        std::string found;
        size_t at = 0;
        // The bound includes p.size() so that an empty last entry counts: "/bin:" tries /bin, then
        // "", which means the current directory.
        while (at <= p.size()) {
            size_t colon = p.find(':', at);
            if (colon == std::string::npos)
                colon = p.size();
            std::string dir = p.substr(at, colon - at);
            std::string cand = (dir.empty() ? "." : dir) + "/" + prog;
            struct stat st;
            // The regular-file test matters because a directory with search permission also passes
            // access(X_OK).
            if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(cand.c_str(), X_OK) == 0) {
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
    } else {
        struct stat st;
        if (::stat(prog.c_str(), &st) != 0 || ::access(prog.c_str(), X_OK) != 0) {
            int e = errno;
            *why = prog + ": " + std::strerror(e);
            return -e;
        }
        if (!S_ISREG(st.st_mode)) {
            *why = prog + (S_ISDIR(st.st_mode) ? ": is a directory" : ": not a program");
            return -EACCES;
        }
    }
    // Built before the fork, since the child may not allocate. The pointers borrow from argv,
    // whose first entry stays as the user typed it while prog holds the path found.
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
        // The wake signal is blocked in our threads, and a signal mask survives both fork and
        // exec; the command must not start with it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // No byte is ever sent: read() returns 0 when the last write end closes, which is why the
        // child closed its own copy first. An interrupted read is tried again.
        char c;
        while (::read(p[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::execv(prog.c_str(), cargv.data());
        // _exit() keeps the child from running the parent's exit handlers or flushing its copied
        // stdio buffers.
        _exit(127);
    }
    ::close(p[0]);
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, (void *)seize_options()) < 0) {
        // Another tracer has it already (we are traced ourselves, say): it
        // runs untraced, and its end is still seen (it is our child).
        int e = errno;
        *why = explain_ptrace_error(pid, e) + "; it runs untraced";
        ::close(p[1]);
        // The result is an error although the command runs; root_untraced() lets the caller tell
        // this case from a failed start.
        kernel::table_guard g(lock);
        root = pid;
        root_untraced = true;
        return -e;
    }
    pin_command(pid);
    kernel::mm_struct *mm = new_space(pid);
    make_thread(pid, pid, nullptr, mm, nullptr);
    publish_space(pid, mm);
    // publish_space() took its own reference for the table; this gives back the one new_space()
    // returned.
    kernel::mmput(mm);
    // Keeping the write end open holds the child before its exec until release() or the destructor
    // closes it.
    release_fd = p[1];
    kernel::table_guard g(lock);
    root = pid;
    return pid;
}

namespace {

// A thread seized a moment ago and running: PTRACE_DETACH takes only a
// stopped tracee, so it is interrupted and let go at its first stop (its
// end, if it ends first), with the signal that stopped it, if one did.
void let_go_seized(pid_t tid) {
    if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) < 0)
        return;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(tid, &st, __WALL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r != tid || !WIFSTOPPED(st))
            return;
        bool signal_stop = (st >> 16) == 0 && WSTOPSIG(st) != (SIGTRAP | 0x80);
        long sig = signal_stop ? WSTOPSIG(st) : 0;
        ::ptrace(PTRACE_DETACH, tid, nullptr, (void *)sig);
        return;
    }
}

} // namespace

int Impl::do_attach(pid_t pid, std::string *why) {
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
            if (::ptrace(PTRACE_SEIZE, tid, nullptr, (void *)seize_options()) < 0) {
                int err = errno;
                if (err == ESRCH)
                    continue;
                *why = explain_ptrace_error(tid, err);
                // All or none: the threads taken so far run on untraced.
                for (pid_t s : seized)
                    let_go_seized(s);
                return -err;
            }
            seized.insert(tid);
            more = true;
        }
    }
    kernel::mm_struct *mm = new_space(pid);
    publish_space(pid, mm);
    agent_adopt(space_of(mm), pid); // what a killed tracer left in its text
    Thread *leader = make_thread(pid, pid, nullptr, mm, nullptr);
    for (pid_t tid : seized)
        if (tid != pid)
            make_thread(tid, pid, leader, mm, nullptr);
    kernel::mmput(mm);
    // Held until release(), so that nothing runs before the session has
    // started (as a spawned command waits before its exec).
    holding = true;
    for (auto &[tid, t] : threads)
        interrupt(t);
    kernel::table_guard g(lock);
    root = pid;
    return 0;
}

// ---------------------------------------------------------------------
// World

World::World(Config cfg) : impl_(new Impl) {
    impl_->cfg = cfg;
    if (const char *d = std::getenv("ORVIK_TEST_PLACE_DELAY_MS"))
        impl_->place_delay_ms = unsigned(std::strtoul(d, nullptr, 10));
    impl_->cpu = sched_getcpu();
    // The command's own CPUs are orvik-run's as it starts: the tracer,
    // which forks the command, is pinned by the time it does.
    cpu_set_t own;
    if (cfg.pin && sched_getaffinity(0, sizeof own, &own) == 0) {
        impl_->saved_affinity.assign(reinterpret_cast<uint8_t *>(&own),
                                     reinterpret_cast<uint8_t *>(&own) + sizeof own);
        impl_->affinity_saved = true;
    }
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
    bool measured = false;
    kernel::tsc_khz = measure_tsc_khz(&measured);
    install_clock(measured);
    kernel::set_cpus(2, 2);
    kernel::set_smp_processor_id(1);
    the_impl = impl_;
    kernel::set_uprobe_register_hook(Impl::register_hook);
    kernel::set_uprobe_unregister_hook(Impl::unregister_hook);
    kernel::set_uprobe_flush_hook(Impl::flush_hook);
    kernel::set_utrace_stop_notifier(Impl::stop_notified);
    impl_->tracer = std::thread([this] { impl_->loop(); });
}

// The order matters: the detach needs the tracer thread still running, the hooks and the clock are
// removed after that thread is joined, and the spaces give up the references publish_space() took
// before impl_ is deleted.
World::~World() {
    detach_all();
    {
        kernel::table_guard g(impl_->lock);
        impl_->quit = true;
    }
    impl_->post([] {});
    impl_->tracer.join();
    kernel::set_uprobe_register_hook(nullptr);
    kernel::set_uprobe_unregister_hook(nullptr);
    kernel::set_uprobe_flush_hook(nullptr);
    kernel::set_utrace_stop_notifier(nullptr);
    remove_clock();
    {
        kernel::table_guard g(impl_->spaces_lock);
        for (auto &[tgid, mm] : impl_->spaces)
            kernel::mmput(mm);
        impl_->spaces.clear();
    }
    the_impl = nullptr;
    // Still open if release() was not called; closing it ends the wait of the spawned child.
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
    // argv, why and r are captured by reference, so this relies on call() returning only after the
    // job has run.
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
        // Reset so that a second release() or the destructor does not close a descriptor number
        // that has since been reused.
        impl_->release_fd = -1;
        impl_->holding = false;
        // Clones made after the attach reach the engines that now follow
        // the process.
        auto held = std::move(impl_->held_clones);
        impl_->held_clones.clear();
        // A clone held since the attach may have gone from threads in the meantime; it is then
        // skipped.
        for (auto &[tid, st] : held)
            if (auto it = impl_->threads.find(tid); it != impl_->threads.end())
                impl_->dispatch(it->second, st);
    });
}

void World::session_started() {
    impl_->call([&] { impl_->started = true; });
}

bool World::root_ended(int *status) const {
    kernel::table_guard g(impl_->lock);
    if (impl_->root_done && status)
        *status = impl_->root_status;
    return impl_->root_done;
}

bool World::root_untraced() const {
    kernel::table_guard g(impl_->lock);
    return impl_->root_untraced;
}

// A negative timeout waits without limit and 0 just looks. When the time runs out the result is
// false and *status is left untouched.
bool World::wait_root(int *status, int timeout_ms) {
    kernel::table_unique_lock g(impl_->lock);
    auto done = [&]() REQUIRES(impl_->lock) { return impl_->root_done; };
    if (timeout_ms < 0)
        impl_->cv.wait(g.native(), done);
    else
        impl_->cv.wait_for(g.native(), std::chrono::milliseconds(timeout_ms), done);
    if (impl_->root_done && status)
        *status = impl_->root_status;
    return impl_->root_done;
}

// begin_detach() reports its end through a callback, which may come after the posted job returns,
// so this waits on a condition of its own. m, cv and done live on this stack and stay valid
// because the wait ends only once the callback has set done. Not to be called on the tracer
// thread, which would wait for itself.
void World::detach_all() {
    impl_->stop_watch();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    impl_->post([&] {
        impl_->begin_detach([&] {
            // Notifying with m held keeps the waiter from returning, and destroying cv, before
            // notify_all() is finished.
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_all();
        });
    });
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return done; });
    impl_->call([&] {
        impl_->detaching = false;
        impl_->drop_all_ghosts();
    });
}

unsigned long World::breakpoints_placed() const {
    return impl_->placed.load();
}

Placing World::placing() const {
    Placing p;
    p.pid = impl_->placing_pid.load();
    p.placed = impl_->placing_done.load();
    p.to_place = impl_->placing_total.load();
    return p;
}

ProbeWays World::probe_ways() const {
    ProbeWays w;
    impl_->call([&] {
        w.inline_sites = impl_->inline_sites;
        w.trap_sites = impl_->trap_sites;
        for (auto &[addr, site] : impl_->probe_sites)
            w.sites.push_back(site);
    });
    return w;
}

bool World::inline_available() {
    // The host:: is needed: unqualified, the name would find this member and recurse.
    return host::inline_available();
}

size_t World::traced_threads() const {
    kernel::table_guard g(impl_->lock);
    return impl_->nthreads;
}

// EPERM has many causes, so they are ruled out in order: another tracer, the Yama setting, a
// different owner, and last whatever can still stop root.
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
    // Scope 3 binds root too, so there is no test of the user id here, unlike for 2 and 1.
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
    // The field holds four ids, and the first, the real uid, is shown: "1000\t1000\t1000\t1000"
    // gives 1000.
    std::string uid = status_field(pid, "Uid");
    if (::geteuid() != 0)
        return "no permission to trace " + who + ": it belongs to another user (uid " +
               uid.substr(0, uid.find_first_of(" \t")) + ") and you are not root";
    return "no permission to trace " + who + " (a security module or a container forbids it)";
}

} // namespace host
