// Formats fixed at compile time (_vnt_snprintf<"fmt">, _vnt_printf<"fmt">)
// against the engine reading the same format while it runs. Every case is
// formatted both ways into buffers of every size from 0 to past its output
// (result, bytes, NUL and the canaries behind), and through the measuring
// mode into a print buffer, empty and nearly full (so that the reservation
// flushes first). The script's own formats come first, with the values a
// probe can meet at the limits; then one case per feature of the parser.
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "runtime/print.h"
#include "runtime/vsprintf.h"
#include "runtime/vsprintf_fixed.h"
#include "sim/machine.h"

namespace {

// Fills the buffers before each call, so a byte the formatter never wrote, or wrote past its
// limit, differs from what the reference call left.
constexpr char CANARY = '\xA5';
// Has no NUL after its three bytes, so the conversions reading it must be bounded by count: the
// largest precision used with it is 3.
const char bytes3[] = {'\x01', '\xab', '\xff'};
const char *const null_ptr = nullptr;
// Not null, yet inside the first 4096 bytes of the address space: a bad pointer that a plain null
// test would let through.
const char *const low_ptr = reinterpret_cast<const char *>(4095);

const std::string s15(15, 'c');     // the longest command name
const std::string s255(255, 'd');   // the longest string_t text
const std::string s300(300, 'e');   // longer than a string_t
const std::string s8000(8000, 'f'); // near the print buffer's size
const char *const pp = "process(\"/opt/orvik/examples/hello\").function(\"main@/opt/orvik/"
                       "examples/hello.c:3\").call";

std::string image(const char *b, size_t n) {
    return std::string(b, n);
}

class FixedFormat : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(orvik::_vnt_print_init(), 0); }
    void TearDown() override { orvik::_vnt_print_cleanup(); }

    // The format text inside F drives the run-time engine, whose result is the reference for the
    // form compiled from F. A failed ASSERT leaves only this helper, so the caller's remaining
    // cases still run.
    template <orvik::vnt_format F, class... A> void same(int line, A... args) {
        const char *fmt = F.s;
        SCOPED_TRACE(testing::Message() << "line " << line << ": \"" << fmt << "\"");
        static std::vector<char> a(9000), b(9000);
        // Size 0 with a real pointer only measures. A null pointer would select the reserving mode
        // tested at the end.
        int full = orvik::_vnt_snprintf(a.data(), 0, fmt, args...);
        std::vector<size_t> sizes;
        // For "hello(1234)", 11 characters, this tries 0 to 13: size 11 loses the last character
        // to the NUL, 12 just fits.
        for (size_t n = 0; n <= size_t(full) + 2 && n <= 300; ++n)
            sizes.push_back(n);
        // Outputs longer than the sweep still get their exact boundary tested here. The check
        // below drops sizes that would not leave at least two canary bytes behind them.
        for (size_t n : {size_t(256), size_t(full), size_t(full) + 1, size_t(8192)})
            if (n + 1 < a.size())
                sizes.push_back(n);
        for (size_t size : sizes) {
            std::fill(a.begin(), a.end(), CANARY);
            std::fill(b.begin(), b.end(), CANARY);
            int ra = orvik::_vnt_snprintf(a.data(), size, fmt, args...);
            int rb = orvik::_vnt_snprintf<F>(b.data(), size, args...);
            ASSERT_EQ(rb, ra) << "size " << size;
            ASSERT_EQ(image(b.data(), b.size()), image(a.data(), a.size())) << "size " << size;
        }
        // Sizes that are negative as an int write nothing.
        EXPECT_EQ(orvik::_vnt_snprintf<F>(b.data(), size_t(INT_MAX) + 1, args...), 0);

        orvik::_vnt_pbuf *pb = orvik::_vnt_this_pbuf();
        for (uint32_t before : {0u, 100u, orvik::VNT_PRINT_BUF_SIZE - 10}) {
            pb->len = before;
            // Refilled before each of the two prints, so text left by the first cannot pass for
            // output of the second.
            std::memset(pb->buf, CANARY, sizeof pb->buf);
            orvik::_vnt_printf(fmt, args...);
            std::string want = image(pb->buf, sizeof pb->buf);
            uint32_t want_len = pb->len;

            pb->len = before;
            std::memset(pb->buf, CANARY, sizeof pb->buf);
            orvik::_vnt_printf<F>(args...);
            ASSERT_EQ(pb->len, want_len) << "after " << before;
            ASSERT_EQ(image(pb->buf, sizeof pb->buf), want) << "after " << before;
        }
        pb->len = 0;
        // The reserving mode of _vnt_snprintf itself, and its count.
        int ra = orvik::_vnt_snprintf(nullptr, 0, fmt, args...);
        // No canaries were laid for this mode, so only the bytes counted by len are compared.
        std::string want = image(pb->buf, pb->len);
        pb->len = 0;
        EXPECT_EQ(orvik::_vnt_snprintf<F>(nullptr, 0, args...), ra);
        EXPECT_EQ(image(pb->buf, pb->len), want);
        pb->len = 0;
    }

    // As a member it is built before SetUp sets up the print buffers and destroyed after TearDown
    // has released them.
    sim::Machine machine_{1};
};

// The format has to be a template argument, hence a macro; __VA_OPT__ drops the comma when no
// values follow, as in SAME("").
#define SAME(fmt, ...) same<fmt>(__LINE__ __VA_OPT__(, ) __VA_ARGS__)

TEST_F(FixedFormat, ThreadDescription) {
    for (const char *comm : {"", "hello", s15.c_str(), s255.c_str(), s300.c_str(), null_ptr})
        for (long long tid : {0LL, 1LL, 1234LL, 2147483647LL, -1LL, LLONG_MIN, LLONG_MAX})
            SAME("%s(%lld)", comm, tid);
}

