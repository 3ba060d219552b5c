// Placing the probes in a found process when the world or the slot table
// stands in the way, and a START whose task-finder target cannot be
// registered.
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "generated/context.h"
#include "generated/uprobes.h"
#include "kernel/fault.h"
#include "kernel/uprobes.h"
#include "runtime/task_finder.h"
#include "runtime/transport/transport.h"
#include "session_support.h"
#include "slots.h"

using orvik_test::Session;

namespace {

const char *const SKIPPED_TOO_MANY =
    "ERROR: Skipped too many probes, check MAXSKIPPED or try again with vant -t for more "
    "details.\n";

// The world's answer to each registration: the entry probe's and the
// return probe's.
int entry_answer = 0, return_answer = 0;
int answer(const kernel::uprobe *, kernel::uprobe_type type) {
    return type == kernel::UPTY_URETPROBE ? return_answer : entry_answer;
}

struct PlacementCase {
    const char *name;
    int entry_answer, return_answer; // from the world
    bool slots_taken;                // all 572 in use before the process is found
    int skips_before;
    // What follows the process's first quiesce:
    int slot0, slot1;      // spec_index of slots 0 and 1
    size_t registered;     // probes the world holds for the process
    int skips;             // skipped probes added
    bool warn_entry, warn_return; // a "u*probe failed" warning for the site
    bool too_many;         // the session went to ERROR with its one error
};

void PrintTo(const PlacementCase &c, std::ostream *os) { *os << c.name; }

const PlacementCase placement_cases[] = {
    {"Placed", 0, 0, false, 0, 0, 1, 2, 0, false, false, false},
    // A refusal frees the slot and counts one skip; the session runs on.
    {"ReturnProbeRefused", 0, -ENOSPC, false, 0, 0, -1, 1, 1, false, true, false},
    {"BothRefused", -EINVAL, -ENOSPC, false, 0, -1, -1, 0, 2, true, true, false},
    // -EEXIST: already there, so placed: the slots stay in use, no skip.
    {"AlreadyRegistered", -EEXIST, -EEXIST, false, 0, 0, 1, 0, 0, false, false, false},
    // No free slot: a skip per site, silently, until the 101st of the
    // session, which ends it once.
    {"SlotsTaken", 0, 0, true, 0, 0, 0, 0, 2, false, false, false},
    {"SlotsTakenUpToTheSkipLimit", 0, 0, true, 98, 0, 0, 0, 2, false, false, false},
    {"SlotsTakenPastTheSkipLimit", 0, 0, true, 99, 0, 0, 0, 2, false, false, true},
};

class Placement : public ::testing::TestWithParam<PlacementCase> {
  protected:
    void TearDown() override { kernel::set_uprobe_register_hook(nullptr); }
};

TEST_P(Placement, FirstQuiesce) {
    const PlacementCase &c = GetParam();
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    entry_answer = c.entry_answer;
    return_answer = c.return_answer;
    kernel::set_uprobe_register_hook(answer);
    if (c.slots_taken)
        for (orvik::vant_uprobe &slot : orvik_test::all_slots())
            slot.spec_index = 0;
    kernel::atomic_set(&orvik::skipped_count, c.skips_before);

    kernel::task_struct *t = s.run_target(sh);
    s.pump();
    EXPECT_EQ(orvik::vant_uprobes[0].spec_index, c.slot0);
    EXPECT_EQ(orvik::vant_uprobes[1].spec_index, c.slot1);
    if (c.slots_taken)
        EXPECT_TRUE(std::all_of(orvik_test::all_slots().begin(), orvik_test::all_slots().end(),
                                [](const orvik::vant_uprobe &u) { return u.spec_index == 0; }));
    else
        EXPECT_EQ(orvik::vant_uprobes[2].spec_index, -1);
    EXPECT_EQ(kernel::uprobes_registered(t->tgid), c.registered);
    EXPECT_EQ(kernel::atomic_read(&orvik::skipped_count), c.skips_before + c.skips);

    std::vector<std::string> want;
    auto failed = [&](const std::string &pp, int rc) {
        char line[512];
        std::snprintf(line, sizeof line, "WARNING: u*probe failed %s[%d] '%s' addr 0x%lx rc %d\n",
                      t->comm, t->tgid, pp.c_str(), orvik_test::MAIN, rc);
        want.push_back(line);
    };
    if (c.warn_entry)
        failed(orvik_test::PP_CALL, c.entry_answer);
    if (c.warn_return)
        failed(orvik_test::PP_RETURN, c.return_answer);
    if (c.too_many)
        want.push_back(SKIPPED_TOO_MANY);
    EXPECT_EQ(s.ctl.report().oob, want);
    EXPECT_EQ(kernel::atomic_read(&orvik::session_state),
              c.too_many ? orvik::VANT_SESSION_ERROR : orvik::VANT_SESSION_RUNNING);

    if (c.slots_taken)
        for (orvik::vant_uprobe &slot : orvik_test::all_slots())
            slot.spec_index = -1;
    s.stop();
}

INSTANTIATE_TEST_SUITE_P(Table, Placement, ::testing::ValuesIn(placement_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// START when the target cannot be registered: the task finder's own line,
// then "probe %s registration error (rc %d)"; the end probe does not run,
// everything made is unwound, the answer carries res -1 after the lines,
// and a later EXIT runs no stop.
struct RegistrationCase {
    const char *name;
    void (*arrange)();
    int rc;
    const char *first_line;
};

void PrintTo(const RegistrationCase &c, std::ostream *os) { *os << c.name; }

const RegistrationCase registration_cases[] = {
    {"TargetAlreadyRegistered",
     [] {
         ASSERT_EQ(orvik::vant_register_task_finder_target(&orvik::vant_uprobe_finders[0].finder),
                   0);
     },
     22, "ERROR: target already registered\n"},
    {"TaskFinderAlreadyStarted", [] { ASSERT_EQ(orvik::vant_start_task_finder(), 0); }, 16,
     "ERROR: task_finder already started, no new targets allowed\n"},
};

class StartRegistration : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(StartRegistration, FailsAndUnwinds) {
    const RegistrationCase &c = GetParam();
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    long live = kernel::get_alloc_stats().live_count;
    {
        kernel::AsTask as(s.h.controller());
        c.arrange();
    }
    EXPECT_EQ(s.start(0), -1);

    char second[512];
    std::snprintf(second, sizeof second, "ERROR: probe %s registration error (rc %d)\n",
                  orvik_test::TARGET, c.rc);
    auto &r = s.ctl.report();
    EXPECT_EQ(r.oob, (std::vector<std::string>{c.first_line, second}));
    EXPECT_EQ(kernel::atomic_read(&orvik::session_state), orvik::VANT_SESSION_STOPPED);
    EXPECT_EQ(orvik::__vnt_probes_started_unlocked(), 0);
    for (orvik::context *ctx : orvik::contexts)
        EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(orvik::global.s__indent_counters, nullptr);
    EXPECT_EQ(orvik::global.s__indent_timestamps, nullptr);
    EXPECT_EQ(kernel::get_alloc_stats().live_count, live);
    // No probe was placed: the target runs untraced.
    kernel::task_struct *t = s.run_target(sh);
    EXPECT_EQ(kernel::uprobes_registered(t->tgid), 0u);

    {
        kernel::AsTask as(s.h.controller());
        orvik::vant_stop_task_finder();
    }
    s.stop();
    EXPECT_EQ(s.out, ""); // neither at the failure nor at EXIT: no end probe
    EXPECT_EQ(r.oob.size(), 2u); // no summary either: no stop ran
}

INSTANTIATE_TEST_SUITE_P(Table, StartRegistration, ::testing::ValuesIn(registration_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
