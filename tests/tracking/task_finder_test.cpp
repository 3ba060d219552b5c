// The task finder on the simulated machine: how processes running the
// target are found at the start and later, followed through clone, exec
// and death, and what every failure reports.
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

#include "generated/session.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "tracking_support.h"

using namespace tracking_test;
using kernel::task_struct;
using orvik::__vnt_utrace_task_finder_ops;

namespace {

constexpr const char *HELLO = "/usr/bin/hello";

bool has_tf(task_struct *t) {
    return kernel::utrace_has_engine(t, &__vnt_utrace_task_finder_ops);
}
bool has_target(task_struct *t, Target &tg) {
    return kernel::utrace_has_engine(t, &tg.t.ops);
}

class TaskFinder : public ::testing::Test {
  protected:
    void SetUp() override {
        take_calls();
        make_target(&hello, "hello", HELLO);
        sh = w.procs.spawn("sh", "/bin/sh");
    }
    TrackingRig w;
    Target hello;
    task_struct *sh = nullptr;
};

// The usual way a process is found: a followed shell forks, the child
// execs the target, the child's first quiesce registers it; its threads
// and forks follow, and each leaves at its death.
TEST_F(TaskFinder, ForkExecThreadsAndDeaths) {
    ASSERT_EQ(w.reg(&hello.t), 0);
    ASSERT_EQ(w.start(), 0);
    EXPECT_TRUE(has_tf(sh));
    EXPECT_FALSE(has_target(sh, hello));

    task_struct *child = w.procs.fork(sh);
    EXPECT_TRUE(has_tf(child));
    EXPECT_FALSE(has_target(child, hello));
    w.procs.exec(child, HELLO);
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"hello", child->pid, 1, 1}}));
    // Quiesce reports are off after the first one and the thread runs on.
    EXPECT_EQ(kernel::utrace_task_events(child, &hello.t.ops), UTRACE_EVENT(DEATH));
    EXPECT_EQ(kernel::utrace_task_events(child, &__vnt_utrace_task_finder_ops),
              UTRACE_EVENT(CLONE) | UTRACE_EVENT(EXEC) | UTRACE_EVENT(DEATH));
    EXPECT_FALSE(kernel::utrace_task_stopped(child));

    task_struct *thread = w.procs.clone_thread(child);
    task_struct *grandchild = w.procs.fork(child);
    EXPECT_EQ(take_calls(),
              (std::vector<Call>{{"hello", thread->pid, 1, 0}, {"hello", grandchild->pid, 1, 1}}));

    w.procs.exit(thread);
    w.procs.exit(child);
    w.procs.exit(grandchild);
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"hello", thread->pid, 0, 0},
                                               {"hello", child->pid, 0, 1},
                                               {"hello", grandchild->pid, 0, 1}}));
    EXPECT_EQ(kernel::utrace_engine_count(child), 0);
    EXPECT_EQ(w.errors(), std::vector<std::string>{});
    w.stop();
    EXPECT_EQ(kernel::utrace_engine_count(sh), 0);
    EXPECT_EQ(atomic_read(&orvik::__vnt_task_finder_state), orvik::VNT_TF_STOPPED);
}

// Found at the start: the engine stops the thread and the callbacks run at
// its next safe point, in the thread's context.
TEST_F(TaskFinder, StartScanStopsMatchingThreads) {
    task_struct *h = w.procs.spawn("hello", HELLO, 0, sh);
    task_struct *t2 = w.procs.add_thread(h);
    ASSERT_EQ(w.reg(&hello.t), 0);
    ASSERT_EQ(w.start(), 0);
    EXPECT_TRUE(kernel::utrace_task_stopped(h));
    EXPECT_TRUE(kernel::utrace_task_stopped(t2));
    EXPECT_EQ(kernel::utrace_task_events(h, &hello.t.ops),
              UTRACE_EVENT(QUIESCE) | UTRACE_EVENT(DEATH));
    EXPECT_TRUE(take_calls().empty());
    w.procs.safe_point(t2, 1);
    w.procs.safe_point(h, 0);
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"hello", t2->pid, 1, 0}, {"hello", h->pid, 1, 1}}));
    EXPECT_FALSE(kernel::utrace_task_stopped(h));
    EXPECT_TRUE(hello.t.engine_attached);
}

