// A module whose target description probes more than one function: its
// tables and slots, the placement in each process, and the lines of calls
// of different functions nested in one thread. Built once against each
// description of tests/functions/targets/ (ORVIK_TEST_FUNCTIONS: how many
// functions it probes).
#include <cstdio>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

#include "generated/context.h"
#include "generated/target.h"
#include "generated/uprobes.h"
#include "kernel/printk.h"
#include "kernel/uprobes.h"
#include "runtime/task_finder.h"
#include "session_support.h"
#include "slots.h"

using orvik_test::Session;

namespace {

constexpr int N = ORVIK_TEST_FUNCTIONS;

// The functions of the program calls, as its descriptions list them (the
// first N of them).
struct Function {
    const char *name;
    int line;
    unsigned long addr;
};
constexpr Function kCalls[] = {
    {"main", 3, 0x08048414},
    {"helper", 12, 0x08048440},
    {"leaf", 20, 0x08048470},
};
static_assert(N >= 2 && N <= int(std::size(kCalls)));

constexpr const char *kPath = "/opt/orvik/examples/calls";

std::string probe_point(int i, const char *kind) {
    return std::string("process(\"") + kPath + "\").function(\"" + kCalls[i].name +
           "@/opt/orvik/examples/calls.c:" + std::to_string(kCalls[i].line) + "\")." + kind;
}

std::string head(kernel::task_struct *t, long us, int depth) {
    char h[64];
    std::snprintf(h, sizeof h, "%6ld %s(%d):", us, t->comm, t->pid);
    return h + std::string(size_t(depth), ' ');
}
std::string entry_line(kernel::task_struct *t, long us, int depth, int fn) {
    return "USER, " + head(t, us, depth) + " " + probe_point(fn, "call") + " \n";
}
std::string return_line(kernel::task_struct *t, long us, int depth, int fn, const char *ret) {
    return "USER " + head(t, us, depth) + " " + kCalls[fn].name + " return=" + ret + "\n";
}

bool klog_has(const std::string &s) { return kernel::klog_text().find(s) != std::string::npos; }

// Two probes on each function, the end probe last; a slot per probe for
// each of 286 processes.
TEST(Functions, TablesGrowWithTheFunctions) {
    const int slots[] = {0, 572, 1144, 1716};
    ASSERT_EQ(orvik::vnt_target_num_functions, unsigned(N));
    EXPECT_EQ(orvik::VANT_NUM_PROBES, unsigned(2 * N + 1));
    EXPECT_EQ(orvik::VANT_NUM_UPROBE_SPECS, 2 * N);
    EXPECT_EQ(orvik::VANT_MAXUPROBES, slots[N]);
    EXPECT_EQ(orvik::VANT_MAXUPROBES / orvik::VANT_NUM_UPROBE_SPECS, 286);
    for (int i = 0; i < N; ++i) {
        SCOPED_TRACE(kCalls[i].name);
        const orvik::vnt_function &f = orvik::vnt_target_functions[i];
        EXPECT_STREQ(f.name, kCalls[i].name);
        EXPECT_STREQ(f.source, "/opt/orvik/examples/calls.c");
        EXPECT_EQ(f.line, kCalls[i].line);
        EXPECT_EQ(f.addr, kCalls[i].addr);
        const orvik::vant_probe &call = orvik::vant_probes[2 * i];
        const orvik::vant_probe &ret = orvik::vant_probes[2 * i + 1];
        EXPECT_EQ(call.ph, orvik::probe_1999);
        EXPECT_EQ(call.pp, probe_point(i, "call"));
        EXPECT_EQ(ret.ph, orvik::probe_2000);
        EXPECT_EQ(ret.pp, probe_point(i, "return"));
        const orvik::vant_uprobe_spec &entry = orvik::vant_uprobe_specs[2 * i];
        const orvik::vant_uprobe_spec &exit = orvik::vant_uprobe_specs[2 * i + 1];
        EXPECT_EQ(entry.tfi, 0u);
        EXPECT_EQ(entry.return_p, 0u);
        EXPECT_EQ(entry.address, kCalls[i].addr);
        EXPECT_EQ(entry.sdt_sem_offset, 0ul);
        EXPECT_EQ(entry.probe, &call);
        EXPECT_EQ(exit.tfi, 0u);
        EXPECT_EQ(exit.return_p, 1u);
        EXPECT_EQ(exit.address, kCalls[i].addr);
        EXPECT_EQ(exit.probe, &ret);
        EXPECT_EQ(orvik::vnt_target_text[i].addr, kCalls[i].addr);
    }
    EXPECT_EQ(orvik::vant_probes[2 * N].ph, orvik::probe_2001);
    EXPECT_STREQ(orvik::vant_probes[2 * N].pp, "end");
    EXPECT_EQ(orvik::vant_be_probes[0].probe, &orvik::vant_probes[2 * N]);
    EXPECT_EQ(orvik::vnt_target_num_text, unsigned(N));
}

// Each process running the target takes one slot per site, in site
// order, and gives them all back when it goes.
TEST(Functions, EveryProcessTakesASlotPerSite) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    EXPECT_TRUE(klog_has("probes: " + std::to_string(2 * N + 1) + "\n"));
    kernel::task_struct *a = s.run_target(sh);
    kernel::task_struct *b = s.run_target(sh, 1);
    kernel::task_struct *c = s.procs.fork(a);
    const kernel::task_struct *owner[] = {a, b, c};
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(kernel::uprobes_registered(owner[p]->tgid), size_t(2 * N));
        for (int i = 0; i < 2 * N; ++i) {
            const orvik::vant_uprobe &slot = orvik::vant_uprobes[2 * N * p + i];
            EXPECT_EQ(slot.spec_index, i);
            EXPECT_EQ(slot.up.pid, owner[p]->tgid);
            EXPECT_EQ(slot.up.vaddr, kCalls[i / 2].addr);
        }
        for (int i = 0; i < N; ++i)
            EXPECT_EQ(kernel::uprobes_registered(owner[p]->tgid, kCalls[i].addr), 2u);
    }
    EXPECT_EQ(orvik::vant_uprobes[6 * N].spec_index, -1);
    // b's last thread dies: its slots are free again, and the next process
    // takes them.
    s.procs.exit(b);
    for (int i = 0; i < 2 * N; ++i)
        EXPECT_EQ(orvik::vant_uprobes[2 * N + i].spec_index, -1);
    kernel::task_struct *d = s.run_target(sh);
    for (int i = 0; i < 2 * N; ++i)
        EXPECT_EQ(orvik::vant_uprobes[2 * N + i].up.pid, d->tgid);
    s.stop();
    for (const kernel::task_struct *t : {a, c, d})
        EXPECT_EQ(kernel::uprobes_registered(t->tgid), 0u);
    EXPECT_EQ(s.ctl.report().errors, 0);
}

