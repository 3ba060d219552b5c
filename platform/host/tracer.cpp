// The tracer loop: commands from other threads, jiffies and timers, the
// threads to interrupt, resume or hold, and the wait for the next stop.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "host/internal.h"
#include "kernel/relay.h"
#include "kernel/smp.h"
#include "kernel/timer.h"
#include "kernel/utrace.h"

namespace host {

namespace {
thread_local bool is_tracer = false;
}

bool on_tracer_thread() {
    return is_tracer;
}

void tracer_only_failed(const char *where) {
    std::fprintf(stderr, "host world: %s called outside the tracer thread\n", where);
    std::abort();
}

bool debug_on() {
    static const bool on = std::getenv("ORVIK_HOST_DEBUG") != nullptr;
    return on;
}

int wake_signal() {
    return SIGRTMIN + 7;
}

// A jiffy: the timers run. NOTE: a timer that refreshes the module's time
// base must not see a time later than a hit still in a ring (the module's
// clock counts cycles from its base, forward only), so while rings exist
// timers read the counter as it was when every ring was last seen empty:
// a record reserved after that reads a later counter (the agent reserves
// before it reads it). Without rings they read the counter as it is at
// the tick, one value for the whole run: a refresh reads the wall clock and
// the counter as one moment (the tracer preempted between two reads would
// shift the module's clock against the world's by as long).
void Impl::tick() {
    auto now = std::chrono::steady_clock::now();
    if (now < next_tick)
        return;
    sweep_pages();
    uint64_t before = tsc_now();
    drain_all();
    bool rings = false;
    {
        kernel::table_guard g(spaces_lock);
        for (auto &[tgid, mm] : spaces)
            rings |= space_of(mm)->agent != nullptr;
    }
    if (!rings || rings_empty())
        safe_tsc = before;
    heartbeat();
    refine_clock();
    // The lines the handlers wrote reach their reader within a jiffy, not
    // at its next timeout. (Not as each is written: a reader that stops
    // the session on what it read, orvik-run on a signal, would then stop
    // it right after an entry's line, before its return, rather than at
    // some moment the program does not choose.)
    kernel::relay_wake_readers();
    int n = 0;
    while (now >= next_tick && n++ < 25) {
        kernel::jiffies.fetch_add(1);
        hit_tsc = rings ? safe_tsc : tsc_now();
        kernel::run_timers();
        hit_tsc = 0;
        next_tick += std::chrono::microseconds(1000000 / kernel::HZ);
    }
    if (now >= next_tick)
        next_tick = now + std::chrono::microseconds(1000000 / kernel::HZ);
}

// Every thread where it should be: stopped threads settle (safe point,
// resume unless held), running threads an engine wants stopped are
// interrupted, and a space with a step queued is held once all its other
// threads have stopped. While detaching, everything is let go.
void Impl::service() {
    tracer_only();
    std::vector<pid_t> tids;
    tids.reserve(threads.size());
    for (auto &[tid, t] : threads)
        tids.push_back(tid);
    std::set<Space *> queued, gathering;
    for (pid_t tid : tids) {
        auto it = threads.find(tid);
        if (it == threads.end())
            continue; // detached or gone meanwhile
        Thread *t = it->second;
        if (detaching) {
            if (t->listening) {
                // A group stop under PTRACE_LISTEN is no ptrace stop: the
                // interrupt makes it one, and on_group_stop lets it go.
                if (!t->interrupting) {
                    ::ptrace(PTRACE_INTERRUPT, t->tid, nullptr, nullptr);
                    t->interrupting = true;
                }
            } else if (t->stopped && !t->step_sent) {
                t->stepping = 0;
                detach_thread(t);
            } else if (!t->stopped) {
                interrupt(t);
            }
            continue;
        }
        if (t->stopped) {
            if (!kernel::utrace_task_stopped(&t->task))
                t->quiesced = false; // a later stop request gets its own safe point
            settle(t);
            if (!threads.count(tid))
                continue;
        } else if (t->to_release && t->listening) {
            if (!t->interrupting) { // out of the group stop's PTRACE_LISTEN, to be let go
                ::ptrace(PTRACE_INTERRUPT, t->tid, nullptr, nullptr);
                t->interrupting = true;
            }
        } else if (t->to_release || kernel::utrace_task_stopped(&t->task)) {
            interrupt(t);
        }
        if (Space *s = space_of(t); s && s->gathering)
            gathering.insert(s);
        else if (s && !s->hold_queue.empty() && !s->holder)
            queued.insert(s);
    }
    for (Space *s : gathering) {
        // Seized for an engine's stop: once every member has stopped, each
        // one's stop is delivered, the leader's first.
        bool all = true;
        for (Thread *m : s->members) {
            if (m->stopped || m->listening || m->in_vfork)
                continue;
            all = false;
            interrupt(m);
        }
        if (!all)
            continue;
        s->gathering = false;
        std::vector<Thread *> members(s->members.begin(), s->members.end());
        std::stable_partition(members.begin(), members.end(),
                              [](Thread *m) { return m->tid == m->task.tgid; });
        for (Thread *m : members)
            if (threads.count(m->tid))
                settle(m);
    }
    for (Space *s : queued) {
        // Held: every other thread stopped (one in a group stop or waiting
        // in vfork runs no code either).
        HoldOp &op = s->hold_queue.front();
        pid_t except = op.kind == HoldOp::STEP ? op.tid : 0;
        bool all = true;
        for (Thread *m : s->members) {
            if (m->tid == except || m->stopped || m->listening || m->in_vfork || m->deferred)
                continue;
            all = false;
            interrupt(m);
        }
        if (!all)
            continue;
        if (op.kind == HoldOp::STEP) {
            start_step(s);
            continue;
        }
        // Patches: run every one that can go in now, saying how far it got
        // (the process waits meanwhile; thousands of them take seconds).
        s->hold_text();
        unsigned long upgrades = 0;
        for (const HoldOp &q : s->hold_queue)
            upgrades += q.kind == HoldOp::UPGRADE;
        placing_done.store(0);
        placing_total.store(upgrades);
        placing_pid.store(s->members.empty() ? 0 : s->members.front()->task.tgid);
        while (!s->hold_queue.empty() && s->hold_queue.front().kind == HoldOp::UPGRADE) {
            HoldOp up = s->hold_queue.front();
            s->hold_queue.pop_front();
            if (place_delay_ms)
                ::usleep(place_delay_ms * 1000);
            if (!run_upgrade(s, up)) {
                s->hold_queue.push_back(up); // a thread sits in the way: later
                break;
            }
            placing_done.fetch_add(1);
        }
        placing_pid.store(0);
        s->drop_held();
        std::vector<Thread *> members(s->members.begin(), s->members.end());
        for (Thread *m : members)
            if (threads.count(m->tid))
                settle(m);
    }
    if (detaching && threads.empty() && detach_done) {
        auto done = std::move(detach_done);
        detach_done = nullptr;
        done();
    }
}

// A stop waits until every record reserved before it is handled, so that
// its thread's exit, exec, clone or breakpoint comes after every hit the
// thread recorded (the reader may be behind the module's reader, or
// another thread's record still in flight before them). Meanwhile the
// thread stays stopped; it counts as stopped for holding its space. An
// interrupt or an ordinary signal needs no such order: it goes at once
// (the thread may be in the middle of a record, which it finishes once
// resumed). The agent's questions wait for nothing either (agent_file.cpp).
void Impl::dispatch_or_defer(Thread *t, WaitStatus st) {
    Space *s = space_of(t);
    bool ordered = !agent_own_stop(t, st) && !st.interrupt_stop() &&
                   !(st.type() == WaitStatus::SIGNAL_STOP && st.stop_sig() != SIGTRAP) &&
                   st.type() != WaitStatus::SYSCALL_STOP && st.type() != WaitStatus::GROUP_STOP;
    uint32_t head = 0;
    if (ordered && s && s->agent) {
        head = ring_head(s);
        drain(s);
        if (!ring_reached(s, head)) {
            t->deferred = true;
            deferred.push_back({t->tid, st, head});
            return;
        }
    }
    dispatch(t, st);
}

void Impl::run_deferred() {
    for (size_t i = 0; i < deferred.size();) {
        Deferred d = deferred[i];
        auto it = threads.find(d.tid);
        if (it == threads.end()) {
            deferred.erase(deferred.begin() + long(i));
            if (d.status.dead())
                note_root_death(d.tid, d.status);
            continue;
        }
        Space *s = space_of(it->second);
        drain(s);
        if (!ring_reached(s, d.head)) {
            ++i;
            continue;
        }
        deferred.erase(deferred.begin() + long(i));
        it->second->deferred = false;
        dispatch(it->second, d.status);
        i = 0; // the dispatch may have changed what the others wait for
    }
}

// One traced thread a turn, in the order of their ids, is asked for a
// stop of its own. NOTE: waitpid(-1) gives the stop of the newest tracee
// first; under a flood of stops from newer ones (hundreds of fork
// children hitting breakpoints) an older thread's stop can wait there for
// ever, and with it whatever waits for that thread to stop (an engine's
// detach, the end of the session).
void Impl::take_turn() {
    if (threads.size() < 2)
        return;
    pid_t next = 0, first = 0;
    for (auto &[tid, t] : threads) {
        if (t->stopped || t->deferred)
            continue;
        if (tid > turn && (!next || tid < next))
            next = tid;
        if (!first || tid < first)
            first = tid;
    }
    turn = next ? next : first;
    if (!turn)
        return;
    WaitResult r = wait_traced(turn, true);
    if (r.tid == turn)
        handle_wait(r);
}

// A stop or death that a wait gave.
void Impl::handle_wait(WaitResult r) {
    auto it = threads.find(r.tid);
    if (it != threads.end())
        dispatch_or_defer(it->second, r.status);
    else if (r.status.dead()) {
        // A thread that died before its creating event was seen: the
        // event, when it comes, finds it gone.
        early[r.tid] = r.status;
        note_root_death(r.tid, r.status);
    } else {
        early_stop(r.tid, r.status);
    }
}

// No child and no tracee is left (waitpid said so), yet threads are
// listed: each went without a word that reached it (a thread whose death
// came before the event that made it known, in a process killed in the
// clone). They are dead; nothing else will say so, and the end of the
// session waits for every listed thread.
void Impl::forget_vanished() {
    std::vector<Thread *> gone;
    for (auto &[tid, t] : threads)
        gone.push_back(t);
    for (Thread *t : gone)
        on_death(t, WaitStatus(SIGKILL));
}

// A stop of a thread whose creating event has not been seen. It is kept
// for the event, which may never come: a process killed while it made the
// thread dies without reporting it. Of such a thread's stops only its exit
// stop would hold it (SIGKILL ends the others), and with it its process,
// whose leader stays a zombie until every thread is gone: it is let go at
// once, as it would be once announced (the exit stop is kept for the event
// all the same, until the thread's death takes its place).
void Impl::early_stop(pid_t tid, WaitStatus st) {
    early[tid] = st;
    if (st.ptrace_event() == PTRACE_EVENT_EXIT)
        ::ptrace(PTRACE_CONT, tid, nullptr, nullptr);
}

void Impl::run_commands() {
    std::deque<std::function<void()>> todo;
    {
        kernel::table_guard g(lock);
        todo.swap(commands);
    }
    for (auto &fn : todo)
        fn();
}

// NOTE: the tracer blocks in waitpid itself, so a stop costs one wakeup
// and one call. It is woken otherwise by wake_signal(): from its own timer
// every jiffy, and by post() for a command; a signal that lands just
// before the wait starts only delays the command to the next jiffy.
void Impl::loop() {
    is_tracer = true;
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
            kernel::table_guard g(lock);
            if (quit && commands.empty())
                break;
        }
        run_commands();
        tick();
        // Hits keep coming: no sleeping while a ring had some.
        bool busy = drain_all();
        run_deferred();
        service();
        WaitResult r;
        if (busy) {
            r = wait_traced(-1, true);
            if (r.tid == 0)
                continue;
        }
        // Unpinned, the tracer polls briefly before it sleeps: a stop soon
        // after a resume is then seen without a cross-CPU wakeup. (Pinned,
        // polling would only keep the tracee off its CPU.)
        if (r.tid == 0 && !cfg.pin && cfg.spin_us > 0) {
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(cfg.spin_us);
            do
                r = wait_traced(-1, true);
            while (r.tid == 0 && std::chrono::steady_clock::now() < until);
        }
        if (r.tid == 0)
            r = wait_traced(-1, false, true);
        if (r.tid > 0) {
            handle_wait(r);
            take_turn();
        } else if (r.tid < 0 && !busy) {
            forget_vanished();
            // No child to wait for: sleep to the next wake.
            timespec ts{0, 1000000000L / kernel::HZ};
            ::ppoll(nullptr, 0, &ts, nullptr);
        }
    }
    ::timer_delete(ticker);
    tracer_tid.store(0);
}

void Impl::call(const std::function<void()> &fn) {
    if (on_tracer_thread()) {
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

void Impl::post(std::function<void()> fn) {
    {
        kernel::table_guard g(lock);
        commands.push_back(std::move(fn));
    }
    if (pid_t tid = tracer_tid.load())
        ::syscall(SYS_tgkill, ::getpid(), tid, wake_signal());
}

// Every site out of every space, then every thread let go (service() does
// the rest as their stops come in); `done` runs once nothing is traced.
void Impl::begin_detach(std::function<void()> done) {
    tracer_only();
    sweep_pages();
    std::vector<Space *> all;
    {
        kernel::table_guard g(spaces_lock);
        for (auto &[tgid, mm] : spaces)
            all.push_back(space_of(mm));
    }
    {
        for (Space *s : all) {
            agent_detach(s);
            for (auto &[addr, site] : s->sites)
                if (!site.is_inline)
                    s->write(addr, site.orig, 1);
            s->sites.clear();
            s->hold_queue.clear();
        }
    }
    for (auto &[tid, t] : threads)
        restore_affinity(tid);
    detaching = true;
    detach_done = std::move(done);
    service();
}

} // namespace host
