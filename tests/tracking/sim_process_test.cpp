// The platform under the task finder: the process list and its walk,
// utrace engines and report dispatch, address spaces, paths and user
// access, as the sim world drives them.
#include <cstring>
#include <gtest/gtest.h>

#include "kernel/dcache.h"
#include "kernel/rcupdate.h"
#include "kernel/uaccess.h"
#include "sim/process.h"

using kernel::IS_ERR;
using kernel::IS_ERR_OR_NULL;
using kernel::PTR_ERR;
using kernel::task_struct;
using kernel::u32;

namespace {

std::vector<pid_t> walk() {
    std::vector<pid_t> out;
    task_struct *g, *t;
    kernel::RcuReadGuard rcu;
    do_each_thread(g, t) {
        out.push_back(t->pid);
    }
    while_each_thread(g, t);
    return out;
}

// One log for the test engine's reports: "event pid-of-current detail".
std::vector<std::string> reports;
u32 next_action = kernel::UTRACE_RESUME;
int released = 0;

u32 on_clone(u32, kernel::utrace_engine *, unsigned long flags, task_struct *child) {
    reports.push_back("clone " + std::to_string(kernel::current()->pid) + " " +
                      std::to_string(child->pid) + ((flags & CLONE_THREAD) ? " thread" : ""));
    return next_action;
}
u32 on_exec(u32, kernel::utrace_engine *, const kernel::linux_binfmt *,
            const kernel::linux_binprm *, kernel::pt_regs *) {
    reports.push_back("exec " + std::to_string(kernel::current()->pid) + " " +
                      kernel::current()->comm);
    return next_action;
}
u32 on_quiesce(u32, kernel::utrace_engine *, unsigned long) {
    reports.push_back("quiesce " + std::to_string(kernel::current()->pid));
    return next_action;
}
u32 on_entry(u32, kernel::utrace_engine *, kernel::pt_regs *regs) {
    reports.push_back("entry " + std::to_string(regs->orig_ax) + " " + std::to_string(regs->bx));
    return next_action;
}
u32 on_exit(u32, kernel::utrace_engine *, kernel::pt_regs *regs) {
    reports.push_back("exit " + std::to_string(int(regs->ax)));
    return next_action;
}
u32 on_death(kernel::utrace_engine *, bool group_dead, int) {
    reports.push_back("death " + std::to_string(kernel::current()->pid) +
                      (group_dead ? " group" : "") + (kernel::current()->mm ? " mm" : ""));
    return next_action;
}
void on_release(void *) {
    ++released;
}

kernel::utrace_engine_ops test_ops() {
    kernel::utrace_engine_ops o{};
    o.report_clone = on_clone;
    o.report_exec = on_exec;
    o.report_quiesce = on_quiesce;
    o.report_syscall_entry = on_entry;
    o.report_syscall_exit = on_exit;
    o.report_death = on_death;
    o.release = on_release;
    return o;
}
const kernel::utrace_engine_ops ops = test_ops();
const kernel::utrace_engine_ops other_ops = test_ops();

kernel::utrace_engine *attach(task_struct *t, unsigned long events) {
    kernel::utrace_engine *e =
        kernel::utrace_attach_task(t, kernel::UTRACE_ATTACH_CREATE, &ops, nullptr);
    EXPECT_FALSE(IS_ERR_OR_NULL(e));
    EXPECT_EQ(kernel::utrace_set_events(t, e, events), 0);
    return e;
}

class SimProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        reports.clear();
        next_action = kernel::UTRACE_RESUME;
        released = 0;
    }
    sim::Machine m{4};
    sim::Processes procs{m};
};

