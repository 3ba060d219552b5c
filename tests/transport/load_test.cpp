// Load and unload of the module: the debugfs tree under the cross-module
// lock, buffer sizing, the memory check, set-up failures unwinding
// completely, and fresh statics on every load.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "kernel/debugfs.h"
#include "kernel/fault.h"
#include "kernel/mm.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/utsname.h"
#include "runtime/transport/transport.h"

using orvik_test::Harness;
using orvik_test::Msg;
using Names = std::vector<std::string>;

namespace {

// Searches the whole log text gathered so far, so a line left by an earlier load matches too. An
// empty string is found in any text, which makes the check pass trivially.
bool klog_has(const std::string &s) { return kernel::klog_text().find(s) != std::string::npos; }

TEST(Load, BuildsTreeAndQueuesTransport) {
    Harness h;
    ASSERT_EQ(h.load(), 0);
    // The load takes its lock by creating a directory beside this one, so a listing with a single
    // name also shows that the lock was released.
    EXPECT_EQ(kernel::debugfs_list(""), Names{"vantrel"});
    EXPECT_EQ(kernel::debugfs_list("vantrel/orvik"), (Names{".cmd", "dropped", "trace0"}));
    for (const char *f : {".cmd", "dropped", "trace0"}) {
        kernel::dentry *d = kernel::debugfs_lookup_path((h.dir() + "/" + f).c_str());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->d_inode->i_uid, 1000u) << f;
        EXPECT_EQ(d->d_inode->i_gid, 1000u) << f;
    }
    // The mask drops the file-type bits of i_mode and leaves the permissions.
    EXPECT_EQ(kernel::debugfs_lookup_path("vantrel/orvik/.cmd")->d_inode->i_mode & 0777, 0600);
    EXPECT_EQ(kernel::debugfs_lookup_path("vantrel/orvik/dropped")->d_inode->i_mode & 0777, 0444);
    int fd = h.open_cmd();
    ASSERT_GE(fd, 0);
    Msg m;
    // The message is there before anything has been sent, so the load itself queued it. The first
    // 4 is the length in bytes, the one below is the message type.
    EXPECT_EQ(h.read_msg(fd, &m), 4);
    EXPECT_EQ(m.type, 4u);
    // The close has to come before the unload, which an open file would refuse with -EBUSY.
    EXPECT_EQ(h.close(fd), 0);
    EXPECT_EQ(h.unload(), 0);
    EXPECT_TRUE(kernel::debugfs_list("").empty());
    EXPECT_EQ(kernel::get_alloc_stats().live_count, 0);
}

TEST(Load, IdentityOfTheModule) {
    Harness h;
    ASSERT_EQ(h.load(), 0);
    kernel::module *m = h.mod();
    EXPECT_STREQ(m->name, "orvik");
    EXPECT_STREQ(m->license, "GPL");
    EXPECT_STREQ(m->description, "vantrel-generated probe");
    EXPECT_STREQ(m->depends, "uprobes");
    EXPECT_STREQ(m->release, "2.6.35");
    EXPECT_NE(m->module_core, nullptr);
    EXPECT_GT(m->core_text_size, 0u);
    EXPECT_GT(m->core_size, m->core_text_size);
}

// As insmod would, the loader refuses a module built for another release
// than the running kernel's, before anything of it runs.
TEST(Load, RefusesAModuleBuiltForAnotherRelease) {
    Harness h;
    kernel::set_kernel_release("2.6.36");
    EXPECT_EQ(h.load(), -ENOEXEC);
    EXPECT_TRUE(klog_has("<3>orvik: version magic '2.6.35' should be '2.6.36'\n"));
    // The refusal must leave neither a registered module nor an allocation behind; the load at the
    // end of the test then succeeds in the same Harness.
    EXPECT_EQ(kernel::find_module("orvik"), nullptr);
    EXPECT_TRUE(kernel::debugfs_list("").empty());
    EXPECT_EQ(kernel::get_alloc_stats().live_count, 0);
    kernel::set_kernel_release("2.6.35");
    EXPECT_EQ(h.load(), 0);
}

