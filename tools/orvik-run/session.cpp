#include "session.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "controller.h"
#include "protocol.h"
#include "messages.h"
#include "module_limits.h"
#include "host/world.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/time.h"
#include "mount.h"
#include "status_line.h"
#include "summary.h"
#include "timeline.h"

namespace orvik::run {

bool TraceOutput::write(const char *data, size_t len) {
    if (error_)
        return false;
    if (closed_) {
        error_ = EBADF;
        return false;
    }
    while (len) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 100) == 0) {
            if (waiting)
                waiting();
            continue;
        }
        ssize_t n = ::write(fd_, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        len -= size_t(n);
    }
    return true;
}

namespace {

// -v: each entry probe's site, the function and the way it took.
void print_probe_sites(const host::ProbeWays &ways) {
    for (const host::ProbeSite &p : ways.sites)
        std::fprintf(stderr, "orvik-run:   0x%08lx %s: %s, %s\n", p.addr,
                     p.name.empty() ? "(no symbol)" : p.name.c_str(),
                     p.inline_ ? "inline" : "breakpoint", p.how.c_str());
}

int status_code(int st) {
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return 1;
}

// A kernel log record without its "<N>" level.
std::string without_level(const std::string &l) {
    if (l.size() > 3 && l[0] == '<' && l[2] == '>')
        return l.substr(3);
    return l;
}

void print_klog() {
    for (auto &l : kernel::klog_records()) {
        std::string t = without_level(l);
        while (!t.empty() && t.back() == '\n')
            t.pop_back();
        std::fprintf(stderr, "  %s\n", t.c_str());
    }
}

// What the inline probes lost, once the world let everything go.
void report_ring_losses(const host::World &world) {
    host::RingLosses lost = world.ring_losses();
    if (lost.corrupt)
        std::fprintf(stderr,
                     "orvik-run: warning: the tracing of %lu process%s ended: it wrote over the "
                     "ring its inline probes record into (%s)\n",
                     lost.corrupt, lost.corrupt == 1 ? "" : "es", lost.first_corrupt.c_str());
    if (lost.hits)
        std::fprintf(stderr,
                     "orvik-run: warning: %lu hit%s of inline probes %s lost: the ring of the "
                     "process stayed full while the tracer fell behind, or named no thread\n",
                     lost.hits, lost.hits == 1 ? "" : "s", lost.hits == 1 ? "was" : "were");
}

// --timeline: the hits the world reports, on its tracer thread, into the
// file as they come (a buffered write now and then: the tracer is not
// held for long); finished once the world has let everything go.
class TimelineFile {
  public:
    explicit TimelineFile(const std::string &path) : path_(path) {
        // Close-on-exec: the command must not find it among its files.
        f_ = std::fopen(path.c_str(), "we");
        if (!f_)
            error_ = errno;
    }
    ~TimelineFile() {
        if (f_)
            std::fclose(f_);
    }
    void start() {
        struct timespec ts;
        kernel::getnstimeofday(&ts); // the hits' clock, here at its real time
        std::lock_guard<std::mutex> g(m_);
        tl_.start(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
    }
    void hit(const host::HitSeen &h) {
        std::lock_guard<std::mutex> g(m_);
        tl_.hit(h.pid, h.tid, h.ns, h.text);
        if (tl_.pending() >= (1 << 16))
            write();
    }
    // False with *why when the file could not be written whole.
    bool finish(std::string *why) {
        std::lock_guard<std::mutex> g(m_);
        tl_.finish();
        write();
        if (f_ && std::fclose(f_) != 0 && !error_)
            error_ = errno;
        f_ = nullptr;
        if (error_)
            *why = path_ + ": " + std::strerror(error_);
        return !error_;
    }

  private:
    void write() {
        std::string t = tl_.take();
        if (f_ && !error_ && std::fwrite(t.data(), 1, t.size(), f_) != t.size())
            error_ = errno ? errno : EIO;
    }
    std::mutex m_;
    Timeline tl_;
    std::string path_;
    FILE *f_ = nullptr;
    int error_ = 0;
};

// SIGINT and SIGTERM, blocked in this thread (and so in the world's
// threads made after): the session takes them with sigtimedwait.
sigset_t blocked_stops() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    return stops;
}

// Set once every traced process has been let go: from then on nothing is
// left behind by exiting.
std::atomic<bool> tracing_stopped{false};

// A second SIGINT or SIGTERM ends orvik-run at once, with 128+N, what the
// tracing still holds left as it is.
[[noreturn]] void exit_at_once(int sig) {
    if (!tracing_stopped.load())
        std::fprintf(stderr,
                     "orvik-run: %s again: exiting at once, before the tracing has stopped (a "
                     "breakpoint still in a process stops it with SIGTRAP when it is hit)\n",
                     sig == SIGINT ? "SIGINT" : "SIGTERM");
    std::_Exit(128 + sig);
}

// Once the first signal has stopped the tracing, the second must not wait
// for whatever the session waits for then (the EXIT answer, the detach of
// a process that cannot be stopped, such as a parent waiting in vfork): a
// thread of its own takes it. The loops that look for signals themselves
// end at once as well on one that comes to them.
void exit_on_second_signal(const sigset_t &stops) {
    static std::once_flag armed;
    std::call_once(armed, [&stops] {
        std::thread([stops] {
            int sig = 0;
            while (sigwait(&stops, &sig) != 0) {
            }
            exit_at_once(sig);
        }).detach();
    });
}

host::Config world_config(const Options &o, TimelineFile *timeline = nullptr) {
    host::Config cfg;
    cfg.pin = o.pin;
    cfg.inline_probes = o.inline_probes;
    if (timeline)
        cfg.on_hit = [timeline](const host::HitSeen &h) { timeline->hit(h); };
    // The module asks for system calls only to see libraries come and go
    // (ORVIK_SYSCALL_STOPS=1: a stop at every one, for bench/libs.sh).
    const char *stops = std::getenv("ORVIK_SYSCALL_STOPS");
    cfg.syscalls_at_loader = !(stops && std::strcmp(stops, "1") == 0);
    return cfg;
}

// What the options name, taken by the world: the machine's execs of the
// traced program watched (-a), the process attached (-x), the command
// started held before its exec. The command's pid, -x's pid, 0 for -a
// alone; negative with *why when it could not be taken.
pid_t take_what_to_trace(host::World &world, const Options &o, const std::string &traced,
                         std::string *why) {
    if (o.whole_machine && world.watch_machine(traced, why) < 0)
        return -1;
    if (o.mode == Mode::Attach) {
        int r = world.attach(o.pid, why);
        return r < 0 ? r : o.pid;
    }
    if (o.mode == Mode::Command || o.mode == Mode::Shell)
        return world.spawn(o.command, why);
    return 0;
}

// orvik-run as a task of the kernel layer, with its own ids: the module
// gives its files to the user who loads it.
struct SelfTask {
    kernel::task_struct task;
    SelfTask() {
        task.pid = task.tgid = ::getpid();
        std::snprintf(task.comm, sizeof task.comm, "orvik-run");
        task.cred_.uid = ::getuid();
        task.cred_.gid = ::getgid();
        task.cred_.euid = ::geteuid();
        task.cred_.egid = ::getegid();
        task.group_leader = &task;
        kernel::atomic_set(&task.usage, 1);
    }
};

int load_module(orvik::ctl::Controller &ctl, const Options &o, const Plan &plan) {
    static SelfTask self;
    int rc;
    {
        kernel::AsTask as(&self.task);
        rc = ctl.load(plan.module.c_str(), o.bufsize_mb);
    }
    if (!plan.module_temp.empty()) {
        // Mapped (or refused) by now: the file is not needed any more.
        ::unlink(plan.module.c_str());
        ::rmdir(plan.module_temp.c_str());
    }
    if (rc != 0) {
        std::fprintf(stderr, "orvik-run: cannot load module %s: %s\n", plan.module.c_str(),
                     std::strerror(-rc));
        print_klog();
        return 1;
    }
    return 0;
}

// The kernel log as it grows, on standard error, a line at a time (what
// dmesg would show of the module: its start-up line, the errors of the
// messages it refused).
class KlogFollower {
  public:
    KlogFollower() : seen_(kernel::klog_text().size()) {}
    void print_new(bool all = false) {
        std::string t = kernel::klog_text();
        if (t.size() < seen_)
            seen_ = 0;
        pending_ += t.substr(seen_);
        seen_ = t.size();
        size_t at;
        while ((at = pending_.find('\n')) != std::string::npos || (all && !pending_.empty())) {
            std::string line = pending_.substr(0, at);
            pending_.erase(0, at == std::string::npos ? std::string::npos : at + 1);
            std::fprintf(stderr, "orvik-run: kernel: %s\n", without_level(line).c_str());
        }
    }