// The slots hold 286 processes whatever the number of sites: with room
// for one more process left, one gets all its probes; the next gets none
// and counts a skip per site.
TEST(Functions, SlotsServe286Processes) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    auto slots = orvik_test::all_slots();
    for (size_t i = 0; i < slots.size() - size_t(2 * N); ++i)
        slots[i].spec_index = 0; // 285 processes' worth, held elsewhere
    kernel::task_struct *last = s.run_target(sh);
    EXPECT_EQ(kernel::uprobes_registered(last->tgid), size_t(2 * N));
    EXPECT_EQ(kernel::atomic_read(&orvik::skipped_count), 0);
    kernel::task_struct *over = s.run_target(sh);
    EXPECT_EQ(kernel::uprobes_registered(over->tgid), 0u);
    EXPECT_EQ(kernel::atomic_read(&orvik::skipped_count), 2 * N);
    for (size_t i = 0; i < slots.size() - size_t(2 * N); ++i)
        slots[i].spec_index = -1;
    s.stop();
}

// main calls helper, which calls itself once and then the next function
// (leaf, where the description has it): one indentation and one time base
// for the thread across all of them, each line naming its own function.
// A thread of another process, interleaved on another CPU, keeps its own.
TEST(Functions, NestedCallsOfDifferentFunctionsIndentTogether) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    kernel::task_struct *t = s.run_target(sh);
    kernel::task_struct *u = s.run_target(sh, 1);
    auto advance = [&](long us) { s.h.machine().advance_ns(uint64_t(us) * 1000); };
    // The calls of t: (function, depth); the inner one of N = 3 is leaf.
    std::vector<std::pair<int, int>> calls = {{0, 0}, {1, 1}, {1, 2}};
    if (N == 3)
        calls.push_back({2, 3});
    std::string want, other;
    long now = 0, u_began = 0;
    for (auto [fn, depth] : calls) {
        s.enter(t, kCalls[fn].addr);
        want += entry_line(t, now, depth, fn);
        advance(10);
        now += 10;
        if (depth == 1) {
            // u's own call, while t is one call deep: depth 0, time 0.
            s.enter(u, kCalls[1].addr, 1);
            other += entry_line(u, 0, 0, 1);
            u_began = now;
        }
    }
    advance(5);
    now += 5;
    s.leave(u, 7, 1);
    other += return_line(u, now - u_began, 0, 1, "0x7");
    const char *values[] = {"0x0", "0x1", "0x2", "0x3"};
    for (size_t k = calls.size(); k-- > 0;) {
        auto [fn, depth] = calls[k];
        s.leave(t, long(k));
        want += return_line(t, now, depth, fn, values[k]);
        advance(1);
        now += 1;
    }
    // Back at depth 0: the next call is outermost again, with a new time
    // base; its return gives its own duration.
    advance(100);
    s.enter(t, kCalls[N - 1].addr);
    advance(3);
    s.leave(t, -1);
    want += entry_line(t, 0, 0, N - 1) + return_line(t, 3, 0, N - 1, "0xffffffffffffffff");
    s.pump();
    std::string t_lines, u_lines;
    // The two threads' lines interleave as they were hit; each thread's
    // own lines are in order.
    for (size_t at = 0; at < s.out.size();) {
        size_t nl = s.out.find('\n', at);
        std::string line = s.out.substr(at, nl + 1 - at);
        (line.find("(" + std::to_string(u->pid) + "):") != std::string::npos ? u_lines : t_lines) +=
            line;
        at = nl + 1;
    }
    EXPECT_EQ(t_lines, want);
    EXPECT_EQ(u_lines, other);
    s.stop();
    EXPECT_EQ(s.ctl.report().errors, 0);
    EXPECT_EQ(s.ctl.report().warnings, 0);
}

// Each return line names the function that returns (helper inside main,
// then main), and a call after them is outermost again.
TEST(Functions, AReturnNamesItsOwnFunction) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    kernel::task_struct *t = s.run_target(sh);
    s.enter(t, kCalls[0].addr);
    s.enter(t, kCalls[1].addr);
    s.leave(t, 2);
    s.leave(t, 1);
    s.enter(t, kCalls[1].addr);
    s.leave(t, 3);
    s.pump();
    EXPECT_EQ(s.out, entry_line(t, 0, 0, 0) + entry_line(t, 0, 1, 1) +
                         return_line(t, 0, 1, 1, "0x2") + return_line(t, 0, 0, 0, "0x1") +
                         entry_line(t, 0, 0, 1) + return_line(t, 0, 0, 1, "0x3"));
    s.stop();
}

} // namespace
