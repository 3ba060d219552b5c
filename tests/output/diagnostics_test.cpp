// WARNING and ERROR lines on the control channel: exact bytes and lengths
// of the queued messages, the cut at 256 bytes, one newline only, and the
// exit flag.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>

#include "harness.h"
#include "kernel/percpu.h"
#include "runtime/io.h"
#include "runtime/print.h"
#include "runtime/transport/control.h"
#include "runtime/transport/transport.h"

using orvik_test::Harness;
using orvik_test::Msg;

namespace {

class Diagnostics : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(h.init_static(), 0);
        ctl = h.open_cmd(O_NONBLOCK);
        ASSERT_GE(ctl, 0);
        ASSERT_EQ(h.drain(ctl).size(), 1u); // VNT_TRANSPORT
    }
    void TearDown() override { h.close(ctl); }
    // The one message queued since the last call: its whole payload.
    std::string line() {
        std::vector<Msg> msgs = h.drain(ctl);
        EXPECT_EQ(msgs.size(), 1u);
        if (msgs.size() != 1)
            return "";
        EXPECT_EQ(msgs[0].type, uint32_t(orvik::VNT_OOB_DATA));
        return msgs[0].payload;
    }

    Harness h;
    int ctl = -1;
};

TEST_F(Diagnostics, QueuedLines) {
    const std::string c300(300, 'c');
    struct Case {
        int line;
        void (*emit)(const std::string &arg);
        std::string want; // the payload, NUL included
    } cases[] = {
        {__LINE__,
         [](const std::string &) {
             orvik::_vnt_warn("Number of errors: %d, skipped probes: %d\n", 2, 0);
         },
         std::string("WARNING: Number of errors: 2, skipped probes: 0\n\0", 49)},
        {__LINE__, [](const std::string &) { orvik::_vnt_warn("no newline"); },
         std::string("WARNING: no newline\n\0", 21)},
        {__LINE__, [](const std::string &) { orvik::_vnt_warn("%s", ""); },
         std::string("WARNING: \n\0", 11)},
        {__LINE__, [](const std::string &) { orvik::_vnt_warn("two\n\n"); },
         std::string("WARNING: two\n\n\0", 15)},
        {__LINE__, [](const std::string &) { orvik::_vnt_softerror("%s near %s", "a", "b"); },
         std::string("ERROR: a near b\n\0", 17)},
        {__LINE__, [](const std::string &) { orvik::_vnt_error("%s\n", "x"); },
         std::string("ERROR: x\n\0", 10)},
        {__LINE__, [](const std::string &s) { orvik::_vnt_warn("%s", s.c_str()); },
         "WARNING: " + std::string(245, 'c') + std::string("\n\0", 2)},
        {__LINE__, [](const std::string &s) { orvik::_vnt_softerror("%s", s.c_str()); },
         "ERROR: " + std::string(247, 'c') + std::string("\n\0", 2)},
        // Its own newline in the last place that fits: no second one.
        {__LINE__, [](const std::string &s) { orvik::_vnt_warn("%s\n", s.substr(0, 244).c_str()); },
         "WARNING: " + std::string(244, 'c') + std::string("\n\0", 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line);
        c.emit(c300);
        EXPECT_EQ(line(), c.want);
    }
    EXPECT_EQ(cases[6].want.size(), 256u);
    EXPECT_EQ(cases[7].want.size(), 256u);
}

TEST_F(Diagnostics, OnlyErrorSetsTheExitFlag) {
    orvik::_vnt_warn("w");
    orvik::_vnt_softerror("s");
    EXPECT_EQ(int(orvik::_vnt_exit_flag), 0);
    orvik::_vnt_error("e");
    EXPECT_EQ(int(orvik::_vnt_exit_flag), 1);
    EXPECT_EQ(h.drain(ctl).size(), 3u);
}

TEST_F(Diagnostics, ErrorWithThePoolEmptySetsTheFlagAndLosesTheLine) {
    int queued = 0;
    while (orvik::_vnt_ctl_write(orvik::VNT_OOB_DATA, const_cast<char *>("x"), 2) > 0)
        ++queued;
    EXPECT_EQ(queued, int(orvik::VNT_DEFAULT_BUFFERS));
    orvik::_vnt_error("lost %d", 1);
    EXPECT_EQ(int(orvik::_vnt_exit_flag), 1);
    std::vector<Msg> msgs = h.drain(ctl);
    ASSERT_EQ(msgs.size(), size_t(queued));
    for (const Msg &m : msgs)
        EXPECT_EQ(m.payload, std::string("x\0", 2));
}

// A line is composed in the log buffer of the CPU it is issued on, with
// preemption off only while it is.
TEST_F(Diagnostics, LogBufferIsPerCpu) {
    for (int cpu : {1, 0}) {
        kernel::AsTask as(h.controller(), cpu);
        orvik::_vnt_warn("cpu %d", cpu);
        EXPECT_EQ(kernel::preempt_count(), 0);
    }
    EXPECT_STREQ(kernel::per_cpu_ptr(orvik::Vnt_lbuf, 0), "WARNING: cpu 0\n");
    EXPECT_STREQ(kernel::per_cpu_ptr(orvik::Vnt_lbuf, 1), "WARNING: cpu 1\n");
    EXPECT_EQ(h.drain(ctl).size(), 2u);
}

// Before the buffers exist nothing is queued, but an error still asks for
// the end of the session.
TEST(DiagnosticsWithoutBuffers, ErrorStillSetsTheExitFlag) {
    sim::Machine machine(1);
    orvik::_vnt_warn("w");
    EXPECT_EQ(int(orvik::_vnt_exit_flag), 0);
    orvik::_vnt_error("e");
    EXPECT_EQ(int(orvik::_vnt_exit_flag), 1);
}

} // namespace
