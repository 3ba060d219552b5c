// The host world on real processes, driven by a small utrace engine of
// the test's own (not the module): it follows clones, stops each new
// image of the probed program at its exec and places an entry and a
// return probe on main there, recording every hit.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "host/world.h"
#include "host_support.h"
#include "kernel/mm.h"
#include "kernel/rcupdate.h"
#include "kernel/sched.h"
#include "kernel/uprobes.h"
#include "kernel/utrace.h"

namespace {

using namespace kernel;

struct Hit {
    bool ret;
    unsigned long vaddr;
    pid_t tid;
    uint32_t sp;
    uint32_t ax;
    unsigned long ret_addr;
};

struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::string path; // the probed executable
    uint32_t main_addr = 0;
    std::vector<Hit> hits;
    std::map<pid_t, std::string> text_at_clone; // child -> bytes at main, at its clone
    std::deque<uretprobe> probes;               // one per probed process (m)
    std::map<pid_t, uretprobe *> by_tgid;
    std::map<pid_t, uprobe *> entries;
    std::deque<uprobe> entry_store;
    std::vector<uint32_t> extra; // entry-only probes placed with main's
    std::vector<uprobe *> extra_placed;
    // examples/entryregs: where its word `poked` is, and the registers of
    // the hit whose eax is the program's known value.
    uint32_t poke_addr = 0;
    bool have_known = false;
    pt_regs known{};
    // Run on the tracer before a process's probes are placed (the process
    // stopped at its exec), with how many processes had theirs already.
    std::function<void(task_struct *, size_t)> before_placing;
};
Recorder *rec = nullptr;

// Writes v into the current task's memory at addr as the module does
// (access_process_vm): through the page it pins, dirtied.
bool poke(uint32_t addr, uint32_t v) {
    task_struct *t = current();
    mm_struct *mm = get_task_mm(t);
    if (!mm)
        return false;
    down_read(&mm->mmap_sem);
    page *pg = nullptr;
    vm_area_struct *vma = nullptr;
    bool ok = get_user_pages(t, mm, addr, 1, 1, 1, &pg, &vma) == 1;
    if (ok) {
        std::memcpy(static_cast<char *>(kmap(pg)) + (addr & (PAGE_SIZE - 1)), &v, sizeof v);
        set_page_dirty_lock(pg);
        kunmap(pg);
        put_page(pg);
    }
    up_read(&mm->mmap_sem);
    mmput(mm);
    return ok;
}

void on_entry(uprobe *u, pt_regs *regs) {
    if (rec->poke_addr) {
        bool known = regs->ax == 0x1a1a1a1au;
        if (known) {
            std::lock_guard<std::mutex> g(rec->m);
            rec->have_known = true;
            rec->known = *regs;
        }
        EXPECT_TRUE(poke(rec->poke_addr, known ? 3 : 2));
    }
    std::lock_guard<std::mutex> g(rec->m);
    rec->hits.push_back({false, u->vaddr, current()->pid, regs->sp, regs->ax, 0});
    rec->cv.notify_all();
}
void on_return(uretprobe_instance *ri, pt_regs *regs) {
    std::lock_guard<std::mutex> g(rec->m);
    rec->hits.push_back({true, ri->rp->u.vaddr, current()->pid, regs->sp, regs->ax, ri->ret_addr});
    rec->cv.notify_all();
}

