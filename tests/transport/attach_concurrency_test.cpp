// Attachment of the controller to .cmd: one opener at a time, the work
// timer, overwrite mode while detached, and exactly one exit request.
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>

#include "harness.h"
#include "kernel/user.h"
#include "runtime/io.h"
#include "runtime/transport/control.h"
#include "runtime/transport/relay_v2.h"
#include "runtime/transport/transport.h"

using orvik_test::Harness;
using orvik_test::Msg;

namespace {

// Every test gets a freshly initialised Harness, attaches through .cmd, moves the simulated clock
// with tick(), and judges the result by the message types queued since the last look. Time passes
// for the work timer in these ticks, so the tick counts in the tests are exact.
class Attach : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(h.init_static(), 0); }
    // Only the first successful open reads a message away, so that types() later shows just what
    // the test caused. A reattach reads nothing, otherwise it could swallow a message the test is
    // looking for. A failed open returns its negative error and leaves first_ set.
    int attach() {
        int fd = h.open_cmd(O_NONBLOCK);
        Msg m;
        if (fd >= 0 && first_) {
            h.read_msg(fd, &m); // VNT_TRANSPORT
            first_ = false;
        }
        return fd;
    }
    // The answer is 12 bytes, a 4-byte type and 8 bytes of payload, and is consumed here. A failed
    // ASSERT leaves only this helper, not the calling test.
    void start(int fd) {
        int32_t st[2] = {0, 0};
        ASSERT_EQ(h.send(fd, orvik::VNT_START, st, 8), 8);
        Msg m;
        ASSERT_EQ(h.read_msg(fd, &m), 12);
    }
    // A thread that reads a message from fd into *got, once it sleeps
    // in that read.
    std::thread blocked_reader(int fd, std::atomic<long> *got) {
        std::thread reader([this, fd, got] {
            Msg r;
            *got = h.read_msg(fd, &r);
        });
        // Without this wait the message or signal could arrive before the reader sleeps, and the
        // wake-up would go untested. The descriptor must be blocking: a read that returns at once
        // may never be seen on the queue, and this loop would not end.
        while (!kernel::waitqueue_active(&orvik::_vnt_ctl_wq))
            std::this_thread::yield();
        return reader;
    }
    std::vector<uint32_t> types(int fd) {
        std::vector<uint32_t> t;
        for (auto &m : h.drain(fd))
            t.push_back(m.type);
        return t;
    }
    Harness h;
    bool first_ = true;
};

TEST_F(Attach, OneControllerAtATime) {
    int fd = attach();
    ASSERT_GE(fd, 0);
    // The refused open must not disturb the count, which is still 1 on the next line.
    EXPECT_EQ(h.open_cmd(), -EBUSY);
    EXPECT_EQ(kernel::atomic_read(&orvik::_vnt_ctl_attached), 1);
    EXPECT_TRUE(kernel::timer_pending(&orvik::_vnt_ctl_work_timer));
    h.close(fd);
    EXPECT_EQ(kernel::atomic_read(&orvik::_vnt_ctl_attached), 0);
    EXPECT_FALSE(kernel::timer_pending(&orvik::_vnt_ctl_work_timer));
    fd = attach();
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(kernel::timer_pending(&orvik::_vnt_ctl_work_timer));
    h.close(fd);
}

