// Whole sessions on the sim with the real controller: the relay stream and
// the control messages compared byte for byte.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "generated/context.h"
#include "generated/uprobes.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"
#include "kernel/uprobes.h"
#include "kernel/utsname.h"
#include "runtime/sym.h"
#include "session_support.h"
#include "slots.h"

using orvik_test::Session;

namespace {

constexpr uint32_t EXIT = 1, TRANSPORT = 4, REQUEST_EXIT = 13;

bool klog_has(const std::string &s) { return kernel::klog_text().find(s) != std::string::npos; }

TEST(Session, TracesMainOfEveryProcessRunningTheTarget) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    EXPECT_TRUE(klog_has("probes: 3\n"));
    EXPECT_TRUE(klog_has("<7>orvik: vantrel: "));

    kernel::task_struct *a = s.run_target(sh);
    kernel::task_struct *b = s.run_target(sh, 1);
    EXPECT_EQ(kernel::uprobes_registered(a->tgid), 2u);
    EXPECT_EQ(kernel::uprobes_registered(b->tgid), 2u);
    s.call_main(a, 0, 52);
    s.call_main(b, 42, 7, 1);
    s.pump();
    std::string want = Session::entry_line(a, 0) + Session::return_line(a, 52, "0x0") +
                       Session::entry_line(b, 0) + Session::return_line(b, 7, "0x2a");
    EXPECT_EQ(s.out, want);

    s.stop();
    EXPECT_EQ(s.out, want + "end of tracing\n");
    auto &msgs = s.ctl.report().messages;
    EXPECT_EQ(msgs.front(), TRANSPORT);
    EXPECT_EQ(msgs.back(), EXIT);
    EXPECT_EQ(s.ctl.report().errors, 0);
    EXPECT_EQ(s.ctl.report().warnings, 0);
    EXPECT_EQ(kernel::uprobes_registered(a->tgid) + kernel::uprobes_registered(b->tgid), 0u);
}

TEST(Session, SlotsPerProcess) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    kernel::task_struct *a = s.run_target(sh);
    kernel::task_struct *b = s.run_target(sh);
    using orvik::vant_uprobes;
    // Two slots each, the lower index for the entry probe.
    EXPECT_EQ(vant_uprobes[0].spec_index, 0);
    EXPECT_EQ(vant_uprobes[1].spec_index, 1);
    EXPECT_EQ(vant_uprobes[0].up.pid, a->tgid);
    EXPECT_EQ(vant_uprobes[1].up.pid, a->tgid);
    EXPECT_EQ(vant_uprobes[2].up.pid, b->tgid);
    EXPECT_EQ(vant_uprobes[3].up.pid, b->tgid);
    // A fork child of a traced process gets its own pair.
    kernel::task_struct *c = s.procs.fork(a);
    EXPECT_EQ(vant_uprobes[4].up.pid, c->tgid);
    EXPECT_EQ(vant_uprobes[5].up.pid, c->tgid);
    // A new thread changes nothing.
    s.procs.clone_thread(a);
    EXPECT_EQ(vant_uprobes[6].spec_index, -1);
    // Leaving: c (whose parent runs the target) execs something else; b's
    // last thread dies.
    s.procs.exec(c, "/bin/true");
    EXPECT_EQ(vant_uprobes[4].spec_index, -1);
    EXPECT_EQ(vant_uprobes[5].spec_index, -1);
    s.procs.exit(b);
    EXPECT_EQ(vant_uprobes[2].spec_index, -1);
    EXPECT_EQ(vant_uprobes[3].spec_index, -1);
    EXPECT_EQ(kernel::uprobes_registered(b->tgid) + kernel::uprobes_registered(c->tgid), 0u);
    // a execs something else too, but its parent runs another program, so
    // it is not seen leaving: its slots stay until its death or the stop.
    s.procs.exec(a, "/bin/true");
    EXPECT_EQ(vant_uprobes[0].up.pid, a->tgid);
    EXPECT_EQ(vant_uprobes[0].spec_index, 0);
    s.stop();
}

