// A handler still running when the session ends, by EXIT or by a START
// that fails: what it uses (the CPU's context) stays until it has left,
// however long it takes. The handler is a thread of the test inside an
// atomic section on CPU 1, as a probe handler runs; it leaves once the
// ending thread has yielded a few times (it waits for it), or at the end
// of the ending call if that never waited.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "generated/context.h"
#include "generated/state.h"
#include "kernel/smp.h"
#include "runtime/task_finder.h"
#include "session_support.h"

using orvik_test::Session;

namespace {

class RunningHandler {
  public:
    explicit RunningHandler(Session &s) : s_(s) {
        // Counted once the session has made the contexts: the yields of
        // an ending that waits for the handler.
        s_.h.machine().on_yield([this] {
            if (orvik::contexts[1] && ++yields_ == 5)
                leave_ = true;
        });
        thread_ = std::thread([this] {
            kernel::set_smp_processor_id(1);
            kernel::preempt_disable();
            inside_ = true;
            while (!leave_.load())
                std::this_thread::yield();
            // Still inside: what the session gave the CPU must be there.
            context_there_ = orvik::contexts[1] != nullptr;
            kernel::preempt_enable();
        });
        while (!inside_.load())
            std::this_thread::yield();
    }
    // The ending call has returned: the handler leaves now if it had not.
    void ended() {
        leave_ = true;
        thread_.join();
        s_.h.machine().on_yield(nullptr);
    }
    bool context_was_there() const { return context_there_.load(); }
    int yields() const { return yields_.load(); }

  private:
    Session &s_;
    std::atomic<bool> inside_{false}, leave_{false}, context_there_{false};
    std::atomic<int> yields_{0};
    std::thread thread_;
};

TEST(GraceConcurrency, EndingASessionWaitsForARunningHandler) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    ASSERT_EQ(s.start(0), 0);
    ASSERT_NE(orvik::contexts[1], nullptr);
    RunningHandler h(s);
    s.stop();
    h.ended();
    EXPECT_TRUE(h.context_was_there()) << "the stop freed the context under a running handler";
    EXPECT_GE(h.yields(), 5);
    EXPECT_EQ(orvik::contexts[1], nullptr);
    EXPECT_EQ(kernel::atomic_read(&orvik::session_state), orvik::VANT_SESSION_STOPPED);
    EXPECT_EQ(s.out, "end of tracing\n");
}

// A START that fails after its contexts were made (the task finder is
// running already) unwinds them only once the handler has left.
TEST(GraceConcurrency, AFailedStartWaitsForARunningHandler) {
    Session s;
    ASSERT_EQ(s.load(), 0);
    {
        kernel::AsTask as(s.h.controller());
        ASSERT_EQ(orvik::vant_start_task_finder(), 0);
    }
    RunningHandler h(s);
    EXPECT_EQ(s.start(0), -1);
    h.ended();
    EXPECT_TRUE(h.context_was_there()) << "the failed start freed the context under a running "
                                          "handler";
    EXPECT_GE(h.yields(), 5);
    EXPECT_EQ(orvik::contexts[1], nullptr);
    EXPECT_EQ(kernel::atomic_read(&orvik::session_state), orvik::VANT_SESSION_STOPPED);
    {
        kernel::AsTask as(s.h.controller());
        orvik::vant_stop_task_finder();
    }
    s.stop();
}

} // namespace