TEST_F(Attach, ModeKeepsOtherUsersOut) {
    kernel::task_struct *other = h.machine().user_task("intruder", 1001, 1001);
    kernel::AsTask as(other);
    // Nobody is attached here, so the refusal comes from the file mode and cannot be mistaken for
    // -EBUSY.
    EXPECT_EQ(kernel::user::open(h.cmd_path().c_str(), O_RDWR), -EACCES);
    EXPECT_EQ(kernel::user::open((h.dir() + "/trace0").c_str(), O_RDONLY), -EACCES);
    // dropped is world-readable.
    int fd = kernel::user::open((h.dir() + "/dropped").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    kernel::user::close(fd);
}

TEST_F(Attach, OverwriteWhileDetached) {
    int fd = attach();
    EXPECT_EQ(orvik::_vnt_relay_data.overwrite_flag, 0);
    h.close(fd);
    EXPECT_EQ(orvik::_vnt_relay_data.overwrite_flag, 1);
    fd = attach();
    EXPECT_EQ(orvik::_vnt_relay_data.overwrite_flag, 0);
    // With the exit flag set, detaching keeps overwrite off.
    orvik::_vnt_exit_flag = 1;
    h.close(fd);
    EXPECT_EQ(orvik::_vnt_relay_data.overwrite_flag, 0);
}

TEST_F(Attach, OneExitRequestPerExitFlag) {
    int fd = attach();
    start(fd);
    {
        kernel::AsTask as(h.controller());
        orvik::_vnt_error("boom");
    }
    // Four ticks are too few for the work timer to run, so only the error text is queued. The
    // fifth tick brings the request.
    h.machine().tick(4);
    EXPECT_EQ(types(fd), (std::vector<uint32_t>{orvik::VNT_OOB_DATA}));
    h.machine().tick(1);
    EXPECT_EQ(types(fd), (std::vector<uint32_t>{orvik::VNT_REQUEST_EXIT}));
    h.machine().tick(50);
    EXPECT_TRUE(types(fd).empty());
    h.close(fd);
}

TEST_F(Attach, ExitRequestWaitsForTheController) {
    int fd = attach();
    start(fd);
    h.close(fd);
    orvik::_vnt_exit_flag = 1;
    h.machine().tick(20); // detached: no timer, no request
    fd = attach();
    // The session started before the close still counts, but reattaching queues nothing by itself.
    // The request comes with the timer's next run, five ticks later.
    EXPECT_TRUE(types(fd).empty());
    h.machine().tick(5);
    EXPECT_EQ(types(fd), (std::vector<uint32_t>{orvik::VNT_REQUEST_EXIT}));
    h.close(fd);
}

TEST_F(Attach, NoExitRequestWithoutAStartedSession) {
    int fd = attach();
    orvik::_vnt_exit_flag = 1;
    // Twenty ticks cover several timer runs, so the flag alone, without a START, is not enough.
    h.machine().tick(20);
    EXPECT_TRUE(types(fd).empty());
    h.close(fd);
}

TEST_F(Attach, ExitRequestAfterExitWhileStillAttached) {
    int fd = attach();
    start(fd);
    ASSERT_EQ(h.send(fd, orvik::VNT_EXIT), 0);
    EXPECT_EQ(types(fd), (std::vector<uint32_t>{orvik::VNT_EXIT}));
    // The test never sets the exit flag itself; the EXIT message is enough to bring a request at
    // the next timer run.
    h.machine().tick(5);
    EXPECT_EQ(types(fd), (std::vector<uint32_t>{orvik::VNT_REQUEST_EXIT}));
    h.close(fd);
}

TEST_F(Attach, ExitRequestRetriedWhenThePoolIsEmpty) {
    int fd = attach();
    start(fd);
    for (int i = 0; i < 50; ++i)
        ASSERT_GT(orvik::_vnt_ctl_write(orvik::VNT_OOB_DATA, (void *)"x", 2), 0);
    orvik::_vnt_exit_flag = 1;
    h.machine().tick(5); // no buffer: nothing sent, tried again later
    // Exactly 50 messages show that the request found no buffer. Draining them frees the pool for
    // the next run.
    ASSERT_EQ(h.drain(fd).size(), 50u);
    h.machine().tick(5);
    EXPECT_EQ(types(fd), (std::vector<uint32_t>{orvik::VNT_REQUEST_EXIT}));
    h.machine().tick(10);
    EXPECT_TRUE(types(fd).empty());
    h.close(fd);
}

TEST_F(Attach, BlockingReadWokenByTheWorkTimer) {
    int fd = h.open_cmd(); // blocking
    Msg m;
    ASSERT_EQ(h.read_msg(fd, &m), 4);
    std::atomic<long> got{0};
    std::thread reader = blocked_reader(fd, &got);
    // Queued without a wake-up: the reader sleeps until the next tick.
    ASSERT_GT(orvik::_vnt_ctl_write(orvik::VNT_OOB_DATA, (void *)"hi", 3), 0);
    h.machine().tick(5);
    reader.join();
    // 4 bytes of type plus "hi" with its NUL.
    EXPECT_EQ(got.load(), 7);
    h.close(fd);
}

TEST_F(Attach, SignalEndsABlockingRead) {
    int fd = h.open_cmd(); // blocking
    Msg m;
    ASSERT_EQ(h.read_msg(fd, &m), 4);
    std::atomic<long> got{0};
    std::thread reader = blocked_reader(fd, &got);
    kernel::send_signal(h.controller());
    reader.join();
    EXPECT_EQ(got.load(), -ERESTARTSYS);
    // A signal left pending could interrupt later calls made as the controller.
    kernel::clear_signal(h.controller());
    h.close(fd);
}

} // namespace