std::string exe_of(task_struct *t) {
    char buf[256];
    ssize_t n = ::readlink(("/proc/" + std::to_string(t->pid) + "/exe").c_str(), buf, 255);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

extern const utrace_engine_ops ops;

// The test's engine on t, for its clones, execs, quiesces and death.
void watch(task_struct *t) {
    utrace_engine *e = utrace_attach_task(t, UTRACE_ATTACH_CREATE, &ops, nullptr);
    if (!IS_ERR_OR_NULL(e)) {
        utrace_set_events(t, e,
                          UTRACE_EVENT(CLONE) | UTRACE_EVENT(EXEC) | UTRACE_EVENT(QUIESCE) |
                              UTRACE_EVENT(DEATH));
        utrace_engine_put(e);
    }
}

u32 report_clone(u32, utrace_engine *, unsigned long flags, task_struct *child) {
    if (!(flags & CLONE_THREAD)) {
        std::string text = host_test::read_mem(child->pid, rec->main_addr, 4);
        std::lock_guard<std::mutex> g(rec->m);
        rec->text_at_clone[child->pid] = text;
    }
    watch(child);
    return UTRACE_RESUME;
}
u32 report_exec(u32, utrace_engine *, const linux_binfmt *, const linux_binprm *, pt_regs *) {
    return exe_of(current()) == rec->path ? UTRACE_STOP : UTRACE_RESUME;
}
// NOTE: rec->m is never held across a (un)registration: the handlers
// take it while the registry's lock is held.
u32 report_quiesce(u32, utrace_engine *, unsigned long) {
    task_struct *t = current();
    if (t->pid != t->tgid || exe_of(t) != rec->path)
        return UTRACE_RESUME;
    std::vector<uprobe *> entries;
    uretprobe *rp;
    {
        std::lock_guard<std::mutex> g(rec->m);
        if (rec->by_tgid.count(t->tgid))
            return UTRACE_RESUME;
        if (rec->before_placing)
            rec->before_placing(t, rec->probes.size());
        rp = &rec->probes.emplace_back();
        rp->u.pid = t->tgid;
        rp->u.vaddr = rec->main_addr;
        rp->handler = on_return;
        std::vector<uint32_t> at = {rec->main_addr};
        at.insert(at.end(), rec->extra.begin(), rec->extra.end());
        for (uint32_t a : at) {
            uprobe &x = rec->entry_store.emplace_back();
            x.pid = t->tgid;
            x.vaddr = a;
            x.handler = on_entry;
            entries.push_back(&x);
        }
        rec->by_tgid[t->tgid] = rp;
        rec->entries[t->tgid] = entries[0];
        rec->extra_placed.insert(rec->extra_placed.end(), entries.begin() + 1, entries.end());
    }
    for (uprobe *u : entries)
        EXPECT_EQ(register_uprobe(u), 0);
    EXPECT_EQ(register_uretprobe(rp), 0);
    return UTRACE_RESUME;
}
u32 report_death(utrace_engine *, bool group_dead, int) {
    if (!group_dead)
        return UTRACE_DETACH;
    uretprobe *rp = nullptr;
    uprobe *u = nullptr;
    {
        std::lock_guard<std::mutex> g(rec->m);
        auto it = rec->by_tgid.find(current()->tgid);
        if (it == rec->by_tgid.end())
            return UTRACE_DETACH;
        rp = it->second;
        u = rec->entries[current()->tgid];
        rec->by_tgid.erase(it);
        rec->entries.erase(current()->tgid);
    }
    unmap_uretprobe(rp);
    unmap_uprobe(u);
    return UTRACE_DETACH;
}

const utrace_engine_ops ops = [] {
    utrace_engine_ops o{};
    o.report_clone = report_clone;
    o.report_exec = report_exec;
    o.report_quiesce = report_quiesce;
    o.report_death = report_death;
    return o;
}();

// The probe way under test (ORVIK_TEST_PROBES, as for orvik-run).
host::Config config() {
    host::Config c;
    const char *p = std::getenv("ORVIK_TEST_PROBES");
    c.inline_probes = !(p && std::string(p) == "trap");
    return c;
}

class HostWorld : public ::testing::Test {
  protected:
    void SetUp() override { rec = &rec_; }
    void TearDown() override {
        world_.reset();
        for (auto &[tgid, rp] : rec_.by_tgid)
            unregister_uretprobe(rp);
        for (auto &[tgid, u] : rec_.entries)
            unregister_uprobe(u);
        for (uprobe *u : rec_.extra_placed)
            unregister_uprobe(u);
        rec = nullptr;
    }

    // Starts argv under a new world, with the test's engine on it probing
    // `prog`'s main; its pid (0 when it could not be started).
    pid_t start(const std::string &prog, const std::vector<std::string> &argv) {
        rec_.path = prog;
        rec_.main_addr = host_test::elf32_symbol(prog, "main");
        world_ = std::make_unique<host::World>(config());
        std::string why;
        pid_t pid = world_->spawn(argv, &why);
        EXPECT_GT(pid, 0) << why;
        if (pid <= 0)
            return 0;
        task_struct *t;
        {
            rcu_read_lock();
            t = find_task_by_vpid(pid);
            rcu_read_unlock();
        }
        EXPECT_NE(t, nullptr);
        if (!t)
            return 0;
        watch(t);
        world_->session_started();
        world_->release();
        return pid;
    }

    // Runs argv as start does; returns the root's wait status.
    int run(const std::string &prog, std::vector<std::string> argv) {
        root_ = start(prog, argv);
        EXPECT_NE(rec_.main_addr, 0u);
        if (root_ <= 0)
            return -1;
        int st = -1;
        EXPECT_TRUE(world_->wait_root(&st, 60000));
        return st;
    }

    std::vector<Hit> hits() {
        std::lock_guard<std::mutex> g(rec_.m);
        return rec_.hits;
    }

    Recorder rec_;
    std::unique_ptr<host::World> world_;
    pid_t root_ = 0;
};

// One program, one call of main: the value it returns and its status.
struct ReturnCase {
    const char *prog;
    uint32_t ax;
    int status;
};

TEST_F(HostWorld, EntryAndReturnOfMainWithItsValue) {
    const ReturnCase cases[] = {{"hello", 0, 0}, {"ret42", 42, 42}, {"retneg", 0xffffffffu, 255}};
    for (const auto &c : cases) {
        std::string prog = host_test::example(c.prog);
        HOST_SKIP_UNLESS_TRACEABLE(prog);
        SCOPED_TRACE(c.prog);
        rec_.hits.clear();
        rec_.by_tgid.clear();
        rec_.entries.clear();
        int st = run(prog, {prog});
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.status);
        auto h = hits();
        ASSERT_EQ(h.size(), 2u);
        EXPECT_FALSE(h[0].ret);
        EXPECT_TRUE(h[1].ret);
        EXPECT_EQ(h[0].tid, root_);
        EXPECT_EQ(h[1].tid, root_);
        EXPECT_EQ(h[1].ax, c.ax);
        EXPECT_EQ(h[1].sp, h[0].sp + 4); // back in the caller, return address popped
        EXPECT_NE(h[1].ret_addr, 0xfffff000ul);
        world_.reset();
    }
}

