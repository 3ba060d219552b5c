// The control file's protocol: framing of reads and writes, the message
// pool, START/EXIT, RELOCATION and TZINFO.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "runtime/sym.h"
#include "runtime/transport/control.h"
#include "runtime/transport/transport.h"

using orvik_test::Harness;
using orvik_test::Msg;

namespace {

// Each test starts attached, with the greeting read and the kernel log empty, so any message or
// log record it finds is its own. The descriptor is non-blocking, which lets -EAGAIN stand for an
// empty queue.
class Control : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(h.init_static(), 0);
        fd = h.open_cmd(O_NONBLOCK);
        ASSERT_GE(fd, 0);
        Msg m;
        ASSERT_EQ(h.read_msg(fd, &m), 4); // VNT_TRANSPORT
        kernel::klog_clear();
    }
    // A test that closes the descriptor itself sets fd to -1, which keeps it from being closed
    // twice here.
    void TearDown() override {
        if (fd >= 0)
            h.close(fd);
    }
    // The result counts payload bytes only: a bare message that is accepted gives 0, not 4.
    long raw_write(const std::string &bytes) { return h.write(fd, bytes.data(), bytes.size()); }
    // Builds a message as it goes over the file: the type as four bytes in host order, then the
    // payload with no length field. The length of the write alone tells where the payload ends.
    static std::string msg(uint32_t type, const std::string &payload = "") {
        std::string s(4, '\0');
        std::memcpy(s.data(), &type, 4);
        return s + payload;
    }
    Harness h;
    int fd = -1;
};

TEST_F(Control, WriteFraming) {
    struct Case {
        const char *what;
        std::string bytes;
        long result;
    } cases[] = {
        {"under four bytes", std::string(3, '\0'), 0},
        {"READY with a payload", msg(8, "xyz"), 3},
        {"READY bare", msg(8), 0},
        {"BULK", msg(7, "ab"), -EINVAL},
        {"SYSTEM is not accepted", msg(3), -EINVAL},
        {"one past the last type", msg(15), -EINVAL},
        {"a huge type", msg(0xffffffffu), -EINVAL},
        {"short TZINFO", msg(14, std::string(71, 'z')), 0},
        {"short START", msg(0, std::string(4, '\0')), 0},
    };
    // A result of 0 is ambiguous: a bare READY gives it, and so do writes too short to act on.
    // TZINFO needs 72 bytes, so 71 yields 0, and START needs 8, so 4 yields 0.
    for (auto &c : cases)
        EXPECT_EQ(raw_write(c.bytes), c.result) << c.what;
    EXPECT_NE(kernel::klog_text().find("invalid command type 15\n"), std::string::npos);
    // The type is printed as a signed number, so 0xffffffff appears as -1.
    EXPECT_NE(kernel::klog_text().find("invalid command type -1\n"), std::string::npos);
    // None of these queued anything.
    Msg m;
    EXPECT_EQ(h.read_msg(fd, &m), -EAGAIN);
}

TEST_F(Control, InvalidTypeIsReportedWithPrefix) {
    EXPECT_EQ(raw_write(msg(15)), -EINVAL);
    auto rec = kernel::klog_records();
    // The prefix and the text are separate log records. The count holds only because SetUp cleared
    // the log.
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].rfind("Vantrel Error at _vnt_ctl_write_cmd:", 0), 0u) << rec[0];
    EXPECT_EQ(rec[1], "invalid command type 15\n");
}

TEST_F(Control, StartIsAnsweredOnceWithItsTarget) {
    int32_t st[2] = {4242, 77};
    std::string payload(reinterpret_cast<char *>(st), 8);
    // A START of 8 bytes in all is too short: nothing happens, and a later
    // complete START is still acted on.
    EXPECT_EQ(raw_write(msg(0, payload.substr(0, 4))), 0);
    EXPECT_EQ(raw_write(msg(0, payload)), 8);
    Msg m;
    ASSERT_EQ(h.read_msg(fd, &m), 12);
    EXPECT_EQ(m.type, 0u);
    int32_t answer[2];
    std::memcpy(answer, m.payload.data(), 8);
    EXPECT_EQ(answer[0], 4242);
    // The first word comes back as sent, while the 77 in the second is answered with 0.
    EXPECT_EQ(answer[1], 0);
    // Bytes past the payload are taken and ignored; a second START gets no answer.
    EXPECT_EQ(raw_write(msg(0, payload + "extra")), 13);
    EXPECT_EQ(h.read_msg(fd, &m), -EAGAIN);
}