TEST(Session, NestedCallsIndent) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    kernel::task_struct *t = s.run_target(sh);
    s.enter_main(t);
    s.h.machine().advance_ns(1000);
    s.enter_main(t);
    s.h.machine().advance_ns(1000);
    s.enter_main(t);
    s.h.machine().advance_ns(5000);
    s.return_main(t, 3);
    s.return_main(t, 2);
    s.return_main(t, -1);
    s.pump();
    std::string want = Session::entry_line(t, 0, 0) + Session::entry_line(t, 1, 1) +
                       Session::entry_line(t, 2, 2) + Session::return_line(t, 7, "0x3", 2) +
                       Session::return_line(t, 7, "0x2", 1) +
                       Session::return_line(t, 7, "0xffffffffffffffff", 0);
    EXPECT_EQ(s.out, want);
    s.stop();
}

TEST(Session, ReturnWithoutEntryResetsTheTimeBase) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    kernel::task_struct *t = s.run_target(sh);
    // An entry that found its CPU's context busy ran no body; its return
    // then finds the thread's depth at 0.
    kernel::atomic_inc(&orvik::contexts[0]->busy);
    s.enter_main(t);
    kernel::atomic_dec(&orvik::contexts[0]->busy);
    s.h.machine().advance_ns(9000);
    s.return_main(t, 0); // depth 0: a time of 0, width 0, counter -1
    s.h.machine().advance_ns(4000);
    s.enter_main(t); // back to 0: the time base stays
    s.h.machine().advance_ns(3000);
    s.enter_main(t); // depth 0 now: a new time base
    s.pump();
    EXPECT_EQ(s.out, Session::return_line(t, 0, "0x0") + Session::entry_line(t, 4, 0) +
                         Session::entry_line(t, 0, 0));
    s.stop();
}

TEST(Session, StopReportsErrorsAndSkips) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    kernel::task_struct *t = s.run_target(sh);
    kernel::atomic_inc(&orvik::skipped_count);
    s.call_main(t);
    s.stop();
    auto &r = s.ctl.report();
    EXPECT_EQ(s.out.substr(s.out.size() - 15), "end of tracing\n");
    ASSERT_FALSE(r.oob.empty());
    EXPECT_EQ(r.oob.back(), "WARNING: Number of errors: 0, skipped probes: 1\n");
    EXPECT_EQ(r.messages.back(), EXIT);
}

TEST(Session, ErrorEndsTheSessionWithoutEndProbe) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    kernel::task_struct *t = s.run_target(sh);
    // 2048 other threads own entries in both arrays.
    for (int i = 0; i < 2048; ++i) {
        orvik::_vnt_map_set_ii(orvik::global.s__indent_counters, 100000 + i, 1);
        orvik::_vnt_map_set_ii(orvik::global.s__indent_timestamps, 100000 + i, 1);
    }
    s.enter_main(t);
    s.pump();
    EXPECT_EQ(s.out, "");
    auto &r = s.ctl.report();
    ASSERT_EQ(r.oob.size(), 1u);
    EXPECT_EQ(r.oob[0], std::string("ERROR: Array overflow, check MAXMAPENTRIES near identifier "
                                    "'_indent_timestamps' at /usr/share/orvik/tapset/vantlib/"
                                    "indent.vnt:6:32\n"));
    EXPECT_EQ(kernel::atomic_read(&orvik::session_state), orvik::VANT_SESSION_ERROR);
    // The work timer asks the controller to stop; it answers with EXIT.
    s.h.machine().tick(5);
    s.pump();
    EXPECT_TRUE(r.exit_requested);
    s.stop();
    EXPECT_EQ(s.out, ""); // no end probe in the error state
    EXPECT_EQ(r.oob.back(), "WARNING: Number of errors: 1, skipped probes: 0\n");
}

