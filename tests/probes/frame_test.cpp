// The frame every probe runs in, and the script's own errors: refusals,
// reports, the instruction pointer, the overload detector, and the
// statement budget and nesting limit at their exact locations.
#include <cstring>
#include <gtest/gtest.h>

#include "generated/context.h"
#include "generated/uprobes.h"
#include "kernel/rwlock.h"
#include "runtime/print.h"
#include "runtime/transport/transport.h"
#include "session_support.h"
#include "slots.h"

using orvik_test::Session;

namespace {

// Runs the generated probes on a simulated machine. SetUp loads the module and starts the session
// before it runs the target from a shell, so the probes are placed as the process appears. Tests
// then either drive main's entry and return through the session, or call the begin/end frame or a
// script function directly. Results are read from state shared with the module: the skip and error
// counters, the session state, the exit flag and the context of CPU 0. Script output and error
// messages arrive only after a pump.
class Frame : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(s.load(), 0);
        kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
        ASSERT_EQ(s.start(0), 0);
        t = s.run_target(sh);
        base_skips = kernel::atomic_read(&orvik::skipped_count);
    }
    // Pumps first, so messages still waiting in the transport are included. The list grows over
    // the whole session; it is not emptied between calls.
    std::vector<std::string> &oob() {
        s.pump();
        return const_cast<std::vector<std::string> &>(s.ctl.report().oob);
    }
    // Skips since the end of SetUp, so any counted while the target was started are left out.
    int skips() { return kernel::atomic_read(&orvik::skipped_count) - base_skips; }
    int state() { return kernel::atomic_read(&orvik::session_state); }
    Session s;
    kernel::task_struct *t = nullptr;
    int base_skips = 0;
};

TEST_F(Frame, BusyContextCountsNothing) {
    // A raised busy count makes the context look taken by another probe on this CPU. The frame
    // must then leave without output, and without counting a skip or an error.
    kernel::atomic_inc(&orvik::contexts[0]->busy);
    s.enter_main(t);
    kernel::atomic_dec(&orvik::contexts[0]->busy);
    s.pump();
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(skips(), 0);
    EXPECT_EQ(kernel::atomic_read(&orvik::error_count), 0);
}

TEST_F(Frame, LowStackSkipsWithoutTouchingTheContext) {
    // A byte copy of the whole context shows a write to any field, even one that no other check
    // reads.
    std::vector<unsigned char> before(sizeof(orvik::context));
    std::memcpy(before.data(), orvik::contexts[0], before.size());
    // One byte less than the 1096 the frame needs.
    kernel::set_kernel_stack_left(1095);
    s.enter_main(t);
    kernel::set_kernel_stack_left(1096);
    EXPECT_EQ(skips(), 1);
    EXPECT_EQ(std::memcmp(before.data(), orvik::contexts[0], before.size()), 0);
    s.enter_main(t); // 1096 bytes are enough
    s.pump();
    EXPECT_EQ(skips(), 1);
    EXPECT_EQ(s.out, Session::entry_line(t, 0));
    kernel::set_kernel_stack_left(6144);
}

TEST_F(Frame, TooManySkipsEndTheSessionOnce) {
    // The counter is set directly to come near the limit of 100: the next skip makes 100, which is
    // allowed, and the one after makes 101, which ends the session.
    kernel::atomic_set(&orvik::skipped_count, 99);
    kernel::set_kernel_stack_left(100);
    s.enter_main(t); // the 100th skip: not yet too many
    EXPECT_EQ(state(), orvik::VANT_SESSION_RUNNING);
    EXPECT_EQ(oob(), std::vector<std::string>{});
    EXPECT_EQ(orvik::_vnt_exit_flag, 0);
    s.enter_main(t); // the 101st
    s.enter_main(t);
    kernel::set_kernel_stack_left(6144);
    // The third skip is still counted, 99 + 3 = 102, but adds no second message to the list
    // checked below.
    EXPECT_EQ(kernel::atomic_read(&orvik::skipped_count), 102);
    EXPECT_EQ(state(), orvik::VANT_SESSION_ERROR);
    EXPECT_EQ(oob(), (std::vector<std::string>{
                         "ERROR: Skipped too many probes, check MAXSKIPPED or try again with vant "
                         "-t for more details.\n"}));
    EXPECT_EQ(orvik::_vnt_exit_flag, 1);
}

