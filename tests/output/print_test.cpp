// Print buffers and their flush into the relay channel: strings never
// split between blocks, reservations that flush first, the channel stopped,
// blocks that start a new sub-buffer or do not fit one at all.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>

#include "harness.h"
#include "kernel/fault.h"
#include "runtime/print.h"
#include "runtime/transport/relay_v2.h"
#include "runtime/transport/transport.h"

using orvik_test::Harness;

namespace {

// n characters cycling through the alphabet from `first`.
std::string pattern(size_t n, char first = 'a') {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (first - 'a' + int(i % 26)) % 26);
    return s;
}

class Print : public ::testing::Test {
  protected:
    // A running channel of n sub-buffers of `subbuf` bytes.
    void start(unsigned subbuf = 65536, unsigned n = 8) {
        orvik::_vnt_bufsize = 0; // keeps the sizes set here
        orvik::_vnt_subbuf_size = subbuf;
        orvik::_vnt_nsubbufs = n;
        ASSERT_EQ(h.init_static(), 0);
        trace = h.open(h.dir() + "/trace0", O_RDONLY);
        ASSERT_GE(trace, 0);
        pb = orvik::_vnt_this_pbuf();
    }
    void TearDown() override {
        if (trace >= 0)
            h.close(trace);
    }
    std::string relay() {
        std::string out;
        char chunk[4096];
        long n;
        while ((n = h.read(trace, chunk, sizeof chunk)) > 0)
            out.append(chunk, size_t(n));
        return out;
    }
    std::string held() const { return std::string(pb->buf, pb->len); }
    static int failures() { return kernel::atomic_read(&orvik::_vnt_transport_failures); }

    Harness h;
    kernel::AsTask cpu0{h.controller(), 0}; // prints run on CPU 0
    int trace = -1;
    orvik::_vnt_pbuf *pb = nullptr;
};

TEST_F(Print, EmptyThingsChangeNothing) {
    start();
    orvik::vnt_print_flush(pb);
    orvik::_vnt_print("");
    orvik::_vnt_printf("%s", "");
    orvik::_vnt_printf("");
    EXPECT_EQ(pb->len, 0u);
    orvik::_vnt_print(pattern(8192).c_str());
    orvik::_vnt_print("");           // a full buffer takes an empty string
    orvik::_vnt_printf("%.0s", "x"); // and an empty format result
    EXPECT_EQ(pb->len, 8192u);
    EXPECT_EQ(relay(), "");
    EXPECT_EQ(failures(), 0);
}

// A string that ends exactly at 8192 stays; one byte more flushes the old
// content and starts the buffer with the whole string.
TEST_F(Print, StringAtTheEndOfTheBuffer) {
    start();
    std::string head = pattern(100);
    orvik::_vnt_print(head.c_str());
    orvik::_vnt_print(pattern(8092, 'x').c_str());
    EXPECT_EQ(relay(), "");
    EXPECT_EQ(held(), head + pattern(8092, 'x'));

    orvik::_vnt_print("z");
    EXPECT_EQ(relay(), head + pattern(8092, 'x'));
    EXPECT_EQ(held(), "z");

    orvik::_vnt_print(pattern(8192, 'q').c_str()); // 8193 bytes with the z
    EXPECT_EQ(relay(), "z");
    EXPECT_EQ(held(), pattern(8192, 'q'));
}

TEST_F(Print, StringLongerThanTheBufferKeepsItsFirst8192Bytes) {
    start();
    orvik::_vnt_print(pattern(100).c_str());
    std::string big = pattern(10000, 'k');
    orvik::_vnt_print(big.c_str());
    EXPECT_EQ(relay(), pattern(100));
    EXPECT_EQ(held(), big.substr(0, 8192));
    orvik::vnt_print_flush(pb);
    EXPECT_EQ(relay(), big.substr(0, 8192));
}

TEST_F(Print, PrintfThatDoesNotFitFlushesFirst) {
    start();
    std::string head = pattern(8000);
    orvik::_vnt_print(head.c_str());
    std::string s = pattern(190, 'm');
    orvik::_vnt_printf("%s-%d", s.c_str(), 7); // 192 bytes: exactly the room
    EXPECT_EQ(relay(), "");
    EXPECT_EQ(held(), head + s + "-7");

    orvik::_vnt_printf("[%s]", "ab"); // 4 bytes, no room: flush, then at 0
    EXPECT_EQ(relay(), head + s + "-7");
    EXPECT_EQ(held(), "[ab]");
}

TEST_F(Print, PrintfLongerThanTheBufferKeepsItsFirst8192Bytes) {
    start();
    orvik::_vnt_print("0123456789");
    std::string a = pattern(5000, 'a'), b = pattern(5000, 'n');
    orvik::_vnt_printf("%s%s", a.c_str(), b.c_str());
    EXPECT_EQ(relay(), "0123456789");
    EXPECT_EQ(held(), (a + b).substr(0, 8192));
}