TEST_F(Control, ExitAnswersOnce) {
    EXPECT_EQ(raw_write(msg(1)), 0);
    Msg m;
    ASSERT_EQ(h.read_msg(fd, &m), 4);
    EXPECT_EQ(m.type, 1u);
    // The second EXIT is accepted with the same result as the first but queues no answer.
    EXPECT_EQ(raw_write(msg(1)), 0);
    EXPECT_EQ(h.read_msg(fd, &m), -EAGAIN);
    // A START after the session ended is taken but not answered.
    int32_t st[2] = {1, 0};
    EXPECT_EQ(raw_write(msg(0, std::string(reinterpret_cast<char *>(st), 8))), 8);
    EXPECT_EQ(h.read_msg(fd, &m), -EAGAIN);
}

TEST_F(Control, ReadTooSmallDropsTheMessage) {
    ASSERT_GT(orvik::_vnt_ctl_write(orvik::VNT_EXIT, nullptr, 0), 0);
    Msg m;
    // Three bytes cannot hold even the 4-byte type. The message has already left the queue when
    // the size is found too small, so its buffer has to go back to the pool; the loop below would
    // fail at i = 49 if it were lost.
    EXPECT_EQ(h.read_msg(fd, &m, 3), -EFAULT);
    EXPECT_NE(kernel::klog_text().find("Supplied buffer too small. count:3 len:4\n"),
              std::string::npos);
    EXPECT_EQ(h.read_msg(fd, &m), -EAGAIN); // dropped, not requeued
    // All 50 buffers are back: 50 writes succeed, the 51st finds none.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(orvik::_vnt_ctl_write(orvik::VNT_OOB_DATA, (void *)"x", 2), 6) << i;
    EXPECT_EQ(orvik::_vnt_ctl_write(orvik::VNT_OOB_DATA, (void *)"x", 2), -ENOMEM);
}

TEST_F(Control, CopyFaultOnReadDropsTheMessage) {
    ASSERT_GT(orvik::_vnt_ctl_write(orvik::VNT_EXIT, nullptr, 0), 0);
    // Makes the first copy to user space fail. As with a short buffer, the message is gone
    // afterwards.
    kernel::user_copy_faults().arm(1);
    Msg m;
    EXPECT_EQ(h.read_msg(fd, &m), -EFAULT);
    kernel::user_copy_faults().disarm();
    EXPECT_EQ(h.read_msg(fd, &m), -EAGAIN);
}

TEST_F(Control, CopyFaultOnWrite) {
    int32_t st[2] = {1, 0};
    std::string start = msg(0, std::string(reinterpret_cast<char *>(st), 8));
    kernel::user_copy_faults().arm(1); // the type word
    EXPECT_EQ(raw_write(start), -EFAULT);
    // The first copy, of the type word, now succeeds and the second fails. Had the session been
    // marked as started before the payload was copied, the complete START below would get no
    // answer and the last read would return -EAGAIN.
    kernel::user_copy_faults().arm(2); // the START payload: `started` stays clear
    EXPECT_EQ(raw_write(start), -EFAULT);
    kernel::user_copy_faults().disarm();
    EXPECT_EQ(raw_write(start), 8);
    Msg m;
    EXPECT_EQ(h.read_msg(fd, &m), 12);
}

TEST_F(Control, PayloadLimits) {
    char big[257] = {};
    // One byte over the limit gives 0, not a negative error, so callers must check for a result
    // above zero. The largest payload, 256 bytes, gives 260 with the type.
    EXPECT_EQ(orvik::_vnt_ctl_write(orvik::VNT_OOB_DATA, big, 257), 0);
    EXPECT_EQ(orvik::_vnt_ctl_write(orvik::VNT_OOB_DATA, big, 256), 260);
    Msg m;
    EXPECT_EQ(h.read_msg(fd, &m, 260), 260);
    EXPECT_EQ(m.payload.size(), 256u);
}

TEST_F(Control, PoolExhausted) {
    for (int i = 0; i < 50; ++i)
        ASSERT_GT(orvik::_vnt_ctl_write(orvik::VNT_OOB_DATA, (void *)"x", 2), 0);
    EXPECT_EQ(orvik::_vnt_ctl_write(orvik::VNT_OOB_DATA, (void *)"x", 2), -ENOMEM);
    // Taken as a baseline, so that only the sleeps of the send below are counted.
    unsigned long sleeps = h.machine().sleeps();
    kernel::AsTask as(h.controller());
    // Unlike _vnt_ctl_write, which fails at once, the send sleeps and tries again while the pool
    // is empty. It gives up after 50 sleeps, returns the last error and logs it; -12 is -ENOMEM.
    EXPECT_EQ(orvik::_vnt_ctl_send(orvik::VNT_EXIT, nullptr, 0), -ENOMEM);
    EXPECT_EQ(h.machine().sleeps() - sleeps, 50u);
    EXPECT_NE(kernel::klog_text().find("<3>ctl_send (type=1 len=0) failed: -12\n"),
              std::string::npos);
    // A too-long payload is logged with err 0.
    char big[300] = {};
    EXPECT_EQ(orvik::_vnt_ctl_send(orvik::VNT_OOB_DATA, big, 300), 0);
    EXPECT_NE(kernel::klog_text().find("<3>ctl_send (type=2 len=300) failed: 0\n"),
              std::string::npos);
}