// A handler sees the registers of the hit as the program set them, the
// same in both ways (examples/entryregs calls main with known values in
// every general register and the flags, and saves its selectors), and
// what a handler writes into the program's pages through the pages it
// pins reaches the program: it waits for each write, and its status is
// the last value written.
TEST_F(HostWorld, HandlersSeeTheHitsRegistersAndTheirWritesReachTheProgram) {
    std::string prog = host_test::example("entryregs");
    HOST_SKIP_UNLESS_TRACEABLE(prog);
    rec_.poke_addr = host_test::elf32_symbol(prog, "poked");
    const uint32_t selectors = host_test::elf32_symbol(prog, "selectors");
    ASSERT_NE(rec_.poke_addr, 0u);
    ASSERT_NE(selectors, 0u);
    pid_t pid = start(prog, {prog, "wait"});
    ASSERT_GT(pid, 0);
    std::string seg;
    {
        std::unique_lock<std::mutex> g(rec_.m);
        if (!rec_.cv.wait_for(g, std::chrono::seconds(60), [&] { return rec_.have_known; })) {
            ::kill(pid, SIGKILL);
            FAIL() << "no hit with the known registers: the first write never reached the program";
        }
    }
    seg = host_test::read_mem(pid, selectors, 24); // the program waits for the second write
    int st = -1;
    if (!world_->wait_root(&st, 60000)) {
        ::kill(pid, SIGKILL); // it waits for ever for a write that never came
        FAIL() << "the program never saw the handler's write";
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << "wait status " << st;
    ASSERT_EQ(seg.size(), 24u);
    uint32_t sel[6];
    std::memcpy(sel, seg.data(), sizeof sel);
    const pt_regs &r = rec_.known;
    struct {
        const char *name;
        unsigned long got, want;
    } regs[] = {
        {"eax", r.ax, 0x1a1a1a1a},
        {"ebx", r.bx, 0x2b2b2b2b},
        {"ecx", r.cx, 0x3c3c3c3c},
        {"edx", r.dx, 0x4d4d4d4d},
        {"esi", r.si, 0x5e5e5e5e},
        {"edi", r.di, 0x6f6f6f6f},
        {"esp", r.sp, r.bp - 4}, // ebp held esp before the call pushed its return
        {"eflags", r.flags, 0xad7},
        {"eip", r.ip, rec_.main_addr},
        {"cs", r.cs & 0xffff, sel[0] & 0xffff},
        {"ss", r.ss & 0xffff, sel[1] & 0xffff},
        {"ds", r.ds & 0xffff, sel[2] & 0xffff},
        {"es", r.es & 0xffff, sel[3] & 0xffff},
        {"fs", r.fs & 0xffff, sel[4] & 0xffff},
        {"gs", r.gs & 0xffff, sel[5] & 0xffff},
    };
    for (const auto &x : regs)
        EXPECT_EQ(x.got, x.want) << x.name << std::hex << ": 0x" << x.got << ", not 0x" << x.want;
    uint32_t ret = 0;
    auto h = hits();
    ASSERT_EQ(h.size(), 4u); // two entries of main, two returns
    for (const Hit &x : h)
        if (x.ret && x.sp == r.sp + 4)
            ret = uint32_t(x.ret_addr);
    EXPECT_EQ(ret, host_test::elf32_symbol(prog, "entryregs_back"));
}

// Probes go in the way asked: inline (a jump, no stop per hit) where the
// build has them, else, and when asked, as breakpoints.
TEST_F(HostWorld, ProbesTakeTheWayAsked) {
#ifdef ORVIK_EXPECT_INLINE
    EXPECT_TRUE(host::World::inline_available());
#endif
    std::string prog = host_test::example("hello");
    HOST_SKIP_UNLESS_TRACEABLE(prog);
    int st = run(prog, {prog});
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(hits().size(), 2u);
    host::ProbeWays ways = world_->probe_ways();
    if (config().inline_probes && host::World::inline_available()) {
        EXPECT_EQ(ways.inline_sites, 1u);
        EXPECT_EQ(ways.trap_sites, 0u);
    } else {
        EXPECT_EQ(ways.inline_sites, 0u);
        EXPECT_EQ(ways.trap_sites, 1u);
    }
}

TEST_F(HostWorld, RecursionReturnsInReverseOrder) {
    std::string prog = host_test::example("recurse");
    HOST_SKIP_UNLESS_TRACEABLE(prog);
    int st = run(prog, {prog, "5"});
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    auto h = hits();
    ASSERT_EQ(h.size(), 12u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_FALSE(h[i].ret);
        EXPECT_TRUE(h[11 - i].ret);
        // The innermost call returns first, to the frame that made it.
        EXPECT_EQ(h[11 - i].sp, h[i].sp + 4);
    }
}

TEST_F(HostWorld, ExitFromInsideMainLeavesNoReturn) {
    std::string prog = host_test::example("callexit");
    HOST_SKIP_UNLESS_TRACEABLE(prog);
    int st = run(prog, {prog});
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
    auto h = hits();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_FALSE(h[0].ret);
}

TEST_F(HostWorld, ThreadsAreFollowedButOnlyMainHits) {
    std::string prog = host_test::example("threads");
    HOST_SKIP_UNLESS_TRACEABLE(prog);
    int st = run(prog, {prog});
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    auto h = hits();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].tid, root_);
    EXPECT_EQ(h[1].tid, root_);
    EXPECT_EQ(h[1].ax, 0u);
}

