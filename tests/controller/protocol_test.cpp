// The controller's side of the control protocol: its messages are the
// module's own records, and its writer copies no more than its buffer
// holds.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kernel/sched.h"
#include "protocol.h"
#include "session_support.h"

namespace {

// The module loaded and its .cmd open, as a controller has it.
class Protocol : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(h.init_static(), 0);
        fd = h.open_cmd(O_NONBLOCK);
        ASSERT_GE(fd, 0);
        orvik_test::Msg m;
        ASSERT_EQ(h.read_msg(fd, &m), 4); // VNT_TRANSPORT
    }
    void TearDown() override {
        if (fd >= 0)
            h.close(fd);
    }
    int write_msg(uint32_t type, const void *payload, size_t len) {
        kernel::AsTask as(h.controller());
        return orvik::ctl::write_msg(fd, type, payload, len);
    }
    orvik_test::Harness h;
    int fd = -1;
};

// A TZINFO padded to `len` bytes: taken whole up to the longest payload the
// controller sends; one byte more and the writer refuses it before copying
// anything, so the module sees nothing.
TEST_F(Protocol, PayloadsUpToTheWritersBufferAreWrittenLongerOnesRefused) {
    struct Case {
        size_t len;
        int result;
        bool arrives;
    } cases[] = {
        {sizeof(orvik::_vnt_msg_tzinfo), 0, true},
        {orvik::ctl::SEND_MAX, 0, true},
        {orvik::ctl::SEND_MAX + 1, -EINVAL, false},
        {4096, -EINVAL, false},
    };
    for (const Case &c : cases) {
        orvik::tz_name[0] = '\0';
        std::vector<char> payload(c.len, 0);
        orvik::_vnt_msg_tzinfo tz{};
        tz.tz_gmtoff = 3600;
        std::strcpy(tz.tz_name, "CET");
        std::memcpy(payload.data(), &tz, sizeof tz);
        EXPECT_EQ(write_msg(orvik::VNT_TZINFO, payload.data(), payload.size()), c.result)
            << c.len;
        EXPECT_EQ(std::string(orvik::tz_name), c.arrives ? "CET" : "") << c.len;
    }
}

// send_tzinfo's record reaches the module as sent: the offset, and the
// name cut to the 63 bytes its field holds.
TEST(ControllerProtocol, TimeZoneArrivesAsSent) {
    orvik_test::Session s;
    ASSERT_EQ(s.load(), 0);
    std::string longname(100, 'z');
    kernel::AsTask as(s.h.controller());
    ASSERT_EQ(s.ctl.send_tzinfo(-18000, "EST"), 0);
    EXPECT_EQ(int64_t(orvik::tz_gmtoff), -18000);
    EXPECT_STREQ(orvik::tz_name, "EST");
    ASSERT_EQ(s.ctl.send_tzinfo(7200, longname.c_str()), 0);
    EXPECT_EQ(int64_t(orvik::tz_gmtoff), 7200);
    EXPECT_EQ(std::string(orvik::tz_name), longname.substr(0, 63));
}

} // namespace
