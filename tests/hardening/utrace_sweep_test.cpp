// Every utrace call of a whole session (the START scan, a fork, two
// execs, a stop) gets, in turn, each result the task finder handles: its
// ERROR lines are exactly the ones its failure handling promises, a failed
// scan fails START, an error while running ends the session, a failed
// detach in the stop's walk is a kernel warning, and EXIT and unload are
// clean every time.
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "controller.h"
#include "kernel/debugfs.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/utrace.h"
#include "runtime/sym.h"
#include "session_support.h"
#include "sim/process.h"

namespace {

using kernel::task_struct;
using kernel::utrace_call;
using Lines = std::vector<std::string>;

// What a call is for, told from the calls on the same thread before it.
enum class Use { attach, attach_events, attach_stop, quiesce_events, detach_lookup, detach };
enum class Phase { scan, running, stop };

struct Call {
    Use use;
    pid_t tid;
    Phase phase;
};

// A result for one call; -EINPROGRESS is followed by the barrier's results.
struct Result {
    const char *name;
    long rc;
    std::vector<long> barrier;
};

const Result lookup_results[] = {
    {"null", 0, {}}, {"-ENOENT", -ENOENT, {}}, {"-ENOMEM", -ENOMEM, {}}};
const Result control_results[] = {
    {"-ESRCH", -ESRCH, {}},
    {"-EALREADY", -EALREADY, {}},
    {"-EIO", -EIO, {}},
    {"-EINPROGRESS, barrier 0", -EINPROGRESS, {-ERESTARTSYS, 0}},
    {"-EINPROGRESS, barrier -ESRCH", -EINPROGRESS, {-ERESTARTSYS, -ESRCH}},
    {"-EINPROGRESS, barrier -EALREADY", -EINPROGRESS, {-ERESTARTSYS, -EALREADY}},
    {"-EINPROGRESS, barrier -EIO", -EINPROGRESS, {-ERESTARTSYS, -ERESTARTSYS, -EIO}},
};

// Numbers every utrace call but the barrier, notes what it is for, and
// answers the armed one (and the barriers after it) with `result`.
class Interposer {
  public:
    explicit Interposer(const Result *result, size_t at) : result_(result), at_(at) {
        kernel::set_utrace_interposer(
            [this](utrace_call c, task_struct *t, long *rc) { return interpose(c, t, rc); });
    }
    ~Interposer() { kernel::set_utrace_interposer(nullptr); }

    Phase phase = Phase::scan;
    std::vector<Call> calls;

  private:
    bool interpose(utrace_call c, task_struct *t, long *rc) {
        std::lock_guard<std::mutex> g(lock_);
        pid_t tid = t ? t->pid : 0;
        if (c == utrace_call::barrier) {
            if (barrier_.empty())
                return false;
            *rc = barrier_.front();
            barrier_.erase(barrier_.begin());
            return true;
        }
        std::optional<Use> &last = last_[tid];
        Use use = Use::attach;
        switch (c) {
        case utrace_call::attach:
            use = Use::attach;
            break;
        case utrace_call::attach_match:
            use = Use::detach_lookup;
            break;
        case utrace_call::set_events:
            use = last == Use::attach ? Use::attach_events : Use::quiesce_events;
            break;
        default: // utrace_control: a detach after a lookup, else an attach's stop
            use = last == Use::detach_lookup ? Use::detach : Use::attach_stop;
            break;
        }
        last = use;
        calls.push_back({use, tid, phase});
        if (!result_ || calls.size() != at_)
            return false;
        *rc = result_->rc;
        barrier_ = result_->barrier;
        return true;
    }

