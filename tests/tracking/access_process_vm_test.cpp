// Another task's memory page by page, and registers of the current thread
// through its register-set view.
#include <gtest/gtest.h>

#include "kernel/printk.h"
#include "kernel/regset.h"
#include "runtime/access_process_vm.h"
#include "runtime/loc2c-runtime.h"
#include "sim/process.h"

using kernel::task_struct;

namespace {

// Two bytes from EDGE lie at 0x10fff and 0x11000, one on each page.
constexpr unsigned long BASE = 0x10000, EDGE = BASE + 0xfff; // last byte of the first page

// Two bytes starting at the last byte of a page: both pages or only the
// first; reads leave pages clean, writes dirty the pages they touch.
TEST(AccessProcessVm, TwoBytesAcrossAPageBoundary) {
    // `rc` is the number of bytes copied, not an error code, so a missing second page gives 1 and
    // an unmapped address 0. A byte that could not be read keeps the zero the buffer started with;
    // a write leaves the local buffer as it was, which is why both write rows expect 0x12 and
    // 0x34.
    struct Case {
        const char *name;
        unsigned long addr;
        int write;
        bool second_page;
        int rc;
        kernel::u8 lo, hi; // the local buffer afterwards
        bool dirty0, dirty1;
    } cases[] = {
        {"read both", EDGE, 0, true, 2, 0xab, 0xcd, false, false},
        {"read first only", EDGE, 0, false, 1, 0xab, 0x00, false, false},
        {"read inside a page", BASE, 0, true, 2, 0x01, 0x02, false, false},
        {"read unmapped", 0x900000, 0, true, 0, 0x00, 0x00, false, false},
        {"write both", EDGE, 1, true, 2, 0x12, 0x34, true, true},
        {"write first only", EDGE, 1, false, 1, 0x12, 0x34, true, false},
    };
    for (auto &c : cases) {
        // Each row builds its own machine, so dropped pages and dirty bits do not carry over to
        // the next.
        sim::Machine m;
        sim::Processes procs(m);
        task_struct *ctl = m.user_task("ctl");
        task_struct *t = procs.spawn("hello", "/usr/bin/hello");
        procs.map(t, BASE, 0x2000, kernel::VM_READ | kernel::VM_WRITE);
        const kernel::u8 init[] = {0x01, 0x02};
        const kernel::u8 edge[] = {0xab, 0xcd};
        procs.poke(t, BASE, init, 2);
        // Puts 0xab in the last byte of the first page and 0xcd in the first byte of the second.
        // The read rows expect clean pages after this, so poke itself must not mark a page dirty.
        procs.poke(t, EDGE, edge, 2);
        // Dropped only after the poke, which needs both pages to be there.
        if (!c.second_page)
            procs.drop_page(t, BASE + 0x1000);
        kernel::u8 buf[2] = {0, 0};
        if (c.write) {
            buf[0] = 0x12;
            buf[1] = 0x34;
        }
        kernel::AsTask as(ctl);
        EXPECT_EQ(orvik::__access_process_vm_noflush(t, c.addr, buf, 2, c.write), c.rc) << c.name;
        EXPECT_EQ(buf[0], c.lo) << c.name;
        EXPECT_EQ(buf[1], c.hi) << c.name;
        EXPECT_EQ(kernel::PageDirty(procs.page_at(t, BASE)), c.dirty0) << c.name;
        // With the second page dropped there is no page to ask about, so `dirty1` is not checked
        // in those rows.
        if (c.second_page) {
            EXPECT_EQ(kernel::PageDirty(procs.page_at(t, BASE + 0x1000)), c.dirty1) << c.name;
        }
        if (c.write) {
            kernel::u8 now[2] = {};
            // Both write rows start at EDGE, so the result is looked up there, one byte at a time
            // because the second may have no page.
            procs.peek(t, EDGE, now, 1);
            EXPECT_EQ(now[0], 0x12) << c.name;
            if (c.second_page) {
                procs.peek(t, EDGE + 1, now + 1, 1);
                EXPECT_EQ(now[1], 0x34) << c.name;
            }
        }
    }
}

// The semaphore decrement of the session stop; a task without an address
// space gives 0 and nothing changes.
TEST(AccessProcessVm, SemaphoreDecrementAndNoAddressSpace) {
    sim::Machine m;
    sim::Processes procs(m);
    task_struct *ctl = m.user_task("ctl");
    task_struct *t = procs.spawn("hello", "/usr/bin/hello");
    task_struct *nomm = procs.spawn_without_mm("nomm");
    procs.map(t, BASE, 0x1000, kernel::VM_READ);
    kernel::u16 sem = 3;
    procs.poke(t, BASE + 0x10, &sem, 2);
    kernel::AsTask as(ctl);
    kernel::u16 v = 0;
    // A short read would leave `v` at 0 and the decrement would wrap to 0xffff, so the test stops
    // here if two bytes did not arrive.
    ASSERT_EQ(orvik::__access_process_vm_noflush(t, BASE + 0x10, &v, 2, 0), 2);
    v -= 1;
    // Read-only region: the forced write still goes through.
    ASSERT_EQ(orvik::__access_process_vm_noflush(t, BASE + 0x10, &v, 2, 1), 2);
    procs.peek(t, BASE + 0x10, &sem, 2);
    EXPECT_EQ(sem, 2);
    // A nonzero pattern, so a read that cleared the buffer before failing would show.
    kernel::u16 untouched = 0x5a5a;
    EXPECT_EQ(orvik::__access_process_vm_noflush(nomm, BASE, &untouched, 2, 0), 0);
    EXPECT_EQ(orvik::__access_process_vm_noflush(nomm, BASE, &untouched, 2, 1), 0);
    EXPECT_EQ(untouched, 0x5a5a);
}

// Gives each test a task whose registers all hold different values, so a fetch from the wrong slot
// cannot pass by chance.
class Registers : public ::testing::Test {
  protected:
    void SetUp() override {
        t = procs.spawn("hello", "/usr/bin/hello");
        *t->regs = kernel::pt_regs{};
        t->regs->bx = 0xb0;
        t->regs->cx = 0xc0;
        t->regs->dx = 0xd0;
        t->regs->si = 0x51;
        t->regs->di = 0xd1;
        t->regs->bp = 0xb9;
        t->regs->ax = 0x12345678;
        t->regs->ip = 0x080483e4;
        t->regs->sp = 0xbffff000;
        kernel::klog_clear();
    }
    kernel::u32 fetch(int machine, unsigned regno) {
        kernel::AsTask as(t);
        // 9 is the length of the register table. No task is passed in, so the guard above makes
        // `t` the current thread whose registers are read.
        return orvik::ursl_fetch32(orvik::url_i386, 9, machine, regno);
    }
    static bool warned_in_loc2c() {
        auto w = kernel::kwarnings();
        // Exactly one warning must be logged, and it must name the runtime source; a second one,
        // or one from elsewhere, fails the check.
        return w.size() == 1 && w[0].find("runtime/loc2c-runtime.cpp:") != std::string::npos;
    }
    sim::Machine m;
    // Built from `m`, so it has to be declared after it.
    sim::Processes procs{m};
    task_struct *t = nullptr;
};

// eax sits at byte 24 of NT_PRSTATUS; every i386 register comes out.
TEST_F(Registers, FetchesFromTheGeneralRegisterSet) {
    EXPECT_STREQ(orvik::url_i386[0].name, "eax");
    EXPECT_EQ(orvik::url_i386[0].rsn, kernel::NT_PRSTATUS);
    // The register set starts with ebx, ecx, edx, esi, edi and ebp, four bytes each, so eax is the
    // seventh slot: 6 * 4 = 24.
    EXPECT_EQ(orvik::url_i386[0].pos, 24u);
    // Indexed by DWARF register number, which is not the order of the register set: eax, ecx, edx,
    // ebx, esp, ebp, esi, edi, eip. Number 3 is therefore ebx, 0xb0.
    const kernel::u32 want[9] = {0x12345678, 0xc0, 0xd0, 0xb0,      0xbffff000,
                                 0xb9,       0x51, 0xd1, 0x080483e4};
    for (unsigned r = 0; r < 9; ++r)
        EXPECT_EQ(fetch(kernel::EM_386, r), want[r]) << orvik::url_i386[r].name;
    // One past the last table entry gives all ones and, as the next check shows, no warning.
    EXPECT_EQ(fetch(kernel::EM_386, 9), 0xFFFFFFFFu);
    EXPECT_TRUE(kernel::kwarnings().empty());
}

// Unreadable: all ones; a machine mismatch quietly, a missing view, a
// missing set or a failing get with a warning from the check.
TEST_F(Registers, UnreadableGivesAllOnes) {
    // The view's one set carries the floating-point note type, so a search for NT_PRSTATUS finds
    // nothing.
    static const kernel::user_regset fp_only[] = {{nullptr, 27, 4, 4, 0, kernel::NT_PRFPREG}};
    static const kernel::user_regset_view no_prstatus = {"i386", fp_only, 1, 0, kernel::EM_386};
    struct Case {
        const char *name;
        const kernel::user_regset_view *view;
        bool regs;
        int machine;
        bool warns;
    } cases[] = {
        {"other machine", &kernel::user_x86_32_view, true, kernel::EM_X86_64, false},
        {"no view", nullptr, true, kernel::EM_386, true},
        {"no general set", &no_prstatus, true, kernel::EM_386, true},
        {"get fails", &kernel::user_x86_32_view, false, kernel::EM_386, true},
    };
    kernel::pt_regs *regs = t->regs;
    for (auto &c : cases) {
        // Cleared for each row, because the warning check counts everything in the log.
        kernel::klog_clear();
        t->regset_view = c.view;
        t->regs = c.regs ? regs : nullptr;
        // Register 0 is eax, which SetUp filled with 0x12345678, so all ones cannot be its real
        // value.
        EXPECT_EQ(fetch(c.machine, 0), 0xFFFFFFFFu) << c.name;
        EXPECT_EQ(c.warns ? warned_in_loc2c() : kernel::kwarnings().empty(), true) << c.name;
    }
    // The last row leaves the task without registers, so the saved pointer goes back before the
    // fixture is torn down.
    t->regs = regs;
    t->regset_view = &kernel::user_x86_32_view;
}

} // namespace