// Probes on instructions the emulator does not take (sub, and): each is
// stepped with its original byte back while the other threads are held;
// the program must run as without them.
TEST_F(HostWorld, UnemulatedInstructionsAreSteppedWithOtherThreadsHeld) {
    std::string prog = host_test::example("threads");
    HOST_SKIP_UNLESS_TRACEABLE(prog);
    uint32_t spin = host_test::elf32_symbol(prog, "spin");
    uint32_t main_addr = host_test::elf32_symbol(prog, "main");
    // spin: push %ebp; mov %esp,%ebp; sub $0x10,%esp. main: lea; and.
    ASSERT_EQ(host_test::elf32_bytes(prog, spin + 3, 2), std::string("\x83\xec", 2));
    ASSERT_EQ(host_test::elf32_bytes(prog, main_addr + 4, 2), std::string("\x83\xe4", 2));
    rec_.extra = {spin + 3, main_addr + 4};
    int st = run(prog, {prog});
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::map<unsigned long, std::set<pid_t>> by_addr;
    for (auto &h : hits())
        by_addr[h.vaddr].insert(h.tid);
    EXPECT_EQ(by_addr[main_addr + 4], std::set<pid_t>{root_});
    EXPECT_EQ(by_addr[spin + 3].size(), 2u);
    EXPECT_FALSE(by_addr[spin + 3].count(root_));
}

