// The relay data channel: reservations inside sub-buffers, padding, blocks
// too big, refusal and resumption with overwrite off, overwrite on, the
// dropped file, the wake-up timer, a reader that looks in the middle of a
// switch, and what a world notes of the writes since a mark.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "kernel/percpu.h"
#include "kernel/relay.h"
#include "kernel/user.h"
#include "runtime/print.h"
#include "runtime/transport/relay_v2.h"
#include "runtime/transport/transport.h"

using orvik_test::Harness;

namespace {

constexpr size_t SUB = 65536; // _vnt_bufsize=1: 16 sub-buffers of 64 KiB
constexpr size_t NSUB = 16;

class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        orvik::_vnt_bufsize = 1;
        ASSERT_EQ(h.init_static(), 0);
        ctl = h.open_cmd(O_NONBLOCK); // attached: overwrite off
        trace = h.open(h.dir() + "/trace0", O_RDONLY);
        ASSERT_GE(trace, 0);
        buf = orvik::_vnt_relay_data.rchan->buf[0];
    }
    void TearDown() override {
        h.close(trace);
        h.close(ctl);
    }
    // One flush of n bytes of `c` from CPU 0.
    void flush(size_t n, char c = 'x') {
        kernel::AsTask as(h.controller(), 0);
        orvik::_vnt_pbuf *pb = orvik::_vnt_this_pbuf();
        std::memset(pb->buf, c, n);
        pb->len = uint32_t(n);
        orvik::vnt_print_flush(pb);
    }
    std::string read_all() {
        std::string out;
        char chunk[8192];
        for (;;) {
            long n = h.read(trace, chunk, sizeof chunk);
            if (n <= 0)
                break;
            out.append(chunk, size_t(n));
        }
        return out;
    }
    int failures() { return kernel::atomic_read(&orvik::_vnt_transport_failures); }
    int dropped() { return kernel::atomic_read(&orvik::_vnt_relay_data.dropped); }
    Harness h;
    int ctl = -1, trace = -1;
    kernel::rchan_buf *buf = nullptr;
};

TEST_F(Relay, OneGlobalBufferForAllCpus) {
    auto *chan = orvik::_vnt_relay_data.rchan;
    EXPECT_EQ(chan->subbuf_size, SUB);
    EXPECT_EQ(chan->n_subbufs, NSUB);
    int cpu;
    for_each_possible_cpu(cpu) {
        EXPECT_EQ(chan->buf[cpu], chan->buf[0]);
    }
}

TEST_F(Relay, ExactFitThenPadding) {
    flush(SUB - 100, 'a');
    flush(100, 'b'); // exactly the space left
    EXPECT_EQ(size_t(buf->offset), SUB);
    EXPECT_EQ(size_t(buf->subbufs_produced), 0u);
    flush(300, 'c'); // starts the next sub-buffer
    EXPECT_EQ(size_t(buf->subbufs_produced), 1u);
    EXPECT_EQ(size_t(buf->padding[0]), 0u);
    flush(SUB - 300 - 200, 'd'); // 200 bytes left in sub-buffer 1
    flush(300, 'e');             // does not fit: 200 bytes of padding
    EXPECT_EQ(size_t(buf->padding[1]), 200u);
    EXPECT_EQ(size_t(buf->subbufs_produced), 2u);
    EXPECT_EQ(loff_t(buf->dentry->d_inode->i_size), loff_t(SUB + SUB - 200));
    std::string got = read_all();
    std::string want = std::string(SUB - 100, 'a') + std::string(100, 'b') +
                       std::string(300, 'c') + std::string(SUB - 500, 'd') +
                       std::string(300, 'e');
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(failures(), 0);
}

TEST_F(Relay, WholeSubBufferFitsOneMoreByteDoesNot) {
    flush(10);
    flush(SUB); // fits into a fresh sub-buffer
    EXPECT_EQ(size_t(buf->offset), SUB);
    EXPECT_EQ(failures(), 0);
    // A block larger than any sub-buffer is lost and counted once.
    {
        kernel::AsTask as(h.controller(), 0);
        void *entry = nullptr;
        unsigned long flags;
        spin_lock_irqsave(&orvik::_vnt_print_lock, flags);
        EXPECT_EQ(orvik::_vnt_data_write_reserve(SUB + 1, &entry), 0u);
        spin_unlock_irqrestore(&orvik::_vnt_print_lock, flags);
    }
    EXPECT_EQ(size_t(orvik::_vnt_relay_data.rchan->last_toobig), SUB + 1);
    EXPECT_EQ(dropped(), 0);
}