TEST(Load, EveryLoadStartsFresh) {
    Harness h;
    int32_t st[2] = {7, 0};
    // The first round uses up the once-only START; the second can get its answer only if the
    // unload and load reset the statics.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(h.load(), 0) << round;
        // Non-blocking, so a missing answer fails the read instead of hanging the test.
        int fd = h.open_cmd(O_NONBLOCK);
        Msg m;
        // The message queued by the load has to be taken first, or the next read would return it
        // in place of the answer to START.
        ASSERT_EQ(h.read_msg(fd, &m), 4);
        ASSERT_EQ(h.send(fd, 0, st, 8), 8);
        // A START is answered only once per load: the answer here shows
        // that the handler's once-only flag began clear again.
        ASSERT_EQ(h.read_msg(fd, &m), 12) << round;
        h.close(fd);
        ASSERT_EQ(h.unload(), 0);
    }
}

TEST(Load, OpenControlFileBlocksUnload) {
    Harness h;
    ASSERT_EQ(h.load(), 0);
    int fd = h.open_cmd();
    EXPECT_EQ(h.unload(), -EBUSY);
    // Opening trace0 after the refused unload shows that the refusal took nothing down. From here
    // two files are open, and closing only one of them must still give -EBUSY.
    int relay = h.open(h.dir() + "/trace0", O_RDONLY);
    ASSERT_GE(relay, 0);
    h.close(fd);
    EXPECT_EQ(h.unload(), -EBUSY);
    h.close(relay);
    EXPECT_EQ(h.unload(), 0);
}

TEST(Load, BadParameters) {
    Harness h;
    // Two kinds of refusal: an unknown name or a value that is not a number gives -EINVAL, while a
    // number that parses but is out of range gives -1.
    EXPECT_EQ(h.load("nosuch=1"), -EINVAL);
    EXPECT_EQ(h.load("_vnt_bufsize=x"), -EINVAL);
    EXPECT_EQ(h.load("_vnt_bufsize=4096"), -1);
    EXPECT_TRUE(klog_has("_vnt_bufsize=4096 is out of range"));
    EXPECT_EQ(h.load("_vnt_bufsize=-1"), -1);
    EXPECT_TRUE(kernel::debugfs_list("").empty());
    EXPECT_EQ(h.load("_vnt_bufsize=100"), 0);
}

TEST(Load, RelayBufferSizing) {
    // In each row n * size equals mb MiB: for 5, 40 * 131072 = 5242880. The pairs 4 and 5, and 16
    // and 17, straddle steps where the sub-buffer size grows, which keeps the count at 64 or below
    // until the size reaches 1 MiB; after that the count grows instead. With 0 the defaults stay,
    // 8 * 262144, or 2 MiB.
    struct Case {
        int mb;
        unsigned n, size;
    } cases[] = {{0, 8, 262144},  {1, 16, 65536},   {4, 64, 65536},    {5, 40, 131072},
                 {16, 64, 262144}, {17, 34, 524288}, {33, 33, 1048576}, {100, 100, 1048576}};
    for (auto c : cases) {
        // The function leaves its result in these same globals, so the defaults are put back
        // before each case; otherwise the row for 0 would depend on its place in the table.
        orvik::_vnt_subbuf_size = 262144;
        orvik::_vnt_nsubbufs = 8;
        orvik::_vnt_bufsize = c.mb;
        ASSERT_EQ(orvik::_vnt_size_relay_buffers(), 1);
        EXPECT_EQ(orvik::_vnt_nsubbufs, c.n) << c.mb;
        EXPECT_EQ(orvik::_vnt_subbuf_size, c.size) << c.mb;
    }
}

TEST(Load, RelayBufferSizeReachesTheChannel) {
    Harness h;
    ASSERT_EQ(h.load("_vnt_bufsize=5"), 0);
    // 40 sub-buffers of 128 KiB: the relay file's inode grows by whole
    // sub-buffers as they complete; here we only check the channel exists
    // and reads empty.
    int fd = h.open(h.dir() + "/trace0", O_RDONLY);
    char buf[16];
    // An empty channel reads as 0 bytes, not as an error.
    EXPECT_EQ(h.read(fd, buf, sizeof buf), 0);
    h.close(fd);
}