// Two processes of one file, the second's text changed (by the tracer,
// before its probes go in) in the instruction its entry patch displaces:
// each runs its own instruction (the second's plan is not the first's).
TEST_F(HostWorld, EachProcessRunsItsOwnDisplacedBytes) {
    std::string prog = host_test::example("twovalues");
    HOST_SKIP_UNLESS_TRACEABLE(prog);
    uint32_t value = host_test::elf32_symbol(prog, "value");
    ASSERT_EQ(host_test::elf32_bytes(prog, value, 6), std::string("\xb8\x01\0\0\0\xc3", 6));
    rec_.extra = {value};
    rec_.before_placing = [value](task_struct *t, size_t placed) {
        if (placed == 0)
            return;
        int fd = ::open(("/proc/" + std::to_string(t->pid) + "/mem").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const uint8_t two = 2;
        EXPECT_EQ(::pwrite(fd, &two, 1, off_t(value + 1)), 1);
        ::close(fd);
    };
    int st = run(prog, {prog});
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2 * 16 + 1);
    std::set<pid_t> entered;
    for (auto &h : hits())
        if (!h.ret && h.vaddr == value)
            entered.insert(h.tid);
    EXPECT_EQ(entered.size(), 2u);
    if (config().inline_probes && host::World::inline_available()) {
        EXPECT_EQ(world_->probe_ways().trap_sites, 0u);
    }
}

// Stopping the tracing while the program sits inside main (blocked in a
// write to a terminal nobody reads): the text reads back as the file's
// bytes, the return trap is gone, and the program then finishes on its own.
TEST_F(HostWorld, DetachInsideMainRestoresTextAndReturn) {
    std::string prog = host_test::example("hello");
    HOST_SKIP_UNLESS_TRACEABLE(prog);
    host_test::FullTerminal term;
    ASSERT_TRUE(term.ok());
    ASSERT_GE(::dup2(term.slave, 7), 0);
    pid_t pid = start(prog, {"/bin/sh", "-c", "exec " + prog + " >&7"});
    ::close(7);
    ASSERT_GT(pid, 0);
    {
        std::unique_lock<std::mutex> g(rec_.m);
        ASSERT_TRUE(
            rec_.cv.wait_for(g, std::chrono::seconds(60), [&] { return !rec_.hits.empty(); }));
    }
    ASSERT_TRUE(host_test::wait_blocked_in_write(pid));
    world_->detach_all();
    EXPECT_EQ(world_->traced_threads(), 0u);
    EXPECT_EQ(host_test::status_field(pid, "TracerPid"), "0");
    EXPECT_EQ(host_test::read_mem(pid, rec_.main_addr, 4),
              host_test::elf32_bytes(prog, rec_.main_addr, 4));
    EXPECT_NE(term.drain_until("Hello, world!").find("Hello, world!"), std::string::npos);
    int st = -1;
    ASSERT_TRUE(world_->wait_root(&st, 60000));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(hits().size(), 1u); // the return was not seen: tracing had stopped
}