TEST_F(Frame, LockHeldElsewhereGivesUpAfterAHundredWaits) {
    // The probe takes the counters lock first and then waits for this one, so it has something to
    // give back when it gives up.
    kernel::write_lock(&orvik::global.s__indent_timestamps_lock);
    unsigned long delays = s.h.machine().delays(), ns = s.h.machine().delayed_ns();
    s.enter_main(t);
    EXPECT_EQ(s.h.machine().delays() - delays, 100u);
    // Each wait is 10000 ns, so a probe gives up after 100 * 10000 ns, which is 1 ms.
    EXPECT_EQ(s.h.machine().delayed_ns() - ns, 100u * 10000u);
    EXPECT_EQ(skips(), 1);
    // The first lock was given back: only ours was held.
    kernel::write_unlock(&orvik::global.s__indent_timestamps_lock);
    // The trylock succeeds only if the probe released the lock. It must be dropped again here, or
    // the session's later probes would find it held.
    bool released = kernel::write_trylock(&orvik::global.s__indent_counters_lock);
    EXPECT_TRUE(released);
    if (released)
        kernel::write_unlock(&orvik::global.s__indent_counters_lock);
    s.pump();
    EXPECT_EQ(s.out, "");
}

// A probe of our own, run through the begin/end frame.
const char *test_error = nullptr;
const char *test_stmt = nullptr;
// Stands for a script body that does nothing but leave an error and its location in the context,
// where the frame looks after the body returns.
void erring_body(orvik::context *c) {
    c->last_error = test_error;
    c->last_stmt = test_stmt;
}
const orvik::vant_probe erring{erring_body, "test"};
const orvik::vant_be_probe erring_entry{&erring, orvik::VANT_SESSION_RUNNING, orvik::VANT_BE_BEGIN};

TEST_F(Frame, ErrorReports) {
    struct Case {
        const char *error, *stmt;
        const char *line; // null: no error
    } cases[] = {
        {"", "somewhere", nullptr},
        {nullptr, nullptr, nullptr},
        {"bare", nullptr, "ERROR: bare\n"},
        {"located", "there", "ERROR: located near there\n"},
    };
    // Messages of earlier cases stay in the list, so each case compares its size with the running
    // total.
    int reported = 0;
    for (auto &c : cases) {
        test_error = c.error;
        test_stmt = c.stmt;
        // A reported error moves the session to the error state, so each case has to start from
        // running again.
        kernel::atomic_set(&orvik::session_state, orvik::VANT_SESSION_RUNNING);
        orvik::enter_be_probe(&erring_entry);
        if (c.line) {
            ++reported;
            ASSERT_EQ(oob().size(), size_t(reported));
            EXPECT_EQ(oob().back(), c.line);
            // With the error limit 0 the first error ends the session.
            EXPECT_EQ(state(), orvik::VANT_SESSION_ERROR);
            EXPECT_EQ(orvik::_vnt_exit_flag, 1);
        } else {
            // An empty error string counts as no error, just as null does, even when a location is
            // set.
            EXPECT_EQ(oob().size(), size_t(reported)) << (c.error ? c.error : "null");
            EXPECT_EQ(state(), orvik::VANT_SESSION_RUNNING);
        }
    }
    EXPECT_EQ(kernel::atomic_read(&orvik::error_count), 2);
}

TEST_F(Frame, InstructionPointerDuringTheBody) {
    // The body reads the clock, which reads the cycle counter: look at the
    // registers from there.
    kernel::pt_regs regs{};
    std::vector<uint32_t> seen;
    // Records the instruction pointer at each clock read. Index 1 is the read made by the body,
    // between those of the frame.
    s.h.machine().on_cycles_read([&] { seen.push_back(regs.ip); });
    regs.ip = 0x080483e5; // where the breakpoint trap leaves it
    regs.sp = 0xbfff0000;
    s.h.machine().hit(t, orvik_test::MAIN, regs, 0x08048450, 0xbfff0000);
    // The body saw the probed address, one byte lower; the trap's value must be back once the
    // frame is done.
    EXPECT_EQ(regs.ip, 0x080483e5u);
    ASSERT_GE(seen.size(), 3u); // frame start, the body's clock, frame end
    EXPECT_EQ(seen[1], orvik_test::MAIN);
    seen.clear();
    // A value that is neither the probe nor the return address, so the body can see 0x08048450
    // only if the frame put it there.
    regs.ip = 0x11111111;
    regs.sp = 0xbfff0004;
    s.h.machine().ret(t, regs);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[1], 0x08048450u);
    // The callback refers to regs and seen, which end with this test, so it must be removed first.
    s.h.machine().on_cycles_read(nullptr);
    EXPECT_EQ(regs.ip, 0x08048450u); // what the return left
}

TEST_F(Frame, OverloadDetector) {
    orvik::context *c = orvik::contexts[0];
    // The first run on a CPU closes the empty first window at once.
    s.h.machine().set_cycles(3000000000ull);
    s.enter_main(t);
    EXPECT_GE(c->cycles_base, 3000000000ull);
    EXPECT_EQ(c->cycles_sum, 0u);
    EXPECT_TRUE(oob().empty());
    // Runs that take 300M cycles each: the window's sum passes 500M, and
    // the run that closes the window reports it.
    s.h.machine().on_cycles_read([&] { s.h.machine().advance_cycles(150000000); });
    s.return_main(t);
    s.enter_main(t);
    s.return_main(t);
    s.enter_main(t);
    s.h.machine().on_cycles_read(nullptr);
    // Moves the clock past the end of the window, so the next run closes it. That run is itself
    // cheap: the sum from the earlier ones triggers the error.
    s.h.machine().advance_cycles(2000000000ull);
    s.return_main(t);
    EXPECT_EQ(state(), orvik::VANT_SESSION_ERROR);
    ASSERT_FALSE(oob().empty());
    EXPECT_EQ(oob().front(), "ERROR: probe overhead exceeded threshold\n");
    EXPECT_EQ(kernel::atomic_read(&orvik::error_count), 1);
}