// An exec reports leaving only for the targets of the real parent's
// executable; a thread whose parent runs something else keeps its engine
// until death.
TEST_F(TaskFinder, ExecLeavesTheParentsTargets) {
    task_struct *h = w.procs.spawn("hello", HELLO, 0, sh);
    ASSERT_EQ(w.reg(&hello.t), 0);
    ASSERT_EQ(w.start(), 0);
    w.procs.safe_point(h);
    task_struct *forked = w.procs.fork(h);
    EXPECT_EQ(take_calls(),
              (std::vector<Call>{{"hello", h->pid, 1, 1}, {"hello", forked->pid, 1, 1}}));

    // The parent of `forked` runs hello: leaving, engine gone.
    w.procs.exec(forked, "/bin/ls");
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"hello", forked->pid, 0, 1}}));
    EXPECT_FALSE(has_target(forked, hello));
    EXPECT_TRUE(has_tf(forked));
    w.procs.exit(forked);
    EXPECT_TRUE(take_calls().empty());

    // The parent of `h` runs sh: nothing at the exec; its death still counts.
    w.procs.exec(h, "/bin/ls");
    EXPECT_TRUE(take_calls().empty());
    EXPECT_TRUE(has_target(h, hello));
    w.procs.exit(h);
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"hello", h->pid, 0, 1}}));
}

// A path is the target's only when it is the whole path: one that extends
// it or one it extends is another program, whether found by the start scan
// or exec'd later, and a fork of such a process is not the target either.
TEST_F(TaskFinder, PathsThatOnlyShareAPrefixAreOtherPrograms) {
    const std::string longer = std::string(HELLO) + "2";
    const std::string shorter = std::string(HELLO, std::strlen(HELLO) - 1);
    task_struct *running = w.procs.spawn("hello2", longer.c_str(), 0, sh);
    ASSERT_EQ(w.reg(&hello.t), 0);
    ASSERT_EQ(w.start(), 0);
    w.procs.safe_point(running);
    std::vector<task_struct *> seen = {running};
    for (const std::string &path : {longer, shorter}) {
        task_struct *c = w.procs.fork(sh);
        w.procs.exec(c, path.c_str());
        w.procs.safe_point(c);
        seen.push_back(c);
        seen.push_back(w.procs.fork(c));
    }
    for (task_struct *t : seen) {
        EXPECT_TRUE(has_tf(t)) << t->pid;
        EXPECT_FALSE(has_target(t, hello)) << t->pid;
    }
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(w.errors(), std::vector<std::string>{});
}

// With a START target only that process's threads get engines; the forks
// of other processes go unseen.
TEST_F(TaskFinder, StartTargetLimitsTheScan) {
    task_struct *other = w.procs.spawn("hello", HELLO, 0, sh);
    task_struct *mine = w.procs.spawn("hello", HELLO, 0, sh);
    task_struct *mine2 = w.procs.add_thread(mine);
    ASSERT_EQ(w.reg(&hello.t), 0);
    orvik::_vnt_target = mine->pid;
    ASSERT_EQ(w.start(), 0);
    EXPECT_EQ(kernel::utrace_engine_count(sh), 0);
    EXPECT_EQ(kernel::utrace_engine_count(other), 0);
    EXPECT_EQ(kernel::utrace_engine_count(mine), 2);
    EXPECT_EQ(kernel::utrace_engine_count(mine2), 2);
    task_struct *c = w.procs.fork(sh);
    w.procs.exec(c, HELLO);
    w.procs.safe_point(other);
    w.procs.safe_point(mine);
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"hello", mine->pid, 1, 1}}));
    EXPECT_EQ(kernel::utrace_engine_count(c), 0);
}