// Programs whose paths only share a prefix with the target's get no probe,
// whether they run when the session starts or are exec'd later: a hit at
// the target's main address in them prints nothing.
TEST(Session, PathsThatOnlyShareAPrefixGetNoProbes) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    const std::string target = orvik_test::TARGET;
    const std::string longer = target + "2", shorter = target.substr(0, target.size() - 1);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    kernel::task_struct *running = s.procs.spawn("hello2", longer.c_str(), 0, sh);
    ASSERT_EQ(s.start(0), 0);
    s.procs.safe_point(running);
    std::vector<kernel::task_struct *> others = {running};
    for (const std::string &path : {longer, shorter}) {
        kernel::task_struct *c = s.procs.fork(sh);
        s.procs.exec(c, path.c_str());
        s.procs.safe_point(c);
        others.push_back(c);
    }
    for (kernel::task_struct *t : others) {
        EXPECT_EQ(kernel::uprobes_registered(t->tgid), 0u) << t->comm;
        s.call_main(t);
    }
    for (const orvik::vant_uprobe &slot : orvik_test::all_slots())
        EXPECT_EQ(slot.spec_index, -1);
    s.pump();
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.ctl.report().oob, std::vector<std::string>{});
    s.stop();
}

TEST(Session, NonzeroTargetLimitsTheFirstScan) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *traced = s.procs.spawn("hello", orvik_test::TARGET);
    kernel::task_struct *other = s.procs.spawn("hello", orvik_test::TARGET);
    ASSERT_EQ(s.start(traced->tgid), 0);
    s.procs.safe_point(traced);
    s.procs.safe_point(other);
    EXPECT_EQ(kernel::uprobes_registered(traced->tgid), 2u);
    EXPECT_EQ(kernel::uprobes_registered(other->tgid), 0u);
    // Forks of unfollowed processes go unseen.
    kernel::task_struct *child = s.run_target(other);
    EXPECT_EQ(kernel::uprobes_registered(child->tgid), 0u);
    s.stop();
}

} // namespace

namespace {

// A build id that differs in one byte, the first, one inside or the last,
// is reported by both checks: at START, reading the notes section that a
// relocation placed, and in a found process, reading its image. Either way
// the session goes on and asks to exit once; a found process of another
// build gets no probe.
enum class Check { AtStart, InAFoundProcess };
struct BuildIdCase {
    Check check;
    int byte; // -1: the last
};

void PrintTo(const BuildIdCase &c, std::ostream *os) {
    *os << (c.check == Check::AtStart ? "at start" : "in a found process") << ", byte "
        << c.byte;
}

class BuildIdMismatch : public ::testing::TestWithParam<BuildIdCase> {
  protected:
    // Kernel memory below 4 GiB holding the notes, as the module sees them.
    static constexpr uintptr_t NOTES_AT = 0x30000000;
    static constexpr size_t NOTES_SIZE = 0x1000;