TEST_F(Frame, SlotWithoutASpecRunsNoBody) {
    orvik::vant_uprobe *sup = nullptr;
    for (auto &slot : orvik_test::all_slots())
        if (slot.spec_index == 0 && slot.up.pid == t->tgid)
            sup = &slot;
    ASSERT_TRUE(sup);
    // The breakpoint stays in place and is hit, but its slot now names no probe. The index is put
    // back right after the hit, so the session ends with its slots as they were.
    sup->spec_index = 7;
    s.enter_main(t);
    sup->spec_index = 0;
    // A context left busy here would make later probes on this CPU leave at once.
    EXPECT_EQ(kernel::atomic_read(&orvik::contexts[0]->busy), 0);
    s.pump();
    EXPECT_EQ(s.out, "");
}

TEST_F(Frame, NestingLimit) {
    orvik::context *c = orvik::contexts[0];
    c->last_error = nullptr;
    // At nesting 4 the call would be depth 5, which is refused. The refused call must leave the
    // count unchanged, as must the successful one from 3.
    c->nesting = 4;
    orvik::function_tid(c);
    EXPECT_STREQ(c->last_error, "MAXNESTING exceeded");
    EXPECT_STREQ(c->last_stmt,
                 "identifier 'tid' at /usr/share/orvik/tapset/vantlib/context.vnt:52:10");
    EXPECT_EQ(c->nesting, 4);
    c->last_error = nullptr;
    c->nesting = 3; // depth 4 is still usable
    orvik::function_tid(c);
    EXPECT_EQ(c->last_error, nullptr);
    EXPECT_EQ(c->nesting, 3);
}

TEST_F(Frame, StatementBudgetLocations) {
    const std::string lib = "/usr/share/orvik/tapset/vantlib/";
    // A budget names the place where it runs out. Several can stop at one place, as 3 and 4 do at
    // indent.vnt:6:3; 9 still falls short and 10 completes the call.
    struct Case {
        int budget;
        std::string where; // empty: enough
    } cases[] = {
        {1, "keyword at " + lib + "timestamp_gtod.vnt:36:3"},
        {2, "keyword at " + lib + "indent-default.vnt:1:33"},
        {3, "keyword at " + lib + "indent.vnt:6:3"},
        {4, "keyword at " + lib + "indent.vnt:6:3"},
        {5, "identifier '_indent_timestamps' at " + lib + "indent.vnt:6:32"},
        {6, "keyword at " + lib + "indent.vnt:12:3"},
        {8, "keyword at " + lib + "indent.vnt:12:3"},
        {9, "keyword at " + lib + "indent.vnt:29:3"},
        {10, ""},
    };
    orvik::context *c = orvik::contexts[0];
    int64_t key = 5000;
    for (auto &k : cases) {
        kernel::AsTask as(t, 0);
        // -1 means that no function is active. The call enters depth 0, which is why its argument
        // goes into locals[0].
        c->nesting = -1;
        c->last_error = nullptr;
        c->last_stmt = nullptr;
        c->actionremaining = k.budget;
        c->locals[0].function_thread_indent.delta = 1;
        // A thread seen for the first time (its depth 0) each round.
        t->pid = pid_t(++key);
        // The locks the probe bodies hold around it.
        kernel::write_lock(&orvik::global.s__indent_counters_lock);
        kernel::write_lock(&orvik::global.s__indent_timestamps_lock);
        orvik::function_thread_indent(c);
        kernel::write_unlock(&orvik::global.s__indent_timestamps_lock);
        kernel::write_unlock(&orvik::global.s__indent_counters_lock);
        if (k.where.empty()) {
            EXPECT_EQ(c->last_error, nullptr) << k.budget;
        } else {
            EXPECT_STREQ(c->last_error, "MAXACTION exceeded") << k.budget;
            // last_stmt may be null, and a std::string must not be built from a null pointer.
            EXPECT_EQ(std::string(c->last_stmt ? c->last_stmt : ""), k.where) << k.budget;
        }
        // The count must return to -1 even when the budget runs out inside a nested function.
        EXPECT_EQ(c->nesting, -1) << k.budget;
    }
    // The rounds gave the thread ids 5001 to 5009; its own id is restored before the session is
    // torn down.
    t->pid = t->tgid;
}

} // namespace