// Threads with id 1, kernel threads and threads without an address space
// get no engine (so what init forks is not seen); a thread without an
// executable mapping gets the task finder's engine and matches nothing.
TEST_F(TaskFinder, IneligibleThreadsGetNoEngine) {
    task_struct *init = w.procs.spawn("init", HELLO, 1);
    task_struct *kworker = w.procs.kthread("kworker");
    task_struct *nomm = w.procs.spawn_without_mm("nomm");
    task_struct *noexe = w.procs.spawn("noexe", nullptr);
    Target any;
    make_target(&any, "any", nullptr);
    ASSERT_EQ(w.reg(&hello.t), 0);
    ASSERT_EQ(w.reg(&any.t), 0);
    ASSERT_EQ(w.start(), 0);
    EXPECT_EQ(kernel::utrace_engine_count(init), 0);
    EXPECT_EQ(kernel::utrace_engine_count(kworker), 0);
    EXPECT_EQ(kernel::utrace_engine_count(nomm), 0);
    EXPECT_EQ(kernel::utrace_engine_count(noexe), 1);
    EXPECT_TRUE(has_tf(noexe));
    task_struct *c = w.procs.fork(init);
    w.procs.exec(c, HELLO);
    EXPECT_EQ(kernel::utrace_engine_count(c), 0);
    EXPECT_EQ(w.errors(), std::vector<std::string>{});
}

// A pid target matches in the start scan only; a target with neither path
// nor pid matches every thread; a path target also matches children.
TEST_F(TaskFinder, PidPathAndAnyTargets) {
    task_struct *h = w.procs.spawn("hello", HELLO, 0, sh);
    Target bypid, any;
    make_target(&bypid, "pid", nullptr, sh->pid);
    make_target(&any, "any", nullptr);
    ASSERT_EQ(w.reg(&hello.t), 0);
    ASSERT_EQ(w.reg(&bypid.t), 0);
    ASSERT_EQ(w.reg(&any.t), 0);
    ASSERT_EQ(w.start(), 0);
    w.procs.safe_point(sh);
    w.procs.safe_point(h);
    task_struct *c = w.procs.fork(sh);
    // Newest target first in the list, so "any" reports before the others.
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"any", sh->pid, 1, 1},
                                               {"pid", sh->pid, 1, 1},
                                               {"any", h->pid, 1, 1},
                                               {"hello", h->pid, 1, 1},
                                               {"any", c->pid, 1, 1}}));
    EXPECT_FALSE(has_target(c, bypid));
}

// Registration rules: a second target of the same path joins the first
// one's callbacks; the same record twice, late registration and a second
// start fail; stop twice or without start does nothing.
TEST_F(TaskFinder, RegistrationStartAndStopRules) {
    w.stop(); // without a start
    EXPECT_EQ(atomic_read(&orvik::__vnt_task_finder_state), orvik::VNT_TF_NEW);
    Target second, late;
    make_target(&second, "second", HELLO);
    make_target(&late, "late", HELLO);
    second.t.munmap_callback = [](orvik::vant_task_finder_target *, task_struct *, unsigned long,
                                  unsigned long) { return 0; };
    ASSERT_EQ(w.reg(&hello.t), 0);
    ASSERT_EQ(w.reg(&second.t), 0);
    // Neither a listed target nor a member of a callback list registers
    // twice, and a refused registration leaves the first one as it was.
    EXPECT_EQ(w.reg(&hello.t), 22);
    EXPECT_EQ(w.reg(&second.t), 22);
    EXPECT_TRUE(hello.t.munmap_events);
    int n = 0;
    orvik::vant_task_finder_target *t;
    list_for_each_entry(t, &orvik::__vnt_task_finder_list, list) {
        ++n;
    }
    EXPECT_EQ(n, 1);

    task_struct *h = w.procs.spawn("hello", HELLO, 0, sh);
    ASSERT_EQ(w.start(), 0);
    EXPECT_EQ(w.reg(&late.t), 16);
    EXPECT_EQ(w.start(), 16);
    EXPECT_FALSE(has_target(h, second));
    w.procs.safe_point(h);
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"hello", h->pid, 1, 1}, {"second", h->pid, 1, 1}}));
    EXPECT_EQ(w.errors(),
              (std::vector<std::string>{
                  "ERROR: target already registered", "ERROR: target already registered",
                  "ERROR: task_finder already started, no new targets allowed",
                  "ERROR: task_finder already started"}));
    w.stop();
    w.stop();
    EXPECT_EQ(atomic_read(&orvik::__vnt_task_finder_state), orvik::VNT_TF_STOPPED);
    EXPECT_TRUE(list_empty(&orvik::__vnt_task_finder_list));
    EXPECT_FALSE(hello.t.engine_attached);
    EXPECT_EQ(kernel::utrace_engine_count(h), 0);
}