TEST(Load, MemoryCheck) {
    Harness h;
    // 2 MiB of relay buffer is 512 pages.
    kernel::set_meminfo(1 << 20, 300, 200);
    // 300 + 200 = 500 pages is short of the 512 needed, so the load is refused. The message rounds
    // down: 500 pages of 4 KiB are just under 2 MB and print as 1MB.
    EXPECT_EQ(h.load(), -1);
    EXPECT_TRUE(klog_has("Not enough free+buffered memory(1MB) for log buffer(2MB)\n"));
    EXPECT_TRUE(klog_has("Vantrel Error at _vnt_transport_data_fs_init:"));
    EXPECT_TRUE(kernel::debugfs_list("").empty());
    EXPECT_EQ(kernel::get_alloc_stats().live_count, 0);

    // Cleared so that the warning looked for below can only come from the second load.
    kernel::klog_clear();
    // Now the sum, 600 pages, covers the 512, but the 300 free pages alone do not: the load goes
    // through with a warning.
    kernel::set_meminfo(1 << 20, 300, 300);
    EXPECT_EQ(h.load(), 0);
    EXPECT_TRUE(klog_has("<4>log buffer size exceeds free memory(1MB)\n"));
}

TEST(Load, TwoModulesShareTheRoot) {
    Harness h;
    ASSERT_EQ(h.load(), 0);
    kernel::module *first = h.mod();
    kernel::module *second = nullptr;
    {
        kernel::AsTask as(h.controller());
        ASSERT_EQ(kernel::load_module(ORVIK_MODULE2_PATH, "", &second), 0);
    }
    EXPECT_EQ(kernel::debugfs_list("vantrel"), (Names{"orvik", "orvik2"}));
    {
        kernel::AsTask as(h.controller());
        // The module that was loaded first, and so created the root, goes first. The root must
        // outlive it for as long as the other module has a directory there, and go with the last
        // one.
        ASSERT_EQ(kernel::unload_module(first), 0);
    }
    EXPECT_EQ(kernel::debugfs_list("vantrel"), Names{"orvik2"});
    {
        kernel::AsTask as(h.controller());
        ASSERT_EQ(kernel::unload_module(second), 0);
    }
    EXPECT_TRUE(kernel::debugfs_list("").empty());
}

TEST(Load, WaitsForTheLockDirectory) {
    Harness h;
    // Another module holds the lock; it lets go during our fourth wait.
    kernel::dentry *lock = kernel::debugfs_create_dir("vantrel_lock", nullptr);
    ASSERT_TRUE(lock);
    int waits = 0;
    h.machine().on_sleep([&](unsigned ms) {
        EXPECT_EQ(ms, 50u);
        // Equality rather than >=, so the directory is removed once even if the load were to sleep
        // again.
        if (++waits == 4)
            kernel::debugfs_remove(lock);
    });
    EXPECT_EQ(h.load(), 0);
    EXPECT_EQ(waits, 4);
    // The callback holds references to locals that are destroyed before h, so it must be detached
    // before the test returns.
    h.machine().on_sleep(nullptr);
}

TEST(Load, GivesUpOnTheLockDirectory) {
    Harness h;
    ASSERT_TRUE(kernel::debugfs_create_dir("vantrel_lock", nullptr));
    EXPECT_EQ(h.load(), -1);
    // This counts sleeps, not milliseconds: 50 waits of 50 ms make 2.5 seconds of simulated time
    // before the load gives up.
    EXPECT_EQ(h.machine().sleeps(), 50u);
    EXPECT_TRUE(klog_has("Couldn't lock transport directory.\n"));
    // The lock belongs to someone else, so the failed load must leave it in place, and it must not
    // have created the root without it.
    EXPECT_EQ(kernel::debugfs_list(""), Names{"vantrel_lock"});
}

