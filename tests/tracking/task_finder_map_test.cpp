// Memory-map change tracking: the first-time walk, system calls reported
// at their exit with the arguments of their entry, the pending-call table,
// its hash and the region table.
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>

#include "kernel/fault.h"
#include "tracking_support.h"

using namespace tracking_test;
using kernel::task_struct;

namespace {

// Drives the task finder on a simulated process and compares the reports of three recording
// callbacks with expected text. The fixture spawns a shell and a target with one file mapping and
// one anonymous mapping; start() registers the target, and a thread's first safe point then runs
// its callbacks and turns on its system-call reports. Each callback appends a formatted line to
// one process-wide list, which take_events() empties, so tests drain it before the step they
// check. The last three tests need no rig: they call the hash, the pending-call table and the
// region table directly on bare task structures.
constexpr const char *HELLO = "/usr/bin/hello";
constexpr unsigned long LIBC = 0x40000000, ANON = 0x60000000;

// Takes no lock itself: the callbacks and take_events() hold calls_lock() around their use of the
// list, and other users must do the same.
std::vector<std::string> &events() {
    static std::vector<std::string> e;
    return e;
}
// Swapping under the lock returns the lines so far and leaves the list empty in one step, so each
// call yields only what came since the previous one.
std::vector<std::string> take_events() {
    std::lock_guard<std::mutex> g(calls_lock());
    std::vector<std::string> out;
    out.swap(events());
    return out;
}
int results[3]; // what the mmap, munmap and mprotect callbacks return

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format string. Text beyond 255 characters is cut.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

int on_mmap(orvik::vant_task_finder_target *, task_struct *tsk, char *path, kernel::dentry *d,
            unsigned long addr, unsigned long length, unsigned long offset,
            unsigned long vm_flags) {
    std::lock_guard<std::mutex> g(calls_lock());
    // The final field is "d" when the report carried a dentry with a non-empty name and "-"
    // otherwise, so a comparison also fails if the dentry is missing.
    events().push_back(fmt("mmap %d %s %#lx %#lx %#lx %#lx %s", tsk->pid, path, addr, length,
                           offset, vm_flags, d && d->d_name_str.size() ? "d" : "-"));
    return results[0];
}
int on_munmap(orvik::vant_task_finder_target *, task_struct *tsk, unsigned long addr,
              unsigned long length) {
    std::lock_guard<std::mutex> g(calls_lock());
    events().push_back(fmt("munmap %d %#lx %#lx", tsk->pid, addr, length));
    return results[1];
}
int on_mprotect(orvik::vant_task_finder_target *, task_struct *tsk, unsigned long addr,
                unsigned long length, int prot) {
    std::lock_guard<std::mutex> g(calls_lock());
    events().push_back(fmt("mprotect %d %#lx %#lx %d", tsk->pid, addr, length, prot));
    return results[2];
}

// The table's state, read under its lock as the module reads it.
int free_entries() {
    unsigned long flags;
    read_lock_irqsave(&orvik::__vnt_tf_map_lock, flags);
    int n = 0;
    for (kernel::hlist_node *p = orvik::__vnt_tf_map_free_list.first; p; p = p->next)
        ++n;
    kernel::read_unlock_irqrestore(&orvik::__vnt_tf_map_lock, flags);
    return n;
}
int usage_of(const orvik::__vnt_tf_map_entry *e) {
    unsigned long flags;
    read_lock_irqsave(&orvik::__vnt_tf_map_lock, flags);
    int n = e->usage;
    kernel::read_unlock_irqrestore(&orvik::__vnt_tf_map_lock, flags);
    return n;
}

constexpr unsigned long EXE_FLAGS = kernel::VM_READ | kernel::VM_EXEC | kernel::VM_MAYREAD |
                                    kernel::VM_MAYEXEC | kernel::VM_EXECUTABLE;
constexpr unsigned long LIBC_FLAGS = kernel::VM_READ | kernel::VM_EXEC | kernel::VM_MAYREAD;

// Registration is left to start() rather than SetUp, so a test can still add threads or change the
// callbacks before the target is registered.
class MapTracking : public ::testing::Test {
  protected:
    void SetUp() override {
        // Calls and events are kept in process-wide lists, so whatever an earlier test left is
        // dropped here.
        take_calls();
        take_events();
        make_target(&tgt, "hello", HELLO);
        tgt.t.mmap_callback = on_mmap;
        tgt.t.munmap_callback = on_munmap;
        tgt.t.mprotect_callback = on_mprotect;
        sh = w.procs.spawn("sh", "/bin/sh");
        h = w.procs.spawn("hello", HELLO, 0, sh);
        // Mapped from page 2 of the file, which libc_event() expects as byte offset 0x2000.
        w.procs.map(h, LIBC, 0x3000, LIBC_FLAGS, "/lib/libc.so.6", 2);
        // Has no file behind it, so it must never show up in the expected events of the first-time
        // walk.
        w.procs.map(h, ANON, 0x1000, kernel::VM_READ | kernel::VM_WRITE);
    }
    void start() {
        ASSERT_EQ(w.reg(&tgt.t), 0);
        ASSERT_EQ(w.start(), 0);
    }
    // Builds the exact line on_mmap() records for the executable's mapping; a fork child has the
    // same mappings as its parent, so only the pid differs.
    std::string exe_event(task_struct *t) {
        return fmt("mmap %d %s %#lx %#lx 0 %#lx d", t->pid, HELLO, sim::EXEC_BASE, sim::EXEC_SIZE,
                   EXE_FLAGS);
    }
    std::string libc_event(task_struct *t) {
        return fmt("mmap %d /lib/libc.so.6 %#lx 0x3000 0x2000 %#lx d", t->pid, LIBC, LIBC_FLAGS);
    }
    TrackingRig w;
    Target tgt;
    task_struct *sh = nullptr, *h = nullptr;
};

// Found processes report their existing file mappings, main threads only,
// after the callbacks; system-call reports are on from then.
TEST_F(MapTracking, FirstTimeWalkReportsFileMappingsOfMainThreads) {
    task_struct *t2 = w.procs.add_thread(h);
    start();
    // The second thread goes first to show that its own safe point reports no mappings; they
    // appear only once the main thread reaches one.
    w.procs.safe_point(t2);
    EXPECT_TRUE(take_events().empty());
    w.procs.safe_point(h);
    EXPECT_EQ(take_events(), (std::vector<std::string>{exe_event(h), libc_event(h)}));
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"hello", t2->pid, 1, 0}, {"hello", h->pid, 1, 1}}));
    // The quiesce event is absent because the first quiesce turns it off again. Both threads carry
    // the system-call events, although only the main one had its mappings walked.
    constexpr unsigned long syscalls =
        UTRACE_EVENT(DEATH) | UTRACE_EVENT(SYSCALL_ENTRY) | UTRACE_EVENT(SYSCALL_EXIT);
    EXPECT_EQ(kernel::utrace_task_events(h, &tgt.t.ops), syscalls);
    EXPECT_EQ(kernel::utrace_task_events(t2, &tgt.t.ops), syscalls);
    EXPECT_TRUE(w.errors().empty());
}