    void TearDown() override {
        if (notes_) {
            kernel::unregister_kernel_range(notes_);
            munmap(notes_, NOTES_SIZE);
        }
    }
    // The notes' address to relocate to: the build id sits at its start.
    uint32_t map_notes(const std::vector<unsigned char> &id, unsigned long offset) {
        void *p = mmap(reinterpret_cast<void *>(NOTES_AT), NOTES_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        EXPECT_EQ(p, reinterpret_cast<void *>(NOTES_AT));
        notes_ = p;
        std::memcpy(p, id.data(), id.size());
        kernel::register_kernel_range(p, NOTES_SIZE);
        return uint32_t(NOTES_AT - offset);
    }
    void *notes_ = nullptr;
};

TEST_P(BuildIdMismatch, IsReportedAtItsByte) {
    const BuildIdCase c = GetParam();
    const orvik::_vnt_module *m = orvik::_vnt_modules[0];
    int j = c.byte < 0 ? m->build_id_len - 1 : c.byte;
    std::vector<unsigned char> other(m->build_id_bits, m->build_id_bits + m->build_id_len);
    other[size_t(j)] ^= 0xff;

    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    if (c.check == Check::AtStart) {
        uint32_t notes = map_notes(other, m->build_id_offset);
        kernel::AsTask as(s.h.controller());
        ASSERT_EQ(s.ctl.send_relocation("hello", ".note.gnu.build-id", notes), 0);
    }
    ASSERT_EQ(s.start(0), 0);
    kernel::task_struct *t = s.procs.fork(sh);
    if (c.check == Check::InAFoundProcess)
        s.procs.image_bytes(orvik_test::TARGET, m->build_id_offset, other);
    s.procs.exec(t, orvik_test::TARGET);
    // A process of another build gets no probe; at START the check is of
    // the module's own notes, and a process of the right build is probed.
    EXPECT_EQ(kernel::uprobes_registered(t->tgid), c.check == Check::AtStart ? 2u : 0u);
    s.pump();

    char want[160];
    std::snprintf(want, sizeof want,
                  "ERROR: Build-id mismatch: \"hello\" vs. \"hello\" byte %d (0x%02x vs 0x%02x) "
                  "rc 0 0\n",
                  j, m->build_id_bits[j], other[size_t(j)]);
    auto &r = s.ctl.report();
    // Once, at START or for the found process (not once for each site).
    EXPECT_EQ(r.oob, std::vector<std::string>{want});
    s.h.machine().tick(20);
    s.pump();
    EXPECT_EQ(std::count(r.messages.begin(), r.messages.end(), REQUEST_EXIT), 1);
    s.stop();
}

INSTANTIATE_TEST_SUITE_P(Session, BuildIdMismatch,
                         ::testing::Values(BuildIdCase{Check::AtStart, 0},
                                           BuildIdCase{Check::AtStart, 3},
                                           BuildIdCase{Check::AtStart, -1},
                                           BuildIdCase{Check::InAFoundProcess, 0},
                                           BuildIdCase{Check::InAFoundProcess, 3},
                                           BuildIdCase{Check::InAFoundProcess, -1}),
                         [](const auto &info) {
                             std::string byte = info.param.byte < 0
                                                    ? std::string("Last")
                                                    : std::to_string(info.param.byte);
                             return std::string(info.param.check == Check::AtStart
                                                    ? "AtStart"
                                                    : "InAFoundProcess") +
                                    "Byte" + byte;
                         });

TEST(Session, BuildIdRelocatedBeforeStart) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    {
        kernel::AsTask as(s.h.controller());
        ASSERT_EQ(s.ctl.send_relocation("hello", ".note.gnu.build-id", 0x1000), 0);
    }
    // The notes are not in memory the kernel knows: the check fails safely
    // and the session starts all the same.
    ASSERT_EQ(s.start(0), 0);
    auto &r = s.ctl.report();
    ASSERT_EQ(r.oob.size(), 1u);
    EXPECT_EQ(r.oob[0].rfind("ERROR: Build-id mismatch: \"hello\" vs. \"hello\" byte 0 (", 0), 0u);
    EXPECT_NE(r.oob[0].find(") rc 0 -14\n"), std::string::npos);
    s.h.machine().tick(10);
    s.pump();
    EXPECT_EQ(std::count(r.messages.begin(), r.messages.end(), REQUEST_EXIT), 1);
    s.stop();
}

TEST(Session, BusyContextHoldsTheStop) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    ASSERT_EQ(s.start(0), 0);
    kernel::atomic_inc(&orvik::contexts[1]->busy);
    int yields = 0;
    s.h.machine().on_yield([&] {
        if (++yields == 5)
            kernel::atomic_dec(&orvik::contexts[1]->busy);
    });
    s.stop();
    EXPECT_GE(yields, 5);
    EXPECT_EQ(kernel::atomic_read(&orvik::session_state), orvik::VANT_SESSION_STOPPED);
    EXPECT_EQ(s.out, "end of tracing\n");
    s.h.machine().on_yield(nullptr);
}

TEST(Session, ExitBeforeStartRunsNoStop) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    s.stop();
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.ctl.report().messages.back(), EXIT);
}

} // namespace