TEST_F(Relay, RefusedWhenFullThenResumes) {
    for (size_t i = 0; i < NSUB; ++i)
        flush(SUB, char('A' + i)); // fills every sub-buffer
    EXPECT_EQ(failures(), 0);
    flush(10, 'z'); // completing the 16th: no new sub-buffer is granted
    EXPECT_EQ(failures(), 1);
    EXPECT_EQ(dropped(), 1);
    flush(10, 'z');
    EXPECT_EQ(failures(), 2);
    EXPECT_EQ(dropped(), 2);
    // The controller consumes one sub-buffer; output resumes.
    char chunk[SUB];
    ASSERT_EQ(h.read(trace, chunk, SUB), long(SUB));
    EXPECT_EQ(chunk[0], 'A');
    flush(10, 'y');
    EXPECT_EQ(failures(), 2);
    std::string rest = read_all();
    ASSERT_EQ(rest.size(), (NSUB - 1) * SUB + 10);
    EXPECT_EQ(rest[0], 'B');
    EXPECT_EQ(rest.substr(rest.size() - 10), std::string(10, 'y'));
}

// What a world notes of one writer's writes from a mark on (the text a
// probe's handlers wrote): the bytes as written, from wherever the writer
// stood, across switches and their padding, over a refused write; none
// once the ring has gone round since the mark (they are not all there).
TEST_F(Relay, WrittenSinceAMark) {
    struct Case {
        const char *what;
        size_t at;                                  // the writer's offset at the mark
        std::vector<std::pair<size_t, char>> writes; // after it
        bool read_each;                             // the reader keeps up
        bool gone_round;
    } cases[] = {
        {"inside a sub-buffer", 10, {{100, 'a'}, {200, 'b'}}, false, false},
        {"over a switch and its padding", SUB - 50, {{40, 'a'}, {300, 'b'}}, false, false},
        {"over whole sub-buffers", 0, {{SUB - 1, 'a'}, {SUB, 'b'}, {5, 'c'}}, false, false},
        {"at the end of a full sub-buffer", SUB, {{7, 'a'}}, false, false},
        {"round the ring", 0, std::vector<std::pair<size_t, char>>(NSUB + 1, {SUB, 'r'}), true,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        read_all();
        // The writer to offset c.at of a sub-buffer (or the end of one).
        if (size_t(buf->offset) > c.at) {
            flush(SUB - size_t(buf->offset), '-');
            flush(c.at, '-'); // into the next
        } else {
            flush(c.at - size_t(buf->offset), '-');
        }
        ASSERT_EQ(size_t(buf->offset) % SUB, c.at % SUB);
        kernel::relay_mark m;
        kernel::relay_mark_now(&m);
        std::string want;
        for (auto [n, ch] : c.writes) {
            flush(n, ch);
            want.append(n, ch);
            if (c.read_each)
                read_all();
        }
        std::string since;
        kernel::relay_written_since(m, &since);
        EXPECT_EQ(since, c.gone_round ? "" : want);
    }
    EXPECT_EQ(failures(), 0);
}

// A reader on another CPU may look at the buffer at any moment of a
// writer's switch; the moment that matters is the one in which the switch
// that completes the last free sub-buffer asks whether it may start the
// next. The ring is full then, and the reader must take it for a refusal
// (all sub-buffers intact), not for a writer gone round the ring, which
// would skip the oldest sub-buffer unread. The channel's start callback
// stands for that reader: it reads the file from another thread there.
struct ReaderInTheSwitch {
    static inline kernel::rchan_callbacks *real = nullptr;
    static inline Harness *h = nullptr;
    static inline int fd = -1;
    static inline std::string seen;
    static int subbuf_start(kernel::rchan_buf *b, void *sub, void *prev, size_t pad) {
        int ok = real->subbuf_start(b, sub, prev, pad);
        if (!ok && seen.empty())
            std::thread([] {
                char chunk[SUB];
                for (long n; (n = h->read(fd, chunk, sizeof chunk)) > 0;)
                    seen.append(chunk, size_t(n));
            }).join();
        return ok;
    }
};

TEST_F(Relay, AReaderDuringTheSwitchThatFillsTheRingMissesNothing) {
    for (size_t i = 0; i < NSUB; ++i)
        flush(SUB, char('A' + i));
    auto *chan = orvik::_vnt_relay_data.rchan;
    kernel::rchan_callbacks spy = *chan->cb;
    spy.subbuf_start = ReaderInTheSwitch::subbuf_start;
    ReaderInTheSwitch::real = chan->cb;
    ReaderInTheSwitch::h = &h;
    ReaderInTheSwitch::fd = trace;
    ReaderInTheSwitch::seen.clear();
    chan->cb = &spy;
    flush(10, 'z'); // completes the 16th sub-buffer: refused
    chan->cb = ReaderInTheSwitch::real;
    EXPECT_EQ(failures(), 1);
    std::string want;
    for (size_t i = 0; i < NSUB; ++i)
        want += std::string(SUB, char('A' + i));
    std::string &got = ReaderInTheSwitch::seen;
    ASSERT_EQ(got.size(), want.size()) << "first byte read: " << (got.empty() ? '-' : got[0]);
    EXPECT_TRUE(got == want);
    EXPECT_EQ(read_all(), "");
}

TEST_F(Relay, OverwriteNeverDrops) {
    orvik::_vnt_transport_data_fs_overwrite(1);
    for (size_t i = 0; i < 3 * NSUB; ++i)
        flush(SUB, char('a' + i % 26));
    EXPECT_EQ(dropped(), 0);
    EXPECT_EQ(failures(), 0);
    // The reader finds the newest sub-buffers the ring still holds.
    std::string got = read_all();
    ASSERT_EQ(got.size(), (NSUB - 1) * SUB + SUB);
}

TEST_F(Relay, DroppedFileReadsInPieces) {
    for (size_t i = 0; i < NSUB; ++i)
        flush(SUB);
    for (int i = 0; i < 12; ++i)
        flush(10);
    int fd = h.open(h.dir() + "/dropped", O_RDONLY);
    char c[8] = {};
    EXPECT_EQ(h.read(fd, c, 1), 1);
    EXPECT_EQ(c[0], '1');
    EXPECT_EQ(h.read(fd, c, 8), 2);
    EXPECT_EQ(std::string(c, 2), "2\n");
    EXPECT_EQ(h.read(fd, c, 8), 0);
    h.close(fd);
}

TEST_F(Relay, StoppedChannelDiscards) {
    orvik::_vnt_transport_data_fs_stop();
    orvik::_vnt_transport_data_fs_stop(); // twice: nothing
    flush(100);
    EXPECT_EQ(failures(), 0);
    EXPECT_EQ(read_all(), "");
    orvik::_vnt_transport_data_fs_start(); // no way back from stopped
    EXPECT_EQ(orvik::_vnt_transport_get_state(), orvik::VNT_TRANSPORT_STOPPED);
}

TEST_F(Relay, StopFlushesThePartialSubBuffer) {
    flush(123, 'p');
    orvik::_vnt_transport_data_fs_stop();
    EXPECT_EQ(size_t(buf->subbufs_produced), 1u);
    EXPECT_EQ(read_all(), std::string(123, 'p'));
}

TEST_F(Relay, PartialSubBufferIsReadable) {
    flush(50, 'q');
    EXPECT_EQ(read_all(), std::string(50, 'q'));
    flush(20, 'r');
    EXPECT_EQ(read_all(), std::string(20, 'r'));
    EXPECT_EQ(size_t(buf->subbufs_consumed), 0u);
}

TEST_F(Relay, WakeupTimerWakesAWaitingReader) {
    // A reader waits on the buffer; completing a sub-buffer only marks the
    // wake-up, the timer delivers it within 3 ticks.
    buf->read_wait.sleepers.fetch_add(1); // a poller is waiting
    unsigned long before = buf->read_wait.wakeups.load();
    flush(SUB);
    flush(1);
    EXPECT_EQ(kernel::atomic_read(&orvik::_vnt_relay_data.wakeup), 1);
    EXPECT_EQ(buf->read_wait.wakeups.load(), before);
    h.machine().tick(3);
    EXPECT_EQ(kernel::atomic_read(&orvik::_vnt_relay_data.wakeup), 0);
    EXPECT_GT(buf->read_wait.wakeups.load(), before);
    buf->read_wait.sleepers.fetch_sub(1);
}

} // namespace