  private:
    size_t seen_;
    std::string pending_;
};

void drop_module_temp(const Plan &plan) {
    if (!plan.module_temp.empty()) {
        ::unlink(plan.module.c_str());
        ::rmdir(plan.module_temp.c_str());
    }
}

// --serve: the module's files are mounted, and whoever opens .cmd there
// is the controller. orvik-run loads the module, holds what the options
// name, lets it go when the controller's START is answered with res 0,
// and ends once the controller has sent EXIT and closed .cmd, or on
// SIGINT or SIGTERM (then it ends the session itself, on the controller's
// .cmd while one is open).
int serve_session(const Options &o, const Plan &plan, Mount &mnt) {
    sigset_t stops = blocked_stops();
    host::World world(world_config(o));
    orvik::ctl::Controller ctl;
    // Used only to end a session that the controller left running; the
    // trace is the controller's, so what is left of it is dropped.
    ctl.on_oob = [](const std::string &line) {
        std::fputs(line.c_str(), stderr);
        if (line.empty() || line.back() != '\n')
            std::fputc('\n', stderr);
    };
    if (load_module(ctl, o, plan) != 0)
        return 1;
    if (o.whole_machine || o.mode == Mode::Attach)
        std::fputs(orvik::ctl::limits_line(ctl.limits(), plan.module_given).c_str(), stderr);
    KlogFollower klog;
    std::string why;
    // orvik-run starts the command it serves (not with -x, nor -a alone).
    const bool spawns = o.mode == Mode::Command || o.mode == Mode::Shell;
    pid_t target = take_what_to_trace(world, o, ctl.target_path(), &why);
    if (target < 0) {
        std::fprintf(stderr, "orvik-run: %s\n", why.c_str());
        ctl.finish();
        int st;
        if (world.root_untraced())
            world.wait_root(&st, -1);
        return 1;
    }
    // Mounted once the world holds what the options name: a controller
    // that opens .cmd at once finds its START's scan over the same tasks
    // as one that takes its time.
    if (mnt.mount(&why) != 0) {
        std::fprintf(stderr, "orvik-run: %s\n", why.c_str());
        ctl.finish();
        if (spawns)
            ::kill(target, SIGKILL); // held before its exec: it never ran
        world.detach_all();
        return 1;
    }
    if (spawns)
        std::fprintf(stderr, "orvik-run: command pid %d\n", int(target));

    bool released = false, start_failed = false, ended = false;
    int root_status = 0;
    CmdSeen seen;
    for (;;) {
        struct timespec tick = {0, 20 * 1000000L};
        int sig = sigtimedwait(&stops, nullptr, &tick);
        klog.print_new();
        seen = mnt.cmd_seen();
        if (seen.start_answered && !released && !start_failed) {
            if (seen.start_res == 0) {
                world.session_started();
                world.release();
                released = true;
            } else {
                start_failed = true;
            }
        }
        if (!ended && world.root_ended(&root_status))
            ended = true;
        if (seen.exit_written && seen.open == 0)
            break;
        if (sig > 0) {
            // The session ends here: on the controller's own .cmd when it
            // has one open (it reads the EXIT answer and the rest of the
            // trace, and closes .cmd: given 2 s), else on orvik-run's own
            // once the mount is gone.
            exit_on_second_signal(stops);
            uint32_t exit_msg = orvik::VNT_EXIT;
            if (!seen.exit_written && mnt.write_cmd(&exit_msg, 4) >= 0) {
                for (int i = 0; i < 100 && mnt.cmd_seen().open > 0; ++i) {
                    struct timespec wait = {0, 20 * 1000000L};
                    if (int again = sigtimedwait(&stops, nullptr, &wait); again > 0)
                        exit_at_once(again);
                }
            }
            seen = mnt.cmd_seen();
            break;
        }
        if (mnt.lost()) {
            std::fprintf(stderr,
                         "orvik-run: %s was unmounted: no controller can reach the module any "
                         "more; ending the session\n",
                         mnt.dir().c_str());
            break;
        }
    }
    // From here files still open through the mount fail, and .cmd is
    // free: a session the controller did not end is ended here.
    mnt.unmount();
    if (!seen.exit_written && ctl.take_over() == 0) {
        ctl.stop();
        for (int i = 0; i < 2000 && ctl.pump(); ++i)
            ::usleep(1000);
    }
    klog.print_new(true);
    ctl.finish();
    world.detach_all();
    tracing_stopped = true;
    report_ring_losses(world);
    if (o.verbose) {
        host::ProbeWays ways = world.probe_ways();
        std::fprintf(stderr,
                     "orvik-run: probes placed: %lu inline (no stop per hit), %lu as breakpoints\n",
                     ways.inline_sites, ways.trap_sites);
        print_probe_sites(ways);
    }
    if (!released) {
        // Held before its exec all along: it never ran.
        if (spawns)
            ::kill(target, SIGKILL);
        if (!start_failed)
            std::fprintf(stderr, "orvik-run: the session was not started by a controller\n");
        else
            std::fprintf(stderr, "orvik-run: the session could not start (res %d)\n",
                         seen.start_res);
        return 1;
    }
    // It runs on untraced; we wait for it, unless a (second) signal says
    // not to.
    while (!ended && spawns) {
        ended = world.wait_root(&root_status, 100);
        struct timespec zero = {0, 0};
        int sig = sigtimedwait(&stops, nullptr, &zero);
        if (!ended && sig > 0)
            return 128 + sig;
    }
    return ended ? status_code(root_status) : 0;
}

} // namespace