// Each tracked call is reported at its exit with what its entry passed;
// untracked, anonymous and failed ones report nothing; the entry goes back.
TEST_F(MapTracking, SystemCallsReportedAtExit) {
    start();
    w.procs.safe_point(h);
    take_events();
    // Runs between entry and exit and wipes the argument registers, so the expected addresses can
    // only come from what was saved at the entry.
    auto clobber = [&] { h->regs->bx = h->regs->cx = h->regs->dx = 0; };
    struct Case {
        const char *name;
        std::function<void()> call;
        std::vector<std::string> events;
    } cases[] = {
        {"mmap2 of a file",
         [&] { w.procs.mmap2(h, 0x50000000, 0x1000, "/lib/libm.so", 1); },
         {fmt("mmap %d /lib/libm.so 0x50000000 0x1000 0x1000 0x11 d", h->pid)}},
        {"mmap of a file",
         [&] { w.procs.mmap2(h, 0x51000000, 0x2000, "/lib/libz.so", 0, false, 0, 90); },
         {fmt("mmap %d /lib/libz.so 0x51000000 0x2000 0 0x11 d", h->pid)}},
        {"anonymous mmap2", [&] { w.procs.mmap2(h, 0x52000000, 0x1000, ""); }, {}},
        {"failed mmap2", [&] { w.procs.mmap2(h, 0x53000000, 0x1000, "/lib/x.so", 0, true); }, {}},
        {"failed munmap",
         [&] {
             // A munmap that returns an error is still reported, unlike the failed mmap2 above.
             // The third argument, 9, is not part of the event.
             w.procs.syscall(h, 91, {LIBC, 0x3000, 9}, -EINVAL, clobber);
         },
         {fmt("munmap %d %#lx 0x3000", h->pid, LIBC)}},
        {"mprotect",
         [&] {
             w.procs.syscall(h, 125, {LIBC, 0x1000, 1}, 0, clobber);
         },
         {fmt("mprotect %d %#lx 0x1000 1", h->pid, LIBC)}},
        {"write",
         [&] {
             // A call number outside the tracked ones must leave both the event list and the
             // pending-call table alone.
             w.procs.syscall(h, 4, {1, 2, 3}, 3);
         },
         {}},
    };
    for (auto &c : cases) {
        c.call();
        EXPECT_EQ(take_events(), c.events) << c.name;
        // Checked for the silent cases too: an entry taken at the call's start has to go back even
        // when nothing is reported.
        EXPECT_EQ(free_entries(), 100) << c.name;
    }
    EXPECT_TRUE(w.errors().empty());
}