// System-call stops come only to an engine that asks for them, with the
// call's number and arguments on entry and its result on exit.
struct Syscalls {
    std::mutex m;
    std::vector<std::pair<bool, pt_regs>> seen; // entry?, registers
} *sys_seen = nullptr;
u32 sys_entry(u32, utrace_engine *, pt_regs *regs) {
    std::lock_guard<std::mutex> g(sys_seen->m);
    sys_seen->seen.push_back({true, *regs});
    return UTRACE_RESUME;
}
u32 sys_exit(u32, utrace_engine *, pt_regs *regs) {
    std::lock_guard<std::mutex> g(sys_seen->m);
    sys_seen->seen.push_back({false, *regs});
    return UTRACE_RESUME;
}
u32 sys_exec(u32, utrace_engine *e, const linux_binfmt *, const linux_binprm *, pt_regs *) {
    utrace_set_events(current(), e,
                      UTRACE_EVENT(SYSCALL_ENTRY) | UTRACE_EVENT(SYSCALL_EXIT) |
                          UTRACE_EVENT(EXEC));
    return UTRACE_RESUME;
}

TEST_F(HostWorld, SystemCallStopsOnlyWhenAsked) {
    std::string prog = host_test::example("hello");
    HOST_SKIP_UNLESS_TRACEABLE(prog);
    Syscalls seen;
    sys_seen = &seen;
    static const utrace_engine_ops sys_ops = [] {
        utrace_engine_ops o{};
        o.report_exec = sys_exec;
        o.report_syscall_entry = sys_entry;
        o.report_syscall_exit = sys_exit;
        return o;
    }();
    world_ = std::make_unique<host::World>(config());
    std::string why;
    int null = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(::dup2(null, 7), 0);
    ::close(null);
    pid_t pid = world_->spawn({"/bin/sh", "-c", "exec " + prog + " >&7"}, &why);
    ASSERT_GT(pid, 0) << why;
    ::close(7);
    rcu_read_lock();
    task_struct *t = find_task_by_vpid(pid);
    rcu_read_unlock();
    ASSERT_NE(t, nullptr);
    utrace_engine *e = utrace_attach_task(t, UTRACE_ATTACH_CREATE, &sys_ops, nullptr);
    utrace_set_events(t, e, UTRACE_EVENT(EXEC)); // none until the exec of hello
    utrace_engine_put(e);
    world_->release();
    int st = -1;
    ASSERT_TRUE(world_->wait_root(&st, 60000));
    sys_seen = nullptr;
    // Nothing was asked before the first exec (the shell's): the exit of
    // that execve is the first report. hello's write(1, "Hello, world!\n",
    // 14) is seen on entry and on exit, with its result.
    ASSERT_FALSE(seen.seen.empty());
    EXPECT_FALSE(seen.seen.front().first);
    bool entry = false, exit = false;
    for (size_t i = 0; i < seen.seen.size(); ++i) {
        auto &[is_entry, r] = seen.seen[i];
        if (is_entry && r.orig_ax == 4 && r.bx == 1 && r.dx == 14) {
            entry = true;
            ASSERT_LT(i + 1, seen.seen.size());
            EXPECT_FALSE(seen.seen[i + 1].first);
            exit = seen.seen[i + 1].second.ax == 14;
        }
    }
    EXPECT_TRUE(entry);
    EXPECT_TRUE(exit);
}

// With the mappings taken at the loader's rendezvous, an engine that asks
// for system calls hears of the libraries the loader maps and unmaps
// (libdlopen: libfixture.so by dlopen, dlclose, dlopen), each mmap2 exit
// naming the new mapping as its result, and of no other call (its
// writes).
struct Mapped {
    std::mutex m;
    std::vector<std::string> mmaps; // "PATH OFFSET PERMS" of each mmap2 exit's mapping
    std::vector<std::pair<uint32_t, uint32_t>> munmaps;
    int others = 0;
} *mapped_seen = nullptr;
u32 map_entry(u32, utrace_engine *, pt_regs *regs) {
    std::lock_guard<std::mutex> g(mapped_seen->m);
    if (regs->orig_ax == 91)
        mapped_seen->munmaps.push_back({regs->bx, regs->cx});
    else if (regs->orig_ax != 192)
        mapped_seen->others++;
    return UTRACE_RESUME;
}
u32 map_exit(u32, utrace_engine *, pt_regs *regs) {
    std::lock_guard<std::mutex> g(mapped_seen->m);
    if (regs->orig_ax != 192)
        return UTRACE_RESUME;
    std::istringstream maps(host_test::proc_file(current()->tgid, "maps"));
    char start[16];
    snprintf(start, sizeof start, "%x-", regs->ax);
    for (std::string l; std::getline(maps, l);)
        if (l.rfind(start, 0) == 0) {
            std::istringstream f(l);
            std::string range, perms, offset, dev, inode, path;
            f >> range >> perms >> offset >> dev >> inode >> path;
            mapped_seen->mmaps.push_back(path.substr(path.rfind('/') + 1) + " " + offset + " " +
                                         perms);
        }
    return UTRACE_RESUME;
}