int run_session(const Options &o, const Plan &plan, SessionEnd *end) {
    Mount mnt;
    if (!o.mount.empty()) {
        // Before the world: clearing a stale mount may run fusermount3,
        // whose end the world's tracer would otherwise take.
        std::string why, note;
        if (mnt.prepare(o.mount, &why, &note) != 0) {
            std::fprintf(stderr, "orvik-run: %s\n", why.c_str());
            drop_module_temp(plan);
            return 1;
        }
        if (!note.empty())
            std::fprintf(stderr, "%s\n", note.c_str());
    }
    if (o.serve)
        return serve_session(o, plan, mnt);
    const bool attach = o.mode == Mode::Attach;
    // orvik-run starts the command it traces (not with -x, nor -a alone).
    const bool spawns = o.mode == Mode::Command || o.mode == Mode::Shell;
    TraceOutput out(plan.out_fd, plan.out_name, plan.out_closed);
    Summary summary;
    const bool summed = o.summary || !o.folded.empty();
    if (!o.folded.empty())
        summary.keep_stacks();
    std::unique_ptr<TimelineFile> timeline;
    if (!o.timeline.empty())
        timeline = std::make_unique<TimelineFile>(o.timeline);

    // SIGINT and SIGTERM are taken synchronously (sigtimedwait) by the
    // loop below; the world blocks its wake signal here as well (only its
    // tracer thread takes it). The command gets an empty mask back before
    // its exec.
    sigset_t stops = blocked_stops();
    host::World world(world_config(o, timeline.get()));
    orvik::ctl::Controller ctl;
    // On a terminal, a placement of probes that takes long (the process
    // held meanwhile) says how far it has got, on a line cleared at its
    // end and taken off before anything else is written.
    StatusLine status = StatusLine::for_stderr();
    pid_t placing = 0;
    auto show_placing = [&] {
        host::Placing p = world.placing();
        if (p.pid != placing)
            status.clear();
        placing = p.pid;
        if (!p.pid)
            return;
        status.set("placing probes in " + std::to_string(p.pid) + ": " + std::to_string(p.placed) +
                   " of " + std::to_string(p.to_place));
        status.tick();
    };
    const char *runs_on = !spawns ? "the processes run on untraced" : "the command runs on untraced";
    ctl.on_data = [&](const char *data, size_t len) {
        status.hide();
        if (summed)
            summary.feed(data, len);
        if (out.error() || out.write(data, len))
            return;
        // A reader that went away or a full disk is no reason to harm the
        // command: the tracing stops (every probe out), it runs on.
        if (out.error() == EPIPE)
            std::fprintf(stderr,
                         "orvik-run: the reader of the trace went away (%s: %s): tracing "
                         "stopped, %s\n",
                         out.name().c_str(), std::strerror(EPIPE), runs_on);
        else
            std::fprintf(stderr,
                         "orvik-run: cannot write the trace to %s: %s; tracing stopped, %s\n",
                         out.name().c_str(), std::strerror(out.error()), runs_on);
        ctl.stop();
    };
    std::string traced; // the program the module traces, once loaded
    orvik::ctl::LimitNotes limit_notes({}, "", false); // once loaded
    ctl.on_oob = [&traced, &limit_notes, &status, hinted = false](const std::string &line) mutable {
        status.hide();
        std::fputs(line.c_str(), stderr);
        if (line.empty() || line.back() != '\n')
            std::fputc('\n', stderr);
        if (!hinted && orvik::ctl::is_image_mismatch(line)) {
            hinted = true;
            std::fputs(orvik::ctl::rebuild_hint(traced).c_str(), stderr);
        }
        std::fputs(limit_notes.after(line).c_str(), stderr);
    };

    if (load_module(ctl, o, plan) != 0)
        return 1;
    // The mount goes before the module: what its files hold open there
    // keeps the module from unloading.
    auto finish = [&] {
        mnt.unmount();
        return ctl.finish();
    };
    traced = ctl.target_path();
    limit_notes = orvik::ctl::LimitNotes(ctl.limits(), traced, plan.module_given);
    // What it takes is not its own to size: say what it can hold.
    if (o.whole_machine || attach)
        std::fputs(orvik::ctl::limits_line(ctl.limits(), plan.module_given).c_str(), stderr);
    int rc = ctl.attach();
    if (rc != 0) {
        std::fprintf(stderr, "orvik-run: cannot attach to the module: %s\n", std::strerror(-rc));
        finish();
        return 1;
    }
    {
        time_t now = std::time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        ctl.send_tzinfo(tm.tm_gmtoff, tm.tm_zone ? tm.tm_zone : "UTC");
    }

    std::string why;
    // Mounted once orvik-run holds .cmd, so that nobody else takes it.
    if (!o.mount.empty() && mnt.mount(&why) != 0) {
        std::fprintf(stderr, "orvik-run: %s\n", why.c_str());
        finish();
        return 1;
    }
    pid_t target = take_what_to_trace(world, o, traced, &why);
    if (target < 0) {
        std::fprintf(stderr, "orvik-run: %s\n", why.c_str());
        finish();
        // Started, but not traceable (another tracer has it): it runs on,
        // and orvik-run waits for it as after any start that failed.
        int st;
        if (world.root_untraced())
            world.wait_root(&st, -1);
        return 1;
    }

    // With -a START names no process: every one that runs the program.
    int res = ctl.start(o.whole_machine ? 0 : target, [&] {
        ::usleep(1000);
        show_placing();
    });
    if (res != 0) {
        status.clear();
        std::fprintf(stderr, "orvik-run: the session could not start (%s)\n",
                     res < 0 && res != -1 ? std::strerror(-res) : "see the errors above");
        print_klog();
        ctl.stop();
        for (int i = 0; i < 2000 && ctl.pump(); ++i)
            ::usleep(1000);
        ctl.drain();
        finish();
        if (spawns)
            ::kill(target, SIGKILL);
        world.detach_all();
        return 1;
    }
    world.session_started();
    if (timeline)
        timeline->start();
    world.release();

    int stopped_by = 0;
    bool ended = false, lost = false;
    int root_status = 0;
    // A reader that holds the trace's writes back does not hold back a
    // signal: the first stops the tracing, a second ends orvik-run at once.
    out.waiting = [&] {
        struct timespec zero = {0, 0};
        int sig = sigtimedwait(&stops, nullptr, &zero);
        if (sig <= 0)
            return;
        if (stopped_by)
            exit_at_once(sig);
        stopped_by = sig;
        exit_on_second_signal(stops);
        ctl.stop();
    };
    for (;;) {
        ctl.wait_data(20);
        if (!ctl.pump())
            break;
        if (!lost && mnt.lost()) {
            lost = true;
            status.hide();
            std::fprintf(stderr, "orvik-run: %s was unmounted: the module's files are not there any "
                                 "more\n",
                         mnt.dir().c_str());
        }
        struct timespec zero = {0, 0};
        int sig = sigtimedwait(&stops, nullptr, &zero);
        if (sig > 0 && stopped_by)
            exit_at_once(sig);
        if (sig > 0) {
            stopped_by = sig;
            exit_on_second_signal(stops);
            ctl.stop();
        }
        if (!ended && world.root_ended(&root_status)) {
            ended = true;
            ctl.stop();
        }
        show_placing();
    }
    status.clear();
    ctl.drain();
    if (summed)
        summary.finish();
    const auto &rep = ctl.report();
    std::string size = o.bufsize_mb ? std::to_string(o.bufsize_mb) + " MB" : "the module's default";
    // `dropped` counts the writes into the relay buffer it refused (one
    // flush of one probe's output, a line, each); the module's transport
    // failures count every write that was lost, for whatever reason.
    if (rep.transport_failures && rep.dropped)
        std::fprintf(stderr,
                     "orvik-run: %d lines of trace output were lost: the relay buffer refused "
                     "%u writes while the reader fell behind; raise the buffer with -b MB (now "
                     "%s)\n",
                     rep.transport_failures, rep.dropped, size.c_str());
    else if (rep.transport_failures)
        std::fprintf(stderr,
                     "orvik-run: %d lines of trace output were lost; raise the buffer with -b MB "
                     "(now %s)\n",
                     rep.transport_failures, size.c_str());
    else if (rep.dropped)
        std::fprintf(stderr,
                     "orvik-run: the relay buffer refused %u writes of trace output while the "
                     "reader fell behind (their lines were lost); raise the buffer with -b MB "
                     "(now %s)\n",
                     rep.dropped, size.c_str());
    finish();
    world.detach_all();
    tracing_stopped = true;
    report_ring_losses(world);
    if (o.verbose) {
        host::ProbeWays ways = world.probe_ways();
        std::fprintf(stderr,
                     "orvik-run: probes placed: %lu inline (no stop per hit), %lu as breakpoints%s\n",
                     ways.inline_sites, ways.trap_sites,
                     o.inline_probes && !host::World::inline_available()
                         ? " (inline probes are not built in here)"
                         : "");
        print_probe_sites(ways);
    }
    std::string first;
    if (unsigned long n = world.untraceable(&first))
        std::fprintf(stderr,
                     "orvik-run: warning: %lu process%s that ran %s could not be traced (%s)\n", n,
                     n == 1 ? "" : "es", orvik::ctl::shown_path(traced).c_str(), first.c_str());
    if (world.breakpoints_placed() == 0 && rep.errors == 0 && !stopped_by && !out.error() &&
        !o.whole_machine) {
        std::string who = attach ? "process " + std::to_string(o.pid) : "the command";
        std::string ran = o.mode == Mode::Command ? orvik::ctl::resolve_command(o.command[0]) : "";
        const std::string libs = orvik::ctl::no_library_warning(traced, o.functions);
        std::string warning = libs.empty() ? orvik::ctl::no_probe_warning(traced, who, ran) : libs;
        if (!plan.module_given && libs.empty() && warning.back() == '\n')
            warning.insert(warning.size() - 1, " (see -t)");
        if (end && o.mode == Mode::Command && ended && status_code(root_status) == 127) {
            end->exec_unseen = true;
            end->warning = warning;
        } else {
            std::fputs(warning.c_str(), stderr);
        }
    }
    bool summary_failed = false;
    if (o.summary) {
        std::string text = summary.render(o.summary_all ? 0 : Summary::TOP);
        if (o.summary_file.empty()) {
            std::fputs(text.c_str(), stderr);
        } else if (!write_file(o.summary_file, text, &why)) {
            std::fprintf(stderr, "orvik-run: cannot write the summary: %s\n", why.c_str());
            summary_failed = true;
        }
    }
    if (!o.folded.empty() && !write_file(o.folded, summary.folded(), &why)) {
        std::fprintf(stderr, "orvik-run: cannot write the folded stacks: %s\n", why.c_str());
        summary_failed = true;
    }
    if (timeline && !timeline->finish(&why)) {
        std::fprintf(stderr, "orvik-run: cannot write the timeline: %s\n", why.c_str());
        summary_failed = true;
    }
    if (plan.out_fd != 1 && ::close(plan.out_fd) != 0 && !out.error()) {
        std::fprintf(stderr, "orvik-run: cannot write the trace to %s: %s\n", out.name().c_str(),
                     std::strerror(errno));
        summary_failed = true;
    }

    // Stopped early (by a signal, by a reader that went away, by a trace
    // that could not be written, by the module's own request after an
    // error): the command we started runs on untraced; we wait for it,
    // unless a (second) signal says not to.
    bool early = stopped_by || out.error() || rep.errors > 0;
    while (!ended && early && spawns) {
        ended = world.wait_root(&root_status, 100);
        struct timespec zero = {0, 0};
        int sig = sigtimedwait(&stops, nullptr, &zero);
        if (!ended && sig > 0)
            return 128 + sig;
    }
    if (rep.errors > 0 || summary_failed || (out.error() && out.error() != EPIPE))
        return 1;
    if (!ended)
        ended = world.root_ended(&root_status);
    if (ended)
        return status_code(root_status);
    return 0;
}

} // namespace orvik::run
