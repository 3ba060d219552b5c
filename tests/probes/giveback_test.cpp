// Giving the slots of a process back: only when the process itself goes
// (its last thread), only its own, and only for sites in the user address
// space (below 0xC0000000).
#include <gtest/gtest.h>
#include <vector>

#include "generated/uprobes.h"
#include "kernel/uprobes.h"
#include "runtime/uprobes-common.h"
#include "session_support.h"
#include "slots.h"

using orvik_test::Session;

namespace {

// Each slot's spec index and process.
std::vector<std::pair<int, pid_t>> slot_owners() {
    std::vector<std::pair<int, pid_t>> v;
    for (const orvik::vant_uprobe &u : orvik_test::all_slots())
        v.push_back({u.spec_index, u.spec_index < 0 ? 0 : u.up.pid});
    return v;
}

// Two processes of the target, each with its two slots.
struct TwoProcesses : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(s.load(), 0);
        sh = s.procs.spawn("sh", "/bin/sh");
        ASSERT_EQ(s.start(0), 0);
        a = s.run_target(sh);
        b = s.run_target(sh);
        ASSERT_EQ(kernel::uprobes_registered(a->tgid), 2u);
        ASSERT_EQ(kernel::uprobes_registered(b->tgid), 2u);
        before = slot_owners();
    }
    void TearDown() override { s.stop(); }
    Session s;
    kernel::task_struct *sh = nullptr, *a = nullptr, *b = nullptr;
    std::vector<std::pair<int, pid_t>> before;
};

// A give-back for a process that holds no slot changes none.
TEST_F(TwoProcesses, AGiveBackForAProcessWithoutSlotsChangesNothing) {
    orvik::vant_uprobe_change_minus(sh, 0, 0xC0000000ul, &orvik::vant_uprobe_finders[0]);
    EXPECT_EQ(slot_owners(), before);
    EXPECT_EQ(kernel::uprobes_registered(a->tgid), 2u);
    EXPECT_EQ(kernel::uprobes_registered(b->tgid), 2u);
    // Nor does the end of a process that never ran the target.
    kernel::task_struct *other = s.procs.fork(sh);
    s.procs.exit(other);
    EXPECT_EQ(slot_owners(), before);
}

// A thread that dies while others of its process live gives nothing back,
// the main thread among them; the last one gives its process's slots back.
TEST_F(TwoProcesses, OnlyTheLastThreadsDeathGivesTheSlotsBack) {
    kernel::task_struct *worker = s.procs.clone_thread(a);
    kernel::task_struct *second = s.procs.clone_thread(a);
    s.procs.exit(worker);
    EXPECT_EQ(slot_owners(), before);
    s.procs.exit(a); // the main thread, with `second` still running
    EXPECT_EQ(slot_owners(), before);
    EXPECT_EQ(kernel::uprobes_registered(before[0].second), 2u);
    s.procs.exit(second);
    std::vector<std::pair<int, pid_t>> after = before;
    for (auto &slot : after)
        if (slot.second == before[0].second)
            slot = {-1, 0};
    EXPECT_EQ(slot_owners(), after);
    EXPECT_EQ(kernel::uprobes_registered(before[0].second), 0u);
    EXPECT_EQ(kernel::uprobes_registered(b->tgid), 2u);
}

// The give-back covers the user address space only: a site at or above
// 0xC0000000 keeps its slot when its process goes.
struct SiteCase {
    const char *name;
    unsigned long vaddr;
    bool given_back;
};

void PrintTo(const SiteCase &c, std::ostream *os) {
    *os << c.name;
}

class GiveBack : public ::testing::TestWithParam<SiteCase> {};

TEST_P(GiveBack, OnlySitesBelowTheKernelsAddresses) {
    const SiteCase &c = GetParam();
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    kernel::task_struct *t = s.run_target(sh);
    pid_t pid = t->tgid;
    orvik::vant_uprobe &entry = orvik::vant_uprobes[0];
    ASSERT_EQ(entry.spec_index, 0);
    entry.up.vaddr = c.vaddr;
    s.procs.exit(t);
    EXPECT_EQ(entry.spec_index, c.given_back ? -1 : 0);
    EXPECT_EQ(orvik::vant_uprobes[1].spec_index, -1); // the return probe at main
    // The session's stop takes what is left, at its own address.
    entry.up.vaddr = orvik_test::MAIN;
    s.stop();
    EXPECT_EQ(kernel::uprobes_registered(pid), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sites, GiveBack,
                         ::testing::Values(SiteCase{"Main", orvik_test::MAIN, true},
                                           SiteCase{"LastUserByte", 0xBFFFFFFFul, true},
                                           SiteCase{"KernelStart", 0xC0000000ul, false},
                                           SiteCase{"Top", 0xFFFFFFFFul, false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