// Leaders in creation order, each followed by its threads; a leader that
// dies first stays (a zombie) until its last thread is gone.
TEST_F(SimProcess, ProcessListWalkAndReap) {
    task_struct *a = procs.spawn("a", "/bin/a");
    task_struct *a2 = procs.add_thread(a);
    task_struct *b = procs.spawn("b", "/bin/b");
    task_struct *a3 = procs.clone_thread(a);
    EXPECT_EQ(walk(), (std::vector<pid_t>{a->pid, a2->pid, a3->pid, b->pid}));
    {
        kernel::RcuReadGuard rcu;
        EXPECT_EQ(kernel::find_task_by_vpid(a3->pid), a3);
        EXPECT_EQ(kernel::find_task_by_vpid(4242), nullptr);
    }
    kernel::utrace_engine *e = attach(a2, UTRACE_EVENT(DEATH));
    kernel::utrace_engine_put(e);
    kernel::utrace_engine_put(attach(a, UTRACE_EVENT(DEATH)));
    procs.exit(a);
    EXPECT_EQ(walk(), (std::vector<pid_t>{a->pid, a2->pid, a3->pid, b->pid}));
    procs.exit(a3);
    procs.exit(a2);
    EXPECT_EQ(walk(), (std::vector<pid_t>{b->pid}));
    // The address space is gone before death is reported.
    EXPECT_EQ(reports, (std::vector<std::string>{"death " + std::to_string(a->pid),
                                                 "death " + std::to_string(a2->pid) + " group"}));
    EXPECT_EQ(a->signal->live.counter.load(), 0);
}

// Attach, look up and drop engines; an engine's release runs at its last
// reference only.
TEST_F(SimProcess, EngineLifetime) {
    task_struct *t = procs.spawn("t", "/bin/t");
    task_struct *k = procs.kthread("k");
    long live = kernel::utrace_live_engines();
    kernel::utrace_engine *e = attach(t, UTRACE_EVENT(CLONE));
    EXPECT_EQ(PTR_ERR(kernel::utrace_attach_task(t, kernel::UTRACE_ATTACH_MATCH_OPS, &other_ops,
                                                 nullptr)),
              -ENOENT);
    EXPECT_EQ(PTR_ERR(kernel::utrace_attach_task(k, kernel::UTRACE_ATTACH_CREATE, &ops, nullptr)),
              -EPERM);
    kernel::utrace_engine *found =
        kernel::utrace_attach_task(t, kernel::UTRACE_ATTACH_MATCH_OPS, &ops, nullptr);
    ASSERT_EQ(found, e);
    EXPECT_EQ(kernel::utrace_control(t, e, kernel::UTRACE_DETACH), 0);
    EXPECT_EQ(kernel::utrace_control(t, e, kernel::UTRACE_DETACH), -EALREADY);
    EXPECT_EQ(kernel::utrace_set_events(t, e, 0), -EALREADY);
    kernel::utrace_engine_put(found);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(kref_put(&e->kref, kernel::__utrace_engine_release), 1);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(kernel::utrace_live_engines(), live);
    EXPECT_EQ(kernel::utrace_engine_count(t), 0);
}

// Reports run as the reported thread and their actions hold: STOP keeps
// the thread stopped until resumed, DETACH ends the engine's reports.
TEST_F(SimProcess, ReportsAndActions) {
    task_struct *p = procs.spawn("p", "/bin/p");
    kernel::utrace_engine *e =
        attach(p, UTRACE_EVENT(CLONE) | UTRACE_EVENT(EXEC) | UTRACE_EVENT(QUIESCE) |
                      UTRACE_EVENT(SYSCALL_ENTRY) | UTRACE_EVENT(SYSCALL_EXIT));
    task_struct *c = procs.fork(p, 0, 2);
    task_struct *th = procs.clone_thread(p);
    procs.safe_point(p); // no stop asked: no quiesce
    EXPECT_EQ(kernel::utrace_control(p, e, kernel::UTRACE_STOP), 0);
    EXPECT_TRUE(kernel::utrace_task_stopped(p));
    next_action = kernel::UTRACE_STOP;
    procs.safe_point(p);
    EXPECT_TRUE(kernel::utrace_task_stopped(p));
    EXPECT_EQ(kernel::utrace_control(p, e, kernel::UTRACE_RESUME), 0);
    EXPECT_FALSE(kernel::utrace_task_stopped(p));
    next_action = kernel::UTRACE_RESUME;
    procs.syscall(p, 91, {0x1000, 0x2000, 0}, -22);
    next_action = kernel::UTRACE_DETACH;
    procs.exec(p, "/usr/bin/hello");
    procs.syscall(p, 91, {0x1000, 0x2000, 0}, 0);
    std::string P = std::to_string(p->pid);
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "clone " + P + " " + std::to_string(c->pid),
                           "clone " + P + " " + std::to_string(th->pid) + " thread", "quiesce " + P,
                           "entry 91 4096", "exit -22", "exec " + P + " hello"}));
    EXPECT_EQ(kernel::utrace_engine_count(p), 0);
    EXPECT_EQ(released, 0); // the attach's reference is still ours
    kernel::utrace_engine_put(e);
    EXPECT_EQ(released, 1);
}