// 101 threads inside a tracked call at once: the last is refused and its
// exit reports nothing.
TEST_F(MapTracking, TheHundredAndFirstPendingCallIsRefused) {
    std::vector<task_struct *> threads{h};
    for (int i = 0; i < 100; ++i)
        threads.push_back(w.procs.add_thread(h));
    start();
    // Every thread needs its own first safe point, since system-call reports are off for it until
    // then.
    for (task_struct *t : threads)
        w.procs.safe_point(t);
    take_events();
    // Each call enters the next thread's call before it exits itself, so all 101 are inside at
    // once when i reaches threads.size(). Exits then unwind from the last thread to the first. It
    // is a std::function because a plain auto lambda could not name itself.
    std::function<void(size_t)> enter = [&](size_t i) {
        if (i < threads.size())
            w.procs.syscall(threads[i], 91, {0x1000 * i, 0x1000, 0}, 0, [&] { enter(i + 1); });
        else
            EXPECT_EQ(free_entries(), 0);
    };
    enter(0);
    std::vector<std::string> ev = take_events();
    ASSERT_EQ(ev.size(), 100u);
    // Thread 100 exits first but was refused, so the first event belongs to thread 99, whose
    // address is 99 * 0x1000 = 0x63000. The main thread entered first with address 0 and exits
    // last.
    EXPECT_EQ(ev.front(), fmt("munmap %d 0x63000 0x1000", threads[99]->pid));
    EXPECT_EQ(ev.back(), fmt("munmap %d 0 0x1000", h->pid));
    EXPECT_EQ(w.errors(),
              std::vector<std::string>{
                  fmt("ERROR: __vnt_tf_add_map returned error -12 on pid %d", threads[100]->pid)});
    EXPECT_EQ(free_entries(), 100);
}

// A target without map callbacks never asks for system-call reports and
// walks no mappings.
TEST_F(MapTracking, TargetWithoutMapCallbacksAsksForNoSystemCalls) {
    // Cleared before start(), because the target is registered there with whichever callbacks it
    // has at that moment.
    tgt.t.mmap_callback = nullptr;
    tgt.t.munmap_callback = nullptr;
    tgt.t.mprotect_callback = nullptr;
    start();
    w.procs.safe_point(h);
    EXPECT_EQ(kernel::utrace_task_events(h, &tgt.t.ops), UTRACE_EVENT(DEATH));
    w.procs.mmap2(h, 0x50000000, 0x1000, "/lib/libm.so");
    w.procs.syscall(h, 91, {LIBC, 0x3000, 0}, 0);
    EXPECT_TRUE(take_events().empty());
    // Empty buckets together with a full free list show that neither call above left a pending
    // entry.
    for (auto &b : orvik::__vnt_tf_map_table)
        EXPECT_TRUE(hlist_empty(&b));
    EXPECT_EQ(free_entries(), 100);
}