// A binary unit cut by the end of a long output leaves NULs in the reserved
// bytes, not what the buffer held before.
TEST_F(Print, CutBinaryUnitLeavesNoStaleBytes) {
    start();
    std::memset(pb->buf, 'S', sizeof pb->buf);
    std::string s = pattern(8190);
    orvik::_vnt_printf("%s%b", s.c_str(), 0x4142434445464748LL);
    ASSERT_EQ(pb->len, 8192u);
    EXPECT_EQ(held(), s + std::string(2, '\0'));
}

TEST_F(Print, StoppedChannelDiscardsEverything) {
    start();
    orvik::_vnt_print("before");
    orvik::vnt_print_flush(pb);
    orvik::_vnt_transport_data_fs_stop();
    EXPECT_EQ(relay(), "before");

    orvik::_vnt_print(pattern(8000).c_str());
    orvik::_vnt_printf("%s", pattern(500).c_str()); // flushes the 8000
    EXPECT_EQ(held(), pattern(500));
    orvik::vnt_print_flush(pb);
    EXPECT_EQ(pb->len, 0u);
    EXPECT_EQ(relay(), "");
    EXPECT_EQ(failures(), 0);
}

// 200 bytes left in the current sub-buffer: a 300-byte block starts the next
// one and the 200 bytes stay padding, which the reader skips.
TEST_F(Print, BlockThatDoesNotFitStartsTheNextSubBuffer) {
    start(16384, 4);
    kernel::rchan_buf *rb = orvik::_vnt_relay_data.rchan->buf[0];
    std::string a = pattern(8092, 'a'), b = pattern(8092, 'b'), c = pattern(300, 'c');
    for (const std::string *s : {&a, &b, &c}) {
        orvik::_vnt_print(s->c_str());
        orvik::vnt_print_flush(pb);
    }
    EXPECT_EQ(size_t(rb->subbufs_produced), 1u);
    EXPECT_EQ(size_t(rb->padding[0]), 200u);
    EXPECT_EQ(size_t(rb->offset), 300u);
    EXPECT_EQ(relay(), a + b + c);
    EXPECT_EQ(failures(), 0);
}

TEST_F(Print, BlockLargerThanASubBufferIsOneFailure) {
    start(4096, 4);
    orvik::_vnt_print(pattern(5000).c_str());
    orvik::vnt_print_flush(pb);
    EXPECT_EQ(failures(), 1);
    EXPECT_EQ(size_t(orvik::_vnt_relay_data.rchan->last_toobig), 5000u);
    EXPECT_EQ(pb->len, 0u);
    orvik::_vnt_printf("%d", 42);
    orvik::vnt_print_flush(pb);
    EXPECT_EQ(relay(), "42");
    EXPECT_EQ(failures(), 1);
}

// Requests outside 1..8192 reserve nothing; valid ones flush when needed.
TEST_F(Print, ReserveBytes) {
    start();
    orvik::_vnt_print("abc");
    for (int bad : {0, -1, 8193, 1 << 30})
        EXPECT_EQ(orvik::_vnt_reserve_bytes(bad), nullptr) << bad;
    EXPECT_EQ(held(), "abc");
    EXPECT_EQ(orvik::_vnt_reserve_bytes(8189), pb->buf + 3);
    EXPECT_EQ(pb->len, 8192u);
    EXPECT_EQ(relay(), "");
    EXPECT_EQ(orvik::_vnt_reserve_bytes(8192), pb->buf); // flushes the full buffer
    EXPECT_EQ(relay().size(), 8192u);
    EXPECT_EQ(pb->len, 8192u);
}

// Each CPU has its own buffer; a flush sends only the buffer it is given.
TEST_F(Print, BuffersArePerCpu) {
    start();
    orvik::_vnt_print("zero");
    {
        kernel::AsTask cpu1(h.controller(), 1);
        orvik::_vnt_printf("%s", "one");
        orvik::vnt_print_flush(orvik::_vnt_this_pbuf());
    }
    EXPECT_EQ(relay(), "one");
    EXPECT_EQ(held(), "zero");
}

TEST(PrintInit, FailedAllocationLeavesNothing) {
    sim::Machine machine(2);
    for (unsigned long nth : {1ul, 2ul}) {
        long live = kernel::get_alloc_stats().live_count;
        kernel::alloc_faults().arm(nth);
        EXPECT_EQ(orvik::_vnt_print_init(), -1) << nth;
        kernel::alloc_faults().disarm();
        EXPECT_EQ(orvik::Vnt_pbuf, nullptr);
        EXPECT_EQ(orvik::Vnt_lbuf, nullptr);
        EXPECT_EQ(kernel::get_alloc_stats().live_count, live);
    }
    ASSERT_EQ(orvik::_vnt_print_init(), 0);
    orvik::_vnt_print_cleanup();
    orvik::_vnt_print_cleanup(); // a second cleanup finds nothing to free
    EXPECT_EQ(orvik::Vnt_pbuf, nullptr);
    // Without buffers printing does nothing rather than crash.
    orvik::_vnt_print("x");
    orvik::_vnt_printf("%d", 1);
    EXPECT_EQ(orvik::_vnt_reserve_bytes(1), nullptr);
}

} // namespace