    std::mutex lock_;
    const Result *result_;
    size_t at_;
    std::vector<long> barrier_;
    std::map<pid_t, std::optional<Use>> last_;
};

// The task finder's promise for `r` at `call`: the ERROR lines, and the
// code a failed attach returns (0 when it does not fail).
struct Promise {
    Lines errors;
    long rc = 0;
};

// "ERROR: <what> <code> on pid <tid>", or without the code.
std::string E(const std::string &what, long code, pid_t tid) {
    return "ERROR: " + what + " " + std::to_string(code) + " on pid " + std::to_string(tid) + "\n";
}
std::string E(const std::string &what, pid_t tid) {
    return "ERROR: " + what + " on pid " + std::to_string(tid) + "\n";
}

Promise promise(const Call &call, const Result &r) {
    const pid_t t = call.tid;
    const long final = r.barrier.empty() ? r.rc : r.barrier.back();
    const bool waited = r.rc == -EINPROGRESS;
    Promise p;
    switch (call.use) {
    case Use::attach:
        if (r.rc == 0)
            p = {{E("utrace_attach returned NULL", t)}, 14};
        else if (r.rc != -ENOENT)
            p = {{E("utrace_attach returned error", -r.rc, t)}, -r.rc};
        break;
    case Use::attach_events:
        if (waited && final != 0 && final != -ESRCH && final != -EALREADY)
            p.errors = {E("utrace_barrier returned error", final, t),
                        E("utrace_set_events2 returned error", final, t)};
        else if (!waited && final != -ESRCH && final != -EALREADY)
            p.errors = {E("utrace_set_events2 returned error", final, t)};
        p.rc = final;
        break;
    case Use::attach_stop:
        if (final != 0)
            p.errors = {E("utrace_control returned error", final, t)};
        p.rc = final;
        break;
    case Use::quiesce_events:
        if (waited && final != 0 && final != -ESRCH && final != -EALREADY)
            p.errors = {E("utrace_barrier returned error", final, t)};
        if (final != 0)
            p.errors.push_back(E("utrace_set_events returned error", final, t));
        break;
    case Use::detach_lookup:
        if (r.rc == 0)
            p = {{E("utrace_attach returned NULL", t)}, 14};
        else if (r.rc != -ENOENT)
            p = {{E("utrace_attach_task returned error", -r.rc, t)}, -r.rc};
        break;
    case Use::detach:
        if (final != 0 && final != -ESRCH && final != -EALREADY) {
            p.errors = {
                E(waited ? "utrace_barrier returned error" : "utrace_control returned error",
                  -final, t)};
            p.rc = -final;
        }
        break;
    }
    // Where the failed call was made decides what follows: a failed scan
    // fails START; a failed detach in the stop's walk is reported again.
    bool detaching = call.use == Use::detach_lookup || call.use == Use::detach;
    if (call.phase == Phase::scan && p.rc != 0 && !detaching)
        p.errors.push_back(std::string("ERROR: probe ") + orvik_test::TARGET +
                           " registration error (rc " + std::to_string(p.rc) + ")\n");
    if (call.phase == Phase::stop && p.rc != 0 && detaching)
        p.errors.push_back(E("vant_utrace_detach returned error", p.rc, t));
    return p;
}

struct Outcome {
    std::vector<Call> calls;
    orvik::ctl::Report report;
    std::string out;
    size_t warnings = 0;
    long leaked = 0;
    int unload_rc = 0;
};

// A shell and a process running the target exist before START (the scan
// finds both); the shell forks a child that execs the target, the found
// process forks one that execs /bin/ls; main runs in both; then EXIT.
Outcome run(const Result *r, size_t at) {
    orvik_test::Session s;
    task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    task_struct *found = s.procs.spawn("hello", orvik_test::TARGET, 0, sh);
    Interposer ip(r, at);
    Outcome o;
    kernel::klog_clear();
    long live_before = kernel::get_alloc_stats().live_count;
    EXPECT_EQ(s.load_file(), 0);
    s.start();
    ip.phase = Phase::running;
    s.procs.safe_point(found);
    task_struct *child = s.procs.fork(sh);
    s.procs.exec(child, orvik_test::TARGET);
    task_struct *ls = s.procs.fork(found);
    s.procs.exec(ls, "/bin/ls");
    s.main_once(found);
    s.main_once(child);
    s.procs.exit(ls);
    s.procs.exit(child);
    s.await_exit_request();
    ip.phase = Phase::stop;
    o.unload_rc = s.stop(100);
    o.calls = ip.calls;
    o.report = s.ctl.report();
    o.out = s.out;
    o.warnings = kernel::kwarnings().size();
    o.leaked = kernel::get_alloc_stats().live_count - live_before;
    return o;
}

Lines errors_of(const orvik::ctl::Report &r) {
    Lines out;
    for (const std::string &l : r.oob)
        if (l.rfind("ERROR: ", 0) == 0)
            out.push_back(l);
    return out;
}

TEST(UtraceSweep, EveryResultAtEveryCall) {
    const Outcome clean = run(nullptr, 0);
    ASSERT_EQ(clean.report.start_res, 0);
    ASSERT_EQ(clean.report.oob, Lines{});
    ASSERT_EQ(clean.unload_rc, 0);
    ASSERT_NE(clean.out.find("main return=0x0"), std::string::npos);
    std::map<Use, int> uses;
    for (const Call &c : clean.calls)
        uses[c.use]++;
    // Both attaches of the scan, the child's, the quiesces, the exec's
    // detach and the stop's walks are all there.
    for (Use u : {Use::attach, Use::attach_events, Use::attach_stop, Use::quiesce_events,
                  Use::detach_lookup, Use::detach})
        ASSERT_GT(uses[u], 0) << int(u);

    size_t points = 0, failed_starts = 0, with_errors = 0, warned = 0;
    for (size_t i = 0; i < clean.calls.size(); ++i) {
        const Call &call = clean.calls[i];
        bool lookup = call.use == Use::attach || call.use == Use::detach_lookup;
        const Result *table = lookup ? lookup_results : control_results;
        size_t n = lookup ? std::size(lookup_results) : std::size(control_results);
        for (size_t k = 0; k < n; ++k) {
            const Result &r = table[k];
            SCOPED_TRACE(testing::Message()
                         << "utrace call " << i + 1 << " (use " << int(call.use) << ", pid "
                         << call.tid << ", phase " << int(call.phase) << "): " << r.name);
            ++points;
            Promise p = promise(call, r);
            bool scan_failed = call.phase == Phase::scan && p.rc != 0 &&
                               call.use != Use::detach_lookup && call.use != Use::detach;
            const Outcome o = run(&r, i + 1);
            failed_starts += o.report.start_res != 0;
            with_errors += !p.errors.empty();
            warned += o.warnings > 0;
            EXPECT_EQ(errors_of(o.report), p.errors);
            EXPECT_EQ(o.report.start_res, scan_failed ? -1 : 0);
            if (call.phase == Phase::running && !p.errors.empty()) {
                EXPECT_TRUE(o.report.exit_requested);
            }
            size_t walk_errors = 0;
            for (const std::string &l : p.errors)
                walk_errors += l.find("vant_utrace_detach returned") != std::string::npos;
            EXPECT_EQ(o.warnings, walk_errors);
            EXPECT_TRUE(o.report.exited);
            orvik_test::expect_nothing_left(o.unload_rc, o.leaked);
            orvik_test::expect_lines_within(o.out, clean.out);
        }
    }
    std::printf("utrace calls in the session: %zu, (call, result) fault points: %zu; with ERROR "
                "lines: %zu, failed starts: %zu, kernel warnings: %zu\n",
                clean.calls.size(), points, with_errors, failed_starts, warned);
}

} // namespace