// Failures while reporting: the message, and the next callback still runs.
TEST_F(MapTracking, FailuresAtExitAndInCallbacks) {
    start();
    w.procs.safe_point(h);
    take_events();
    std::string H = std::to_string(h->pid);
    struct Case {
        const char *name;
        std::function<void()> call;
        std::vector<std::string> errors;
        size_t events;
    } cases[] = {
        {"path of the new mapping",
         [&] {
             // Makes the first path lookup from here on fail. The code is given negative but the
             // message prints it positive, as 36.
             w.procs.fail_d_path(1, -ENAMETOOLONG);
             w.procs.mmap2(h, 0x50000000, 0x1000, "/lib/libm.so");
         },
         {"ERROR: Unable to get path (error 36) for pid " + H},
         0},
        {"path buffer",
         [&] {
             kernel::alloc_faults().arm(1);
             w.procs.mmap2(h, 0x51000000, 0x1000, "/lib/libm.so");
         },
         {"ERROR: Unable to allocate space for path"},
         0},
        {"callbacks fail",
         [&] {
             // A non-zero result makes the report log an error with that number; different values
             // show that each message belongs to its own callback. The three events are still
             // counted because the callbacks record before they return.
             results[0] = 3;
             results[1] = 4;
             results[2] = 5;
             w.procs.mmap2(h, 0x52000000, 0x1000, "/lib/libm.so");
             w.procs.syscall(h, 91, {0x52000000, 0x1000, 0}, 0);
             w.procs.syscall(h, 125, {LIBC, 0x1000, 0}, 0);
             // The results are globals, so without this reset the callbacks would go on failing in
             // later tests.
             results[0] = results[1] = results[2] = 0;
         },
         {"ERROR: mmap callback for " + H + " failed: 3",
          "ERROR: munmap callback for " + H + " failed: 4",
          "ERROR: mprotect callback for " + H + " failed: 5"},
         3},
    };
    for (auto &c : cases) {
        c.call();
        // Switches the allocation fault off before the checks, so a fault that did not fire cannot
        // hit them or the next case.
        kernel::alloc_faults().disarm();
        EXPECT_EQ(w.errors(), c.errors) << c.name;
        EXPECT_EQ(take_events().size(), c.events) << c.name;
        EXPECT_EQ(free_entries(), 100) << c.name;
    }
}

// The first-time walk of a fork child: a failed path skips that mapping
// with a message; a missing path buffer or region array skips the walk.
TEST_F(MapTracking, FirstTimeWalkFailures) {
    start();
    w.procs.safe_point(h);
    take_events();
    take_calls();
    // The value none stands for a walk that is skipped without any message, as happens when the
    // region array cannot be allocated.
    enum Error { none, path, buffer };
    struct Case {
        const char *name;
        std::function<void()> arm; // the clone's own match comes first
        Error error;
        bool exe, libc;
    } cases[] = {
        {"path", [&] { w.procs.fail_d_path(2, -ENAMETOOLONG); }, path, false, true},
        {"buffer", [&] { kernel::alloc_faults().arm(2); }, buffer, false, false},
        {"array", [&] { kernel::alloc_faults().arm(3); }, none, false, false},
    };
    for (auto &c : cases) {
        c.arm();
        // No safe point is needed: the child is registered and its mappings are walked before
        // fork() returns.
        task_struct *child = w.procs.fork(h);
        kernel::alloc_faults().disarm();
        std::vector<std::string> want, errs;
        if (c.exe)
            want.push_back(exe_event(child));
        if (c.libc)
            want.push_back(libc_event(child));
        if (c.error == path)
            errs.push_back("ERROR: Unable to get path (error 36) for pid " + pid_s(child));
        if (c.error == buffer)
            errs.push_back("ERROR: Unable to allocate space for path");
        EXPECT_EQ(take_events(), want) << c.name;
        EXPECT_EQ(w.errors(), errs) << c.name;
        // The child's registration is reported once in every case, because a failed walk does not
        // cancel it.
        EXPECT_EQ(take_calls().size(), 1u) << c.name;
    }
}

// jhash_1word(id, 0) as lookup2 computes it; buckets are its low 4 bits.
TEST(MapHash, Lookup2OfTheThreadId) {
    struct {
        pid_t pid;
        kernel::u32 hash;
    } cases[] = {{0, 0xbd49d10d},
                 {1, 0x2027e3ea},
                 {100, 0x6f65bc01},
                 {1234, 0x0564afdd},
                 {4242, 0xbc8a7e4c}};
    for (auto &c : cases) {
        EXPECT_EQ(orvik::jhash_1word(kernel::u32(c.pid), 0), c.hash) << c.pid;
        // Only the pid is set, as it is the sole input to both bucket functions. For pid 1234 the
        // hash 0x0564afdd gives 0xd, bucket 13, which pid 0 shares.
        kernel::task_struct t;
        t.pid = c.pid;
        EXPECT_EQ(orvik::__vnt_tf_map_hash(&t), c.hash & 15) << c.pid;
        EXPECT_EQ(orvik::__vnt_tf_vma_map_hash(&t), c.hash & 15) << c.pid;
    }
}

