// The uprobes registry of the kernel layer: registration results, entry
// hits, return instances and what unregistering guarantees.
#include <gtest/gtest.h>
#include <vector>

#include "kernel/uprobes.h"
#include "sim/machine.h"

namespace {

// One handler call. The two handlers fill ret differently: on_entry stores the probed address,
// on_return the address the call returns to.
struct Hit {
    unsigned long ip;
    unsigned long ret;
};
// Shared by both handlers and by every test in the process, so SetUp clears it first.
std::vector<Hit> hits;

void on_entry(kernel::uprobe *u, kernel::pt_regs *regs) { hits.push_back({regs->ip, u->vaddr}); }
void on_return(kernel::uretprobe_instance *ri, kernel::pt_regs *regs) {
    hits.push_back({regs->ip, ri->ret_addr});
}

class Uprobes : public ::testing::Test {
  protected:
    void SetUp() override {
        hits.clear();
        t = m.user_task("hello");
        up = {t->tgid, 0x80483e4, on_entry, nullptr, nullptr};
        urp.u = {t->tgid, 0x80483e4, nullptr, nullptr, nullptr};
        urp.handler = on_return;
    }
    // Runs whichever records a test registered, so unregistering must also accept one that was
    // never registered or was refused.
    void TearDown() override {
        kernel::unregister_uprobe(&up);
        kernel::unregister_uretprobe(&urp);
    }
    sim::Machine m;
    kernel::task_struct *t = nullptr;
    kernel::uprobe up{};
    kernel::uretprobe urp{};
};

TEST_F(Uprobes, EntryAndReturnAtOneAddress) {
    ASSERT_EQ(kernel::register_uprobe(&up), 0);
    ASSERT_EQ(kernel::register_uretprobe(&urp), 0);
    // The same record a second time is refused, and the count below stays at 2.
    EXPECT_EQ(kernel::register_uprobe(&up), -EEXIST);
    EXPECT_EQ(kernel::uprobes_registered(t->tgid), 2u);
    kernel::pt_regs regs{};
    regs.ip = 0x80483e5;
    regs.sp = 0xbffff000;
    EXPECT_EQ(m.hit(t, 0x80483e4, regs, 0x8048450, 0xbffff000), 2);
    EXPECT_EQ(kernel::uprobe_pending_returns(t), 1u);
    // The return popped the 4-byte return address, so sp is 4 above the 0xbffff000 given at the
    // hit.
    regs.sp = 0xbffff004;
    EXPECT_EQ(m.ret(t, regs), 0x8048450u);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].ret, 0x80483e4u);
    EXPECT_EQ(hits[1].ip, 0x8048450u); // the handler sees the return address
    EXPECT_EQ(m.ret(t, regs), 0u);     // nothing pending any more
}

TEST_F(Uprobes, OtherProcessesAndAddressesAreNotOurs) {
    ASSERT_EQ(kernel::register_uprobe(&up), 0);
    kernel::task_struct *other = m.user_task("other");
    kernel::pt_regs regs{};
    // Pid and address must both match: this hit has only the right address, the next only the
    // right pid.
    EXPECT_EQ(m.hit(other, 0x80483e4, regs, 0), 0);
    EXPECT_EQ(m.hit(t, 0x80483e8, regs, 0), 0);
    EXPECT_TRUE(hits.empty());
}

TEST_F(Uprobes, UnregisteredRecordIsNeverCalled) {
    ASSERT_EQ(kernel::register_uretprobe(&urp), 0);
    kernel::pt_regs regs{};
    m.hit(t, 0x80483e4, regs, 0x8048450);
    kernel::unregister_uretprobe(&urp);
    // The pending instance is dropped unused, but the thread still returns
    // where it would have.
    EXPECT_EQ(m.ret(t, regs), 0x8048450u);
    EXPECT_TRUE(hits.empty());
    // The record may be registered again, for another process.
    urp.u.pid = 4242;
    EXPECT_EQ(kernel::register_uretprobe(&urp), 0);
}

TEST_F(Uprobes, InstancesLeftByALongjmpAreDropped) {
    ASSERT_EQ(kernel::register_uretprobe(&urp), 0);
    kernel::pt_regs regs{};
    m.hit(t, 0x80483e4, regs, 0x1111, 0xbfff0100); // outer call
    m.hit(t, 0x80483e4, regs, 0x2222, 0xbfff0080); // inner call, abandoned
    // The stack grows down, so the inner call's slot at 0xbfff0080 lies below the outer's at
    // 0xbfff0100. With sp at 0xbfff0104 both frames are gone: the inner instance is discarded
    // without its handler, and the outer one supplies 0x1111.
    regs.sp = 0xbfff0104;                          // the outer frame returns
    EXPECT_EQ(m.ret(t, regs), 0x1111u);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].ret, 0x1111u);
    EXPECT_EQ(kernel::uprobe_pending_returns(t), 0u);
}

int refuse(const kernel::uprobe *, kernel::uprobe_type type) {
    return type == kernel::UPTY_URETPROBE ? -ENOSPC : 0;
}

TEST_F(Uprobes, WorldMayRefuse) {
    kernel::set_uprobe_register_hook(refuse);
    EXPECT_EQ(kernel::register_uprobe(&up), 0);
    EXPECT_EQ(kernel::register_uretprobe(&urp), -ENOSPC);
    // The hook outlives the test, so it is cleared here; the checks above are EXPECTs, which never
    // return early and skip this.
    kernel::set_uprobe_register_hook(nullptr);
    // Only the entry probe counts: a refused registration leaves nothing behind.
    EXPECT_EQ(kernel::uprobes_registered(t->tgid), 1u);
}

} // namespace