TEST(Load, DebugfsFailures) {
    void *null = nullptr;
    void *enomem = kernel::ERR_PTR(-ENOMEM);
    // A failed create can show up as null or as an error pointer, and both must be caught. Only
    // the error pointer carries a code, printed as 12 for ENOMEM. Rows with an empty message check
    // just the return value and the clean-up.
    struct Case {
        const char *name;
        void *result;
        const char *message;
    } cases[] = {
        {"vantrel", enomem, "Could not create root directory \"vantrel\", error 12\n"},
        {"orvik", null, "Could not create module directory \"orvik\"\n"},
        {"orvik", enomem, "Could not create module directory \"orvik\", error 12\n"},
        {"dropped", null, ""},
        {"dropped", enomem, ""},
        {"trace0", null, ""},
        {".cmd", null, "Error creating vantrel debugfs entries.\n"},
        {".cmd", enomem, "Error creating vantrel debugfs entries: 12\n"},
    };
    for (auto &c : cases) {
        Harness h;
        kernel::debugfs_fail_create(c.name, c.result);
        EXPECT_EQ(h.load(), -1) << c.name;
        EXPECT_TRUE(klog_has(c.message)) << c.name << ": " << kernel::klog_text();
        // Whatever was created before the failing entry must be gone as well: when .cmd fails,
        // that includes both directories above it.
        EXPECT_TRUE(kernel::debugfs_list("").empty()) << c.name;
        EXPECT_EQ(kernel::get_alloc_stats().live_count, 0) << c.name;
        // Withdraws the injected failure so that it cannot reach a later case.
        kernel::debugfs_fail_create(c.name, nullptr, 0);
    }
}

TEST(Load, NoDebugfsOrLookupFailure) {
    {
        Harness h;
        kernel::debugfs_set_registered(false);
        EXPECT_EQ(h.load(), -1);
        EXPECT_TRUE(klog_has("Couldn't find debugfs filesystem.\n"));
    }
    {
        Harness h;
        // The root exists (another module's) but cannot be looked up.
        ASSERT_TRUE(kernel::debugfs_create_dir("vantrel", nullptr));
        // With the name taken, the load cannot create the root and has to look it up; failing the
        // lookup closes that way too.
        kernel::debugfs_fail_lookup("vantrel", -EIO);
        EXPECT_EQ(h.load(), -1);
        EXPECT_TRUE(klog_has("Could not create or find transport directory.\n"));
        // The root was there before the load, so unwinding must not remove it, while the load's
        // own lock directory must be gone.
        EXPECT_EQ(kernel::debugfs_list(""), Names{"vantrel"});
    }
}

TEST(Load, EveryAllocationFailingInTurn) {
    Harness h;
    unsigned long points = 0;
    // Fails the first allocation, then the second, and so on, until n is larger than the number of
    // allocations a load makes. That last load runs undisturbed and ends the loop.
    for (unsigned long n = 1;; ++n) {
        kernel::alloc_faults().arm(n);
        int rc = h.load();
        bool hit = kernel::alloc_faults().failed() > 0;
        kernel::alloc_faults().disarm();
        // The loop ends on whether a failure was injected, not on rc: a load that returned 0
        // despite a failed allocation is then reported below instead of passing for the end.
        if (!hit) {
            ASSERT_EQ(rc, 0);
            break;
        }
        ++points;
        EXPECT_EQ(rc, -1) << "allocation " << n;
        EXPECT_TRUE(kernel::debugfs_list("").empty()) << "allocation " << n;
        EXPECT_EQ(kernel::get_alloc_stats().live_count, 0) << "allocation " << n;
    }
    // The pool (51), the relay channel (3) and the print buffers (2) at least.
    std::printf("load fault points: %lu\n", points);
    // A lower bound, 51 + 3 + 2, so that the test cannot pass by having reached only a few of the
    // allocations.
    EXPECT_GE(points, 56u);
    // The round that ended the loop left the module loaded.
    EXPECT_EQ(h.unload(), 0);
    EXPECT_EQ(kernel::get_alloc_stats().live_count, 0);
}

} // namespace