// Reports that arrive while stopping or stopped detach at once and touch
// nothing: no engine, no callback, no count.
TEST_F(TaskFinder, ReportsWhileStoppingOrStoppedOnlyDetach) {
    task_struct *h = w.procs.spawn("hello", HELLO, 0, sh);
    task_struct *child = w.procs.add_thread(h);
    ASSERT_EQ(w.reg(&hello.t), 0);
    ASSERT_EQ(w.start(), 0);
    kernel::utrace_engine engine{};
    engine.ops = &hello.t.ops;
    engine.data = &hello.t;
    kernel::pt_regs regs{};
    regs.orig_ax = 91;
    using Report = std::function<kernel::u32()>;
    struct Case {
        const char *name;
        Report call;
    } reports[] = {
        {"clone",
         [&] { return orvik::__vnt_utrace_task_finder_report_clone(0, &engine, 0, child); }},
        {"exec",
         [&] {
             return orvik::__vnt_utrace_task_finder_report_exec(0, &engine, nullptr, nullptr,
                                                                &regs);
         }},
        {"tf death", [&] { return orvik::vant_utrace_task_finder_report_death(&engine, 1, 0); }},
        {"quiesce", [&] { return orvik::__vnt_utrace_task_finder_target_quiesce(0, &engine, 0); }},
        {"death", [&] { return orvik::__vnt_utrace_task_finder_target_death(&engine, 1, 0); }},
        {"syscall entry",
         [&] { return orvik::__vnt_utrace_task_finder_target_syscall_entry(0, &engine, &regs); }},
        {"syscall exit",
         [&] { return orvik::__vnt_utrace_task_finder_target_syscall_exit(0, &engine, &regs); }},
    };
    int before = kernel::utrace_engine_count(child);
    for (int state : {orvik::VNT_TF_STOPPING, orvik::VNT_TF_STOPPED}) {
        atomic_set(&orvik::__vnt_task_finder_state, state);
        for (auto &r : reports) {
            kernel::AsTask as(h);
            EXPECT_EQ(r.call(), kernel::u32(kernel::UTRACE_DETACH)) << r.name << " " << state;
            EXPECT_EQ(atomic_read(&orvik::__vnt_inuse_count), 0) << r.name;
        }
    }
    EXPECT_EQ(kernel::utrace_engine_count(child), before);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_TRUE(w.errors().empty());
    atomic_set(&orvik::__vnt_task_finder_state, orvik::VNT_TF_RUNNING);
}

// ---- Failures: every message of the task finder the sim can force. ----

struct Scene {
    TrackingRig &w;
    task_struct *sh;
    task_struct *h; // runs hello, parent sh
    Target &hello;
    task_struct *extra = nullptr; // made by the case
};

struct FailCase {
    const char *name;
    // Arranges the failure and runs what meets it; returns the code of interest.
    std::function<long(Scene &)> run;
    long rc;
    // The ERROR lines, in order.
    std::function<std::vector<std::string>(Scene &)> errors;
    size_t warnings = 0; // kernel warnings left
};