// A fork copies the address space; exec gives a new one with the
// executable's mapping; a user access of a task in a world address space
// goes to its pages, of a task without one to local memory.
TEST_F(SimProcess, AddressSpacesAndUserAccess) {
    task_struct *p = procs.spawn("p", "/bin/p");
    procs.map(p, 0x20000, 0x2000, kernel::VM_READ | kernel::VM_WRITE);
    const char hi[] = "hi";
    procs.poke(p, 0x20ffe, hi, 3);
    task_struct *c = procs.fork(p);
    procs.poke(p, 0x20ffe, "HI", 2);
    char got[3] = {};
    {
        kernel::AsTask as(c);
        EXPECT_EQ(kernel::copy_from_user(got, reinterpret_cast<void *>(0x20ffe), 3), 0u);
        kernel::u16 w = 0;
        EXPECT_EQ(get_user(w, reinterpret_cast<kernel::u16 *>(0x20fff)), 0);
        EXPECT_EQ(w, ('\0' << 8 | 'i'));
        EXPECT_EQ(put_user(kernel::u8('!'), reinterpret_cast<kernel::u8 *>(0x20000)), 0);
        kernel::u8 x;
        EXPECT_EQ(get_user(x, reinterpret_cast<kernel::u8 *>(0x900000)), -EFAULT);
    }
    EXPECT_STREQ(got, "hi");
    EXPECT_TRUE(kernel::PageDirty(procs.page_at(c, 0x20000)));
    EXPECT_FALSE(kernel::PageDirty(procs.page_at(p, 0x20000)));
    {
        task_struct *ctl = m.user_task("ctl");
        kernel::AsTask as(ctl);
        kernel::u16 local = 0x1234, v = 0;
        EXPECT_EQ(get_user(v, &local), 0);
        EXPECT_EQ(v, 0x1234);
    }
    procs.exec(c, "/usr/bin/hello");
    kernel::mm_struct *mm = kernel::get_task_mm(c);
    ASSERT_TRUE(mm);
    // What the regions say is read under mmap_sem and checked after it.
    kernel::down_read(&mm->mmap_sem);
    int map_count = mm->map_count;
    kernel::vm_area_struct *v = kernel::find_vma(mm, 0);
    unsigned long start = v ? v->vm_start : 0, flags = v ? v->vm_flags : 0;
    kernel::vm_area_struct *past = kernel::find_vma(mm, sim::EXEC_BASE + sim::EXEC_SIZE);
    char buf[64];
    char *path = v ? kernel::d_path(&v->vm_file->f_path, buf, sizeof buf) : nullptr;
    kernel::up_read(&mm->mmap_sem);
    kernel::mmput(mm);
    EXPECT_EQ(map_count, 1);
    ASSERT_TRUE(v);
    EXPECT_EQ(start, sim::EXEC_BASE);
    EXPECT_TRUE(flags & kernel::VM_EXECUTABLE);
    EXPECT_EQ(past, nullptr);
    EXPECT_STREQ(path, "/usr/bin/hello");
    EXPECT_STREQ(c->comm, "hello");
}

// d_path fills from the end; too small a buffer or an armed fault fails.
TEST_F(SimProcess, DPath) {
    kernel::path p = procs.file("/usr/bin/hello")->f_path;
    char buf[32];
    struct {
        int len;
        const char *want; // null: ERR_PTR(err)
        long err;
    } cases[] = {
        {15, "/usr/bin/hello", 0}, {14, nullptr, -ENAMETOOLONG}, {32, "/usr/bin/hello", 0}};
    for (auto &c : cases) {
        char *r = kernel::d_path(&p, buf, c.len);
        if (c.want) {
            EXPECT_STREQ(r, c.want) << c.len;
            EXPECT_EQ(r + std::strlen(r) + 1, buf + c.len) << c.len;
        } else {
            EXPECT_EQ(PTR_ERR(r), c.err) << c.len;
        }
    }
    procs.fail_d_path(2, -ELOOP);
    EXPECT_FALSE(IS_ERR(kernel::d_path(&p, buf, sizeof buf)));
    EXPECT_EQ(PTR_ERR(kernel::d_path(&p, buf, sizeof buf)), -ELOOP);
    EXPECT_FALSE(IS_ERR(kernel::d_path(&p, buf, sizeof buf)));
}

} // namespace