// The free list hands out entry 99 first; an entry whose thread re-enters
// before its exit only counts up and keeps the first call.
TEST(MapTable, FreeListOrderAndNestedEntries) {
    // No rig sets up the table here, so the free list has to be built before the first entry is
    // taken.
    orvik::__vnt_tf_map_initialize();
    kernel::task_struct t;
    t.pid = 42;
    ASSERT_EQ(orvik::__vnt_tf_add_map(&t, 91, 1, 2, 0), 0);
    // Same thread, no exit in between: usage goes from 1 to 2, while the number 91 and its
    // arguments stay as first stored.
    ASSERT_EQ(orvik::__vnt_tf_add_map(&t, 125, 7, 8, 9), 0);
    orvik::__vnt_tf_map_entry *e = orvik::__vnt_tf_get_map_entry(&t);
    ASSERT_EQ(e, &orvik::__vnt_tf_map_free_list_items[99]);
    EXPECT_EQ(usage_of(e), 2);
    EXPECT_EQ(e->syscall_no, 91);
    EXPECT_EQ(e->arg0, 1u);
    // Drops usage from 2 to 1, so the entry is still found. The second removal brings it to 0 and
    // puts it back on the free list.
    orvik::__vnt_tf_remove_map_entry(e);
    EXPECT_EQ(orvik::__vnt_tf_get_map_entry(&t), e);
    orvik::__vnt_tf_remove_map_entry(e);
    EXPECT_EQ(orvik::__vnt_tf_get_map_entry(&t), nullptr);
    EXPECT_EQ(free_entries(), 100);
}

// The region table: the first entry of the thread id whose range holds
// the address, end excluded.
TEST(RegionTable, FindsTheRegionOfAnAddress) {
    kernel::task_struct leader, other;
    leader.pid = 300;
    other.pid = 301;
    orvik::__vnt_tf_vma_entry a{}, b{};
    a.pid = 300;
    a.vm_start = 0x1000;
    a.vm_end = 0x3000;
    std::snprintf(a.path, sizeof a.path, "/usr/bin/hello");
    // Each entry's user pointer is its own address, so the lookup result tells which of the two
    // entries matched.
    a.user = &a;
    // Copied before either entry is linked, so no list pointers are duplicated.
    b = a;
    b.pid = 301; // the same range, another process
    b.user = &b;
    kernel::hlist_add_head(&a.hlist,
                           &orvik::__vnt_tf_vma_map[orvik::__vnt_tf_vma_map_hash(&leader)]);
    kernel::hlist_add_head(&b.hlist,
                           &orvik::__vnt_tf_vma_map[orvik::__vnt_tf_vma_map_hash(&other)]);
    // The range is 0x1000 up to but not including 0x3000: 0x1000 and 0x2fff hit, 0x3000 and 0xfff
    // miss. The last case uses an address both entries hold, so the pid has to decide.
    struct {
        kernel::task_struct *t;
        unsigned long addr;
        void *user;
    } cases[] = {{&leader, 0x1000, &a},
                 {&leader, 0x2fff, &a},
                 {&leader, 0x3000, nullptr},
                 {&leader, 0xfff, nullptr},
                 {&other, 0x2000, &b}};
    for (auto &c : cases) {
        unsigned long start = 0, end = 0;
        char *path = nullptr;
        void *user = nullptr;
        int rc = orvik::vant_find_vma_map_info(c.t, c.addr, &start, &end, &path, &user);
        EXPECT_EQ(rc == 0, c.user != nullptr) << c.addr;
        // On a miss the user pointer must keep the nullptr it was set to before the call.
        EXPECT_EQ(user, c.user) << c.addr;
        if (c.user) {
            EXPECT_EQ(start, 0x1000u);
            EXPECT_EQ(end, 0x3000u);
            EXPECT_STREQ(path, "/usr/bin/hello");
        }
    }
    // Both entries live on this stack while the table is global, so they must be unlinked before
    // returning. The loop above uses only EXPECT checks; a failing ASSERT would return early and
    // leave dangling links.
    kernel::hlist_del(&a.hlist);
    kernel::hlist_del(&b.hlist);
}

} // namespace