using kernel::utrace_call;
using Lines = std::vector<std::string>;

std::string E(const std::string &s) {
    return "ERROR: " + s;
}

// The cases that fail in reports start cleanly first.
void started(Scene &s) {
    ASSERT_EQ(s.w.start(), 0);
}

const FailCase fail_cases[] = {
    {"StartWithoutPathBuffer",
     [](Scene &s) {
         kernel::alloc_faults().arm(1);
         return long(s.w.start());
     },
     12, [](Scene &) { return Lines{E("Unable to allocate space for path")}; }},
    {"StartPathLookupFails",
     [](Scene &s) {
         s.w.procs.fail_d_path(1, -ENAMETOOLONG);
         return long(s.w.start());
     },
     36, [](Scene &s) { return Lines{E("Unable to get path (error 36) for pid " + pid_s(s.sh))}; }},
    {"StartAttachErrorPointer",
     [](Scene &s) {
         s.w.procs.script(utrace_call::attach, s.h->pid, {-ENOMEM});
         return long(s.w.start());
     },
     12, [](Scene &s) { return Lines{E("utrace_attach returned error 12 on pid " + pid_s(s.h))}; }},
    {"StartAttachEnoentIsSilent",
     [](Scene &s) {
         s.w.procs.script(utrace_call::attach, s.h->pid, {-ENOENT});
         return long(s.w.start());
     },
     0, [](Scene &) { return Lines{}; }},
    {"StartAttachNull",
     [](Scene &s) {
         s.w.procs.script(utrace_call::attach, s.h->pid, {0});
         return long(s.w.start());
     },
     14, [](Scene &s) { return Lines{E("utrace_attach returned NULL on pid " + pid_s(s.h))}; }},
    {"SetEventsInProgressThenBarrierRestarts",
     [](Scene &s) {
         s.w.procs.script(utrace_call::set_events, s.h->pid, {-EINPROGRESS});
         s.w.procs.script(utrace_call::barrier, s.h->pid, {-ERESTARTSYS, -ERESTARTSYS, 0});
         long rc = s.w.start();
         return s.w.procs.scripted_left() == 0 && kernel::utrace_task_stopped(s.h) ? rc : -999;
     },
     0, [](Scene &) { return Lines{}; }},
    {"SetEventsInProgressThenBarrierFails",
     [](Scene &s) {
         s.w.procs.script(utrace_call::set_events, s.h->pid, {-EINPROGRESS});
         s.w.procs.script(utrace_call::barrier, s.h->pid, {-ERESTARTSYS, -EIO});
         return long(s.w.start());
     },
     -EIO,
     [](Scene &s) {
         return Lines{E("utrace_barrier returned error -5 on pid " + pid_s(s.h)),
                      E("utrace_set_events2 returned error -5 on pid " + pid_s(s.h))};
     }},
    {"SetEventsInProgressThenBarrierAlready",
     [](Scene &s) {
         s.w.procs.script(utrace_call::set_events, s.h->pid, {-EINPROGRESS});
         s.w.procs.script(utrace_call::barrier, s.h->pid, {-EALREADY});
         return long(s.w.start());
     },
     -EALREADY, [](Scene &) { return Lines{}; }},
    {"SetEventsFails",
     [](Scene &s) {
         s.w.procs.script(utrace_call::set_events, s.h->pid, {-EPERM});
         return long(s.w.start());
     },
     -EPERM,
     [](Scene &s) {
         return Lines{E("utrace_set_events2 returned error -1 on pid " + pid_s(s.h))};
     }},
    {"SetEventsGoneIsSilent",
     [](Scene &s) {
         s.w.procs.script(utrace_call::set_events, s.h->pid, {-ESRCH});
         return long(s.w.start());
     },
     -ESRCH, [](Scene &) { return Lines{}; }},
    {"StopTheThreadFails",
     [](Scene &s) {
         s.w.procs.script(utrace_call::control, s.h->pid, {-EPERM});
         return long(s.w.start());
     },
     -EPERM,
     [](Scene &s) { return Lines{E("utrace_control returned error -1 on pid " + pid_s(s.h))}; }},
    {"StopTheThreadInProgressThenBarrierFails",
     [](Scene &s) {
         s.w.procs.script(utrace_call::control, s.h->pid, {-EINPROGRESS});
         s.w.procs.script(utrace_call::barrier, s.h->pid, {-EIO});
         return long(s.w.start());
     },
     -EIO,
     [](Scene &s) { return Lines{E("utrace_control returned error -5 on pid " + pid_s(s.h))}; }},
    {"CloneWithoutPathBuffer",
     [](Scene &s) {
         started(s);
         kernel::alloc_faults().arm(1);
         task_struct *c = s.w.procs.fork(s.sh);
         return long(kernel::utrace_engine_count(c));
     },
     1, [](Scene &) { return Lines{E("Unable to allocate space for path")}; }},
    {"ExecWithoutPathBuffer",
     [](Scene &s) {
         started(s);
         s.extra = s.w.procs.fork(s.sh);
         kernel::alloc_faults().arm(2); // the parent's match, then the new image's
         s.w.procs.exec(s.extra, HELLO);
         return long(kernel::utrace_engine_count(s.extra));
     },
     1, [](Scene &) { return Lines{E("Unable to allocate space for path")}; }},
    {"ClonePathLookupFails",
     [](Scene &s) {
         started(s);
         s.w.procs.fail_d_path(1, -ENAMETOOLONG);
         s.extra = s.w.procs.fork(s.h);
         return long(kernel::utrace_engine_count(s.extra));
     },
     1, [](Scene &s) { return Lines{E("Unable to get path (error 36) for pid " + pid_s(s.h))}; }},
    {"ExecPathLookupFails",
     [](Scene &s) {
         started(s);
         s.extra = s.w.procs.fork(s.sh);
         s.w.procs.fail_d_path(2, -ENAMETOOLONG); // the parent's path, then the new image's
         s.w.procs.exec(s.extra, HELLO);
         return long(kernel::utrace_engine_count(s.extra));
     },
     1,
     [](Scene &s) { return Lines{E("Unable to get path (error 36) for pid " + pid_s(s.extra))}; }},
    {"DetachLookupFails",
     [](Scene &s) {
         started(s);
         s.w.procs.script(utrace_call::attach_match, s.h->pid, {-EPERM});
         s.w.stop();
         return long(kernel::utrace_engine_count(s.h));
     },
     1,
     [](Scene &s) {
         return Lines{E("utrace_attach_task returned error 1 on pid " + pid_s(s.h)),
                      E("vant_utrace_detach returned error 1 on pid " + pid_s(s.h))};
     },
     1},
    {"DetachLookupNull",
     [](Scene &s) {
         started(s);
         s.w.procs.script(utrace_call::attach_match, s.sh->pid, {0});
         s.w.stop();
         return long(kernel::utrace_engine_count(s.sh));
     },
     1,
     [](Scene &s) {
         return Lines{E("utrace_attach returned NULL on pid " + pid_s(s.sh)),
                      E("vant_utrace_detach returned error 14 on pid " + pid_s(s.sh))};
     },
     1},
    {"DetachControlFails",
     [](Scene &s) {
         started(s);
         s.w.procs.script(utrace_call::control, s.sh->pid, {-EPERM});
         s.w.stop();
         return long(kernel::utrace_engine_count(s.sh));
     },
     1,
     [](Scene &s) {
         return Lines{E("utrace_control returned error 1 on pid " + pid_s(s.sh)),
                      E("vant_utrace_detach returned error 1 on pid " + pid_s(s.sh))};
     },
     1},
    {"DetachHarmlessResultsAreSilent",
     [](Scene &s) {
         started(s);
         s.w.procs.script(utrace_call::control, s.sh->pid, {-ESRCH});
         s.w.procs.script(utrace_call::control, s.h->pid, {-EALREADY});
         s.w.procs.script(utrace_call::attach_match, s.h->pid, {-ENOENT});
         s.w.stop();
         return long(s.w.procs.scripted_left());
     },
     0, [](Scene &) { return Lines{}; }},
    {"DetachBarrierFails",
     [](Scene &s) {
         started(s);
         s.w.procs.script(utrace_call::control, s.sh->pid, {-EINPROGRESS});
         s.w.procs.script(utrace_call::barrier, s.sh->pid, {-ERESTARTSYS, -EIO});
         s.w.stop();
         return long(kernel::utrace_engine_count(s.sh));
     },
     0,
     [](Scene &s) {
         return Lines{E("utrace_barrier returned error 5 on pid " + pid_s(s.sh)),
                      E("vant_utrace_detach returned error 5 on pid " + pid_s(s.sh))};
     },
     1},
    {"QuiesceSetEventsFails",
     [](Scene &s) {
         started(s);
         s.w.procs.script(utrace_call::set_events, s.h->pid, {-EPERM});
         s.w.procs.safe_point(s.h);
         return long(take_calls().size());
     },
     1,
     [](Scene &s) { return Lines{E("utrace_set_events returned error -1 on pid " + pid_s(s.h))}; }},
    {"QuiesceBarrierFails",
     [](Scene &s) {
         started(s);
         s.w.procs.script(utrace_call::set_events, s.h->pid, {-EINPROGRESS});
         s.w.procs.script(utrace_call::barrier, s.h->pid, {-ERESTARTSYS, -EIO});
         s.w.procs.safe_point(s.h);
         return long(take_calls().size());
     },
     1,
     [](Scene &s) {
         return Lines{E("utrace_barrier returned error -5 on pid " + pid_s(s.h)),
                      E("utrace_set_events returned error -5 on pid " + pid_s(s.h))};
     }},
    {"QuiesceBarrierThenSetEventsAgain",
     [](Scene &s) {
         started(s);
         s.w.procs.script(utrace_call::set_events, s.h->pid, {-EINPROGRESS, -EPERM});
         s.w.procs.script(utrace_call::barrier, s.h->pid, {0});
         s.w.procs.safe_point(s.h);
         return long(take_calls().size());
     },
     1,
     [](Scene &s) { return Lines{E("utrace_set_events returned error -1 on pid " + pid_s(s.h))}; }},
    {"CallbackFails",
     [](Scene &s) {
         started(s);
         s.hello.result = 7;
         s.w.procs.safe_point(s.h);
         return long(take_calls().size());
     },
     1, [](Scene &s) { return Lines{E("callback for " + pid_s(s.h) + " failed: 7")}; }},
};

void PrintTo(const FailCase &c, std::ostream *os) {
    *os << c.name;
}

class TaskFinderFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(TaskFinderFailure, ReportsAndReturns) {
    const FailCase &c = GetParam();
    TrackingRig w;
    take_calls();
    kernel::klog_clear();
    Target hello;
    make_target(&hello, "hello", HELLO);
    task_struct *sh = w.procs.spawn("sh", "/bin/sh");
    task_struct *h = w.procs.spawn("hello", HELLO, 0, sh);
    ASSERT_EQ(w.reg(&hello.t), 0);
    Scene s{w, sh, h, hello};
    EXPECT_EQ(c.run(s), c.rc);
    kernel::alloc_faults().disarm();
    EXPECT_EQ(w.errors(), c.errors(s));
    EXPECT_EQ(kernel::kwarnings().size(), c.warnings);
    if (!c.errors(s).empty()) {
        EXPECT_EQ(int(orvik::_vnt_exit_flag), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TaskFinderFailure, ::testing::ValuesIn(fail_cases),
                         [](const ::testing::TestParamInfo<FailCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