TEST_F(FixedFormat, Indentation) {
    const std::string desc254 = s255.substr(1);
    // 999999 just fills the six columns; 1234567 and -123456 need seven, so the field has to grow.
    // A negative width from * means left-justified in C, and INT_MIN has no positive counterpart
    // as an int.
    for (long long us :
         {0LL, 5LL, 52LL, 999999LL, 1234567LL, -5LL, -123456LL, LLONG_MIN, LLONG_MAX})
        for (const char *desc : {"hello(1234)", "", s15.c_str(), desc254.c_str(), s255.c_str()})
            for (int width :
                 {0, 1, 2, 4, 100, 230, 243, 255, 256, 300, 9999, INT_MAX, -1, -3, INT_MIN})
                SAME("%6lld %s:%-*s", us, desc, width, "");
}

TEST_F(FixedFormat, ReturnValueAndEmptyField) {
    // Negative values show their 64-bit pattern: -1 gives 0xffffffffffffffff. The casts give the
    // braced list a single type.
    for (long long v :
         {0LL, 1LL, 42LL, -1LL, (long long)INT32_MIN, (long long)INT32_MAX, LLONG_MIN, LLONG_MAX})
        SAME("return=%#llx", v);
    SAME("");
}

// The longest line, from s255, s8000 and the return text, is 6+255+1+8000+1+25+1 = 8289
// characters, so size 8192 cuts it while it still fits the 9000-byte vectors.
TEST_F(FixedFormat, ProbeLines) {
    const std::string indent = "     0 hello(1234):" + std::string(200, ' ');
    for (const char *first : {"     0 hello(1234):", indent.c_str(), s255.c_str(), ""})
        for (const char *second : {pp, "main", "", s255.c_str(), s8000.c_str()})
            for (const char *third : {"", "return=0xffffffffffffffff"}) {
                SAME("USER, %s %s %s\n", first, second, third);
                SAME("USER %s %s %s\n", first, second, third);
            }
    SAME("USER, %s %s %s\n", null_ptr, low_ptr, "");
}

// The parser's cases, as in the engine's own tests.
TEST_F(FixedFormat, EveryFeature) {
    SAME("plain text");
    SAME("%d %i %u %o %x %X", -5, 5, -1, 8, 255, 255);
    SAME("%6lld|%-6d|%06d|%+d|% d|%+ d|%-+5d|%0-5d", 5LL, 5, -5, 5, 5, 5, 5, 5);
    SAME("%.0d|%.5d|%7.5d|%-7.5d|%08.3d", 0, 42, 42, 42, 42);
    SAME("%#llx|%#X|%#o|%#o|%#d|%#6x|%#06x|%-#6x|%#.4x", 0LL, 255, 8, 0, 5, 255, 255, 255, 255);
    SAME("%llo|%lx|%Ld|%llu", -1LL, 0x12345678, LLONG_MAX, -1LL);
    SAME("%p|%8p|%-8p|%010p|%.4p|%lp", 255LL, 255LL, 255LL, 255LL, 255LL, 255LL);
    SAME("%s|%.3s|%5.1s|%-6s|%-*s|%*s|%.*s|%.*s|%.s", "abc", "abcdef", "xyz", "abc", -3, "ab", 4,
         "ab", 2, "abcd", -1, "abcd", "abc");
    SAME("%s|%s|%.3s|%8s", null_ptr, low_ptr, null_ptr, nullptr);
    SAME("%c|%3c|%-3c|%03c|%c|%c%c%c", 65, 65, 65, 65, 0x141, 'x', 'y', 'z');
    SAME("%c", 0);
    SAME("%hd|%hu|%hi|%hd|%hx", 0xFFFF, 0xFFFF, 0x8000, 0x10005, -1);
    SAME("%hhd %d", 7);
    SAME("%b|%4b|%.4b|%2b|%-4.1b|%10.2b|%-10.2b|%2.4b|%.3b", 0x0102030405060708LL, 0x01020304LL,
         0x01020304LL, 258LL, 65LL, 258LL, 258LL, 0x01020304LL, 0x0102030405060708LL);
    SAME("ab%b", 0x0102030405060708LL);
    // A precision that is no byte count stays absent in the print buffer's
    // pass as well, however short the output it is reserved for.
    SAME("%2.14b~x", 258LL);
    SAME("%1.9b1234567", 65LL);
    SAME("%m|%.2m|%.4m|%3m|%-3m|%M|%.3M|%3M|%-8.3M", "abc", "abc", "ab\0c", "abc", "abc", bytes3,
         bytes3, bytes3, bytes3);
    SAME("%m|%.7m|%.7M|%.10m|%.9M", null_ptr, null_ptr, null_ptr, null_ptr, low_ptr);
    SAME("%0s|%0s|%04s|%-04s|%0.1s|%0m|%0M", "ab", "", "ab", "ab", "ab", "abc", bytes3);
    SAME("%5%|%-05%|100%%|%y|%-08.3y %d|%n %f %e %g %z|%ly", 5);
    SAME("%*%|%.*y|%*", 3, 4, 5);
    SAME("abc%");
    SAME("%-5");
    SAME("%l");
    SAME("%.3");
    SAME("%d%", 5);
    SAME("%4294967301d|%2147483648d|%.2147483648s|%*d", 7, 7, "abc", INT_MIN, 7);
    SAME("%9000d", 7);
    SAME("%.9000d|%-9000s|", 7, "x");
    SAME("%s%p%s%s", "", 0x080483e4LL, "", "");
}

} // namespace