TEST_F(HostWorld, SystemCallsAtTheLoaderAreItsMappings) {
    std::string prog = host_test::example("libdlopen");
    HOST_SKIP_UNLESS_TRACEABLE(prog);
    Mapped seen;
    mapped_seen = &seen;
    static const utrace_engine_ops ops = [] {
        utrace_engine_ops o{};
        o.report_exec = sys_exec;
        o.report_syscall_entry = map_entry;
        o.report_syscall_exit = map_exit;
        return o;
    }();
    host::Config c = config();
    c.syscalls_at_loader = true;
    world_ = std::make_unique<host::World>(c);
    std::string why;
    int null = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(::dup2(null, 7), 0);
    ::close(null);
    pid_t pid = world_->spawn({"/bin/sh", "-c", "exec " + prog + " >&7"}, &why);
    ASSERT_GT(pid, 0) << why;
    ::close(7);
    rcu_read_lock();
    task_struct *t = find_task_by_vpid(pid);
    rcu_read_unlock();
    ASSERT_NE(t, nullptr);
    utrace_engine *e = utrace_attach_task(t, UTRACE_ATTACH_CREATE, &ops, nullptr);
    utrace_set_events(t, e, UTRACE_EVENT(EXEC));
    utrace_engine_put(e);
    world_->release();
    int st = -1;
    ASSERT_TRUE(world_->wait_root(&st, 60000));
    mapped_seen = nullptr;
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 4);
    // The shell's exec is the only other call reported (before hello's
    // loader ran, every call stopped: it had not been found yet).
    EXPECT_LE(seen.others, 1);
    int starts = 0, code = 0;
    for (const std::string &m : seen.mmaps) {
        starts += m.rfind("libfixture.so 00000000 ", 0) == 0;
        code += m.rfind("libfixture.so ", 0) == 0 && m.find(" r-x") != std::string::npos;
    }
    EXPECT_EQ(starts, 2) << ::testing::PrintToString(seen.mmaps);
    EXPECT_EQ(code, 2) << ::testing::PrintToString(seen.mmaps);
    EXPECT_FALSE(seen.munmaps.empty());
}

TEST_F(HostWorld, ForkChildKeepsNoBreakpointOrReturnTrap) {
    std::string prog = host_test::example("forker");
    HOST_SKIP_UNLESS_TRACEABLE(prog);
    int st = run(prog, {prog});
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0); // the child ran and exited cleanly
    auto h = hits();
    ASSERT_EQ(h.size(), 2u);
    std::string orig = host_test::elf32_bytes(prog, rec_.main_addr, 4);
    ASSERT_EQ(rec_.text_at_clone.size(), 1u);
    EXPECT_EQ(rec_.text_at_clone.begin()->second, orig);
}

TEST_F(HostWorld, ShellRunsEveryProcessTraced) {
    std::string prog = host_test::example("ret42");
    HOST_SKIP_UNLESS_TRACEABLE(prog);
    std::string cmd =
        prog + "; " + prog + "; " + prog + "; " + prog + " & " + prog + " & " + prog + " & wait";
    int st = run(prog, {"/bin/sh", "-c", cmd});
    ASSERT_TRUE(WIFEXITED(st));
    auto h = hits();
    std::map<pid_t, int> entries, returns;
    for (auto &x : h) {
        (x.ret ? returns : entries)[x.tid]++;
        if (x.ret) {
            EXPECT_EQ(x.ax, 42u);
        }
    }
    EXPECT_EQ(entries.size(), 6u);
    EXPECT_EQ(returns.size(), 6u);
    for (auto &[tid, n] : entries) {
        EXPECT_EQ(n, 1);
        EXPECT_EQ(returns[tid], 1);
    }
}

} // namespace