TEST_F(Control, SendSucceedsOnceAReaderFreesABuffer) {
    for (int i = 0; i < 50; ++i)
        ASSERT_GT(orvik::_vnt_ctl_write(orvik::VNT_OOB_DATA, (void *)"x", 2), 0);
    int freed_at = 0;
    // The hook runs inside the sender's sleep and plays the reader. The first two sleeps free
    // nothing; on the third one message is read, its buffer returns to the pool and the next try
    // succeeds, so exactly 3 sleeps are expected.
    h.machine().on_sleep([&](unsigned) {
        if (++freed_at == 3) {
            Msg m;
            h.read_msg(fd, &m);
        }
    });
    kernel::AsTask as(h.controller());
    EXPECT_EQ(orvik::_vnt_ctl_send(orvik::VNT_EXIT, nullptr, 0), 4);
    EXPECT_EQ(h.machine().sleeps(), 3u);
    // The hook refers to locals of this test, so it must be removed before they go out of scope.
    h.machine().on_sleep(nullptr);
}

TEST_F(Control, Relocation) {
    orvik::_vnt_msg_relocation r{};
    std::strcpy(r.module, "hello");
    std::strcpy(r.reloc, ".note.gnu.build-id");
    r.address = 0x1234567808049000ull; // only the low 32 bits count
    std::string payload(reinterpret_cast<char *>(&r), sizeof r);
    EXPECT_EQ(raw_write(msg(9, payload)), 264);
    orvik::_vnt_module *m = orvik::_vnt_modules[0];
    // The build-id note section is stored in a field of its own, while other section names are
    // looked up in the module's sections. The upper half, 0x12345678, has been cut off.
    EXPECT_EQ(m->notes_sect, 0x08049000ul);

    std::strcpy(r.reloc, ".absolute");
    r.address = 0x1000;
    EXPECT_EQ(raw_write(msg(9, std::string(reinterpret_cast<char *>(&r), sizeof r))), 264);
    EXPECT_EQ(m->sections[0].static_addr, 0x1000ul);

    // Unknown module or section: nothing changes; names need not be terminated.
    std::memset(r.module, 'q', sizeof r.module);
    // A new address, so that a wrong match would show as 0x2000 in the checks below.
    r.address = 0x2000;
    EXPECT_EQ(raw_write(msg(9, std::string(reinterpret_cast<char *>(&r), sizeof r))), 264);
    std::strcpy(r.module, "hello");
    std::strcpy(r.reloc, ".text");
    EXPECT_EQ(raw_write(msg(9, std::string(reinterpret_cast<char *>(&r), sizeof r))), 264);
    EXPECT_EQ(m->sections[0].static_addr, 0x1000ul);
    EXPECT_EQ(m->notes_sect, 0x08049000ul);

    // The wrong size is logged; the write still takes the payload.
    EXPECT_EQ(raw_write(msg(9, payload.substr(0, 263))), 263);
    EXPECT_NE(kernel::klog_text().find("VNT_RELOCATE message size mismatch (264 vs 263)\n"),
              std::string::npos);
}

TEST_F(Control, TimeZone) {
    orvik::_vnt_msg_tzinfo tz{};
    tz.tz_gmtoff = -3600;
    std::memset(tz.tz_name, 'Z', sizeof tz.tz_name); // no NUL
    std::string payload(reinterpret_cast<char *>(&tz), sizeof tz);
    // 72 bytes of structure and 4 of "tail"; the extra bytes count in the result but are not used.
    EXPECT_EQ(raw_write(msg(14, payload + "tail")), 76);
    EXPECT_EQ(orvik::tz_gmtoff, uint64_t(-3600));
    // All 64 characters survive and the stored name is still terminated, although the sender gave
    // no NUL.
    EXPECT_EQ(std::string(orvik::tz_name), std::string(64, 'Z'));
    std::strcpy(tz.tz_name, "CET");
    EXPECT_EQ(raw_write(msg(14, std::string(reinterpret_cast<char *>(&tz), sizeof tz))), 72);
    // The Z bytes after the new NUL are still in the payload, but the stored name ends at "CET".
    EXPECT_EQ(std::string(orvik::tz_name), "CET");
}

TEST_F(Control, UnloadWithUnreadMessagesFreesThePool) {
    for (int i = 0; i < 10; ++i)
        orvik::_vnt_ctl_write(orvik::VNT_OOB_DATA, (void *)"x", 2);
    // The ten messages are still queued when the file closes, so unloading has to free them along
    // with the unused buffers. A live count of 0 shows that no allocation is left.
    h.close(fd);
    fd = -1;
    h.exit_static();
    EXPECT_EQ(kernel::get_alloc_stats().live_count, 0);
}

} // namespace
