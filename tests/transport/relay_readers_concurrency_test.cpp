// Readers of the relay file on several threads at once (a second reader
// of trace0, as through a mount of the tree): each byte goes to exactly
// one of them, while a writer fills the buffer.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "kernel/percpu.h"
#include "runtime/print.h"
#include "runtime/transport/relay_v2.h"
#include "runtime/transport/transport.h"

using orvik_test::Harness;

namespace {

// Fixed-size records that tile a 64 KiB sub-buffer exactly (no padding),
// read in whole records: a record is never split between two readers.
constexpr size_t RECORD = 64;
constexpr int RECORDS = 12000; // fewer than the 16384 the ring holds
constexpr int READERS = 3;

TEST(RelayReaders, EachRecordReachesExactlyOneReader) {
    orvik::_vnt_bufsize = 1; // 16 sub-buffers of 64 KiB
    Harness h;
    ASSERT_EQ(h.init_static(), 0);
    int cmd = h.open_cmd(O_NONBLOCK); // attached: a full ring would refuse, not overwrite
    ASSERT_GE(cmd, 0);

    std::atomic<bool> written{false};
    std::vector<std::vector<int>> got(READERS);
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r) {
        readers.emplace_back([&, r] {
            int fd = h.open(h.dir() + "/trace0", O_RDONLY);
            ASSERT_GE(fd, 0);
            std::vector<char> buf(RECORD * 37);
            for (;;) {
                bool last = written.load();
                long n = h.read(fd, buf.data(), buf.size());
                ASSERT_GE(n, 0);
                ASSERT_EQ(size_t(n) % RECORD, 0u) << "a record split between reads";
                for (long at = 0; at < n; at += long(RECORD))
                    got[size_t(r)].push_back(std::atoi(buf.data() + at));
                if (n == 0 && last)
                    break;
                if (n == 0)
                    std::this_thread::yield();
            }
            h.close(fd);
        });
    }
    {
        kernel::AsTask as(h.controller(), 0);
        for (int i = 0; i < RECORDS; ++i) {
            orvik::_vnt_pbuf *pb = orvik::_vnt_this_pbuf();
            std::memset(pb->buf, ' ', RECORD);
            std::snprintf(pb->buf, RECORD, "%d", i);
            pb->len = uint32_t(RECORD);
            orvik::vnt_print_flush(pb);
        }
        orvik::_vnt_transport_data_fs_stop(); // flushes the last sub-buffer
    }
    written = true;
    for (auto &t : readers)
        t.join();

    EXPECT_EQ(kernel::atomic_read(&orvik::_vnt_relay_data.dropped), 0);
    std::vector<int> seen(RECORDS, 0);
    for (auto &records : got)
        for (int i : records) {
            ASSERT_GE(i, 0);
            ASSERT_LT(i, RECORDS);
            seen[size_t(i)]++;
        }
    for (int i = 0; i < RECORDS; ++i)
        ASSERT_EQ(seen[size_t(i)], 1) << "record " << i;
    h.close(cmd);
}

} // namespace
