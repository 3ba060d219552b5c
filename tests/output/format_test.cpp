// The format engine, one case per line, grouped by feature. Every case runs
// twice: into a 256-byte buffer (returned length, bytes, NUL, untouched
// canary behind it) and through _vnt_printf into a print buffer, whose
// measuring pass must come to exactly the same bytes.
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

#include "runtime/print.h"
#include "runtime/vsprintf.h"
#include "sim/machine.h"

namespace {

// None of the expected outputs contains this byte, so a stray write shows up as a changed canary.
constexpr char CANARY = '\xA5';
// There is no NUL at the end, so cases that use this array must ask for three bytes at most.
const char bytes3[] = {'\x01', '\xab', '\xff'};
const char *const null_ptr = nullptr;
// Address 4095 is not null, yet the cases expect it to print as <NULL>, just like a null pointer.
const char *const low_ptr = reinterpret_cast<const char *>(4095);

class Format : public ::testing::Test {
  protected:
    // machine_ is a member, so it exists before the buffers are allocated here and outlives their
    // cleanup in TearDown.
    void SetUp() override { ASSERT_EQ(orvik::_vnt_print_init(), 0); }
    void TearDown() override { orvik::_vnt_print_cleanup(); }

    // Takes the arguments by value because both passes use them. The caller's line goes into the
    // trace since a failure would otherwise point only into this helper. A failed ASSERT leaves
    // the helper, not the test, so later cases still run.
    template <class... A> void expect(int line, std::string_view want, const char *fmt, A... args) {
        SCOPED_TRACE(testing::Message() << "line " << line << ": \"" << fmt << "\"");
        // The call is told 256, so the last 44 bytes catch writes beyond the stated size.
        char buf[300];
        std::memset(buf, CANARY, sizeof buf);
        int n = orvik::_vnt_snprintf(buf, 256, fmt, args...);
        // Fatal because n indexes buf in the checks below.
        ASSERT_EQ(n, int(want.size()));
        EXPECT_EQ(std::string_view(buf, size_t(n)), want);
        EXPECT_EQ(buf[n], '\0');
        // For a 5-byte result this compares the 294 bytes after the NUL, including those the call
        // was allowed to use.
        EXPECT_EQ(std::string(buf + n + 1, sizeof buf - size_t(n) - 1),
                  std::string(sizeof buf - size_t(n) - 1, CANARY));

        orvik::_vnt_pbuf *pb = orvik::_vnt_this_pbuf();
        // Resetting the length drops the previous case's output without a flush, so every case
        // starts at offset 0.
        pb->len = 0;
        std::memset(pb->buf, CANARY, sizeof pb->buf);
        orvik::_vnt_printf(fmt, args...);
        ASSERT_EQ(pb->len, want.size());
        EXPECT_EQ(std::string_view(pb->buf, pb->len), want);
        EXPECT_EQ(pb->buf[pb->len], CANARY); // no NUL in the print buffer
    }

    sim::Machine machine_{1};
};

// want is a string literal and may hold NUL bytes.
#define F(want, ...) expect(__LINE__, std::string_view(want, sizeof(want) - 1), __VA_ARGS__)

TEST_F(Format, Integers) {
    F("", "");
    F("plain text", "plain text");
    F("5", "%d", 5);
    F("-5", "%i", -5);
    F("     5", "%6lld", 5LL);
    F("    -5", "%6lld", -5LL);
    F("5     |", "%-6d|", 5);
    // Zeros go between sign and digits, and the sign counts towards the width: one sign plus five
    // digits make 6.
    F("-00005", "%06d", -5);
    F("2147483647", "%d", INT_MAX);
    F("-2147483648", "%d", INT_MIN);
    F("4294967295", "%u", -1);
    F("-1", "%ld", -1);
    // A single l still means 32 bits: the int -1 prints as 4294967295, while ll on the next line
    // gives the 64-bit value.
    F("4294967295", "%lu", -1);
    F("18446744073709551615", "%llu", -1LL);
    F("-9223372036854775808", "%lld", LLONG_MIN);
    F("9223372036854775807", "%Ld", LLONG_MAX);
    // Standard C prints nothing for zero with precision 0; this engine prints the digit.
    F("0", "%.0d", 0);
    F("00042", "%.5d", 42);
    // Precision counts digits only, so four digits and the sign make five characters.
    F("-0042", "%.4d", -42);
    F("  00042", "%7.5d", 42);
    F("00042  ", "%-7.5d", 42);
    // The zero flag stays in force beside a precision, where standard C would ignore it and pad
    // with spaces.
    F("00000042", "%08.3d", 42);
    F("1 2 3", "%d %lld %d", 1, 2LL, 3);
    // The star takes the width 2 from the arguments, and the empty string becomes two spaces.
    F("    12 main:  ", "%6lld %s:%-*s", 12LL, "main", 2, "");
    F("main(3)", "%s(%lld)", "main", 3LL);
}

TEST_F(Format, SignsAndFlags) {
    F("+5", "%+d", 5);
    F("-5", "%+d", -5);
    F("+0", "%+d", 0);
    F(" 5", "% d", 5);
    F("-5", "% d", -5);
    // Plus wins over space in either order.
    F("+5", "%+ d", 5);
    F("+5", "% +d", 5);
    // Sign flags have no effect on unsigned conversions.
    F("5", "%+u", 5);
    F("5", "% x", 5);
    F("   +5", "%+5d", 5);
    F("+0005", "%+05d", 5);
    F("+5   ", "%-+5d", 5);
    // Minus cancels the zero flag, whichever comes first.
    F("5    ", "%-05d", 5);
    F("5    ", "%0-5d", 5);
    F("  -5", "%4d", -5);
    F("-5", "%1d", -5);
}

TEST_F(Format, BasesAndSpecial) {
    F("ff", "%x", 255);
    F("FF", "%X", 255);
    F("377", "%o", 255);
    // Zero keeps its 0x prefix here, unlike in standard C.
    F("0x0", "%#llx", 0LL);
    F("0xff", "%#llx", 255LL);
    F("0XFF", "%#X", 255);
    F("010", "%#o", 8);
    // The octal prefix is added even when the only digit is already 0.
    F("00", "%#o", 0);
    F("5", "%#d", 5);
    F("ffffffff", "%x", -1);
    F("ffffffffffffffff", "%llx", -1LL);
    F("0xffffffffffffffff", "%#llx", -1LL);
    F("1777777777777777777777", "%llo", -1LL);
    F("12345678", "%lx", 0x12345678);
    F("  0xff", "%#6x", 255);
    // The width includes the prefix: 0x and four digits make 6. With a precision, as in %#.4x
    // below, only the digits are counted.
    F("0x00ff", "%#06x", 255);
    F("0xff  |", "%-#6x|", 255);
    F("0x00ff", "%#.4x", 255);
    F("   0377", "%#7o", 255);
    F("return=0x2a", "return=%#llx", 42LL);
}

TEST_F(Format, Pointer) {
    F("0xff", "%p", 255LL);
    F("0x0", "%p", 0LL);
    F("0x80483e4", "%p", 0x080483e4LL);
    F("0xffffffffffffffff", "%p", -1LL);
    F("0xff x", "%p %s", 255LL, "x");
    F("    0xff", "%8p", 255LL);
    F("0xff    |", "%-8p|", 255LL);
    // Two of the ten columns go to 0x, which leaves eight digits.
    F("0x000000ff", "%010p", 255LL);
    F("0x00ff", "%.4p", 255LL);
    F("0xff", "%lp", 255LL);
}

TEST_F(Format, StringsAndPrecision) {
    F("abc", "%s", "abc");
    F("abc", "%.3s", "abcdef");
    F("    x", "%5.1s", "xyz");
    F("  ab", "%4s", "ab");
    F("ab", "%1s", "ab");
    F("abc   |", "%-6s|", "abc");
    F("   |", "%-*s|", 3, "");
    // A negative star width means left alignment in its absolute value, here 3.
    F("ab |", "%-*s|", -3, "ab");
    F("  ab", "%*s", 4, "ab");
    F("", "%.0s", "abc");
    F("", "%.s", "abc");
    F("ab", "%.*s", 2, "abcd");
    // A negative star precision counts as zero, where standard C would take it as absent and print
    // the whole string.
    F("", "%.*s", -1, "abcd");
    F("<NULL>", "%s", null_ptr);
    F("<NULL>", "%s", low_ptr);
    // The text substituted for a null pointer obeys precision and width like any other string.
    F("<NU", "%.3s", null_ptr);
    F("  <NULL>", "%8s", null_ptr);
    F("USER, a b c\n", "USER, %s %s %s\n", "a", "b", "c");
}

TEST_F(Format, Char) {
    F("A", "%c", 65);
    F("  A", "%3c", 65);
    F("A  |", "%-3c|", 65);
    F("  A", "%03c", 65);
    // Only the low byte is printed: 0x141 becomes 0x41, an A.
    F("A", "%c", 0x141);
    F("\0", "%c", 0);
    F("xyz", "%c%c%c", 'x', 'y', 'z');
}

TEST_F(Format, Short) {
    F("-1", "%hd", 0xFFFF);
    F("65535", "%hu", 0xFFFF);
    F("-32768", "%hi", 0x8000);
    // The value is cut to 16 bits before it is printed, so 0x10005 leaves 5.
    F("5", "%hd", 0x10005);
    F("ffff", "%hx", -1);
    F("%hd 7", "%hhd %d", 7); // one h only; the rest is text and takes no argument
}

TEST_F(Format, Binary) {
    // Bytes come out lowest first, and without a usable width or precision the unit is 8 bytes.
    F("\x08\x07\x06\x05\x04\x03\x02\x01", "%b", 0x0102030405060708LL);
    F("\0\0\0\0\0\0\0\0", "%b", 0LL);
    // With no precision, a width that is a valid byte count selects the unit size.
    F("\x04\x03\x02\x01", "%4b", 0x01020304LL);
    F("\x04\x03\x02\x01", "%.4b", 0x01020304LL);
    F("\x02\x01", "%2b", 258LL);
    F("A", "%1b", 0x41LL);
    F("A\0\0\0", "%-4.1b", 65LL);
    // With both given, precision sets the unit and width the field: 258 is 0x0102, so eight NULs
    // precede 02 01.
    F("\0\0\0\0\0\0\0\0\x02\x01", "%10.2b", 258LL);
    F("\x02\x01\0\0\0\0\0\0\0\0", "%-10.2b", 258LL);
    F("\x04\x03\x02\x01", "%2.4b", 0x01020304LL);
    // 3 is not a valid unit size, so all 8 bytes are written.
    F("\x08\x07\x06\x05\x04\x03\x02\x01", "%.3b", 0x0102030405060708LL);
    F("\x08\x07\x06\x05\x04\x03\x02\x01", "%3b", 0x0102030405060708LL);
    F("\0\0\x04\x03\x02\x01", "%6.4b", 0x01020304LL);
    // A precision that is no byte count stays absent however long the
    // output: 4 bytes here, which would make 14 a valid 4 if the print
    // buffer's pass clamped it to its reservation.
    F("\x02\x01~x", "%2.14b~x", 258LL);
    // The precision 9 is not valid either, so the width 1 picks the unit and a single A is
    // written.
    F("A1234567", "%1.9b1234567", 65LL);
    F("\x02\x01|x", "%2b|%s", 258LL, "x");
}

TEST_F(Format, Memory) {
    F("a", "%m", "abc");
    // The count is the precision, and one byte is dumped even when it is 0.
    F("a", "%.0m", "abc");
    F("ab", "%.2m", "abc");
    // Unlike %s, a memory dump does not stop at a NUL.
    F("ab\0c", "%.4m", "ab\0c");
    F("  a", "%3m", "abc");
    F("a  |", "%-3m|", "abc");
    F("01", "%M", bytes3);
    F("01abff", "%.3M", bytes3);
    // Width counts output characters: one byte gives two hex digits and so one space.
    F(" 01", "%3M", bytes3);
    F("01abff  |", "%-8.3M|", bytes3);
    // One byte is the default count, so just the first character of <NULL> appears.
    F("<", "%m", null_ptr);
    F("<NULL>\0", "%.7m", null_ptr);
    F("3c4e554c4c3e00", "%.7M", null_ptr);
    F("3c4e554c4c3e00", "%.7M", low_ptr);
    // Past the 7 bytes of the substituted text: zero bytes, nothing read.
    F("<NULL>\0\0\0\0", "%.10m", null_ptr);
    F("3c4e554c4c3e00"
      "0000",
      "%.9M", null_ptr);
}

TEST_F(Format, ZeroFlagOnStringsAppendsNul) {
    F("ab\0", "%0s", "ab");
    F("\0", "%0s", "");
    // The field is padded with spaces, not zeros, and the extra NUL comes on top of the width: 4 +
    // 1 = 5 bytes.
    F("  ab\0", "%04s", "ab");
    F("ab  \0", "%-04s", "ab");
    F("a\0", "%0.1s", "ab");
    F("<NULL>\0", "%0s", null_ptr);
    F("a\0", "%0m", "abc");
    F("01\0", "%0M", bytes3);
    F("ab\0|", "%0s|", "ab");
}

TEST_F(Format, UnknownConversionsAndTrailingPercent) {
    F("%", "%5%");
    F("%", "%-05%");
    F("100%", "100%%");
    F("%y", "%y");
    F("%y 5", "%-08.3y %d", 5); // the flags are dropped, no argument is taken
    // %n stores nothing, and these conversions are echoed as text without taking an argument.
    F("%n %f %e %g %z", "%n %f %e %g %z");
    F("%y", "%ly"); // so is the qualifier
    F("abc%", "abc%");
    F("%", "%-5");
    F("%", "%l");
    F("%", "%.3");
    F("5%", "%d%", 5);
}

TEST_F(Format, OverflowingDigitWidthCountsAsZero) {
    // 4294967301 wraps to 5 and 2147483648 to INT_MIN (then 0).
    F("    7", "%4294967301d", 7);
    F("7", "%2147483648d", 7);
    F("", "%.2147483648s", "abc");
    F("7", "%*d", INT_MIN, 7);
}

// Into a 32-byte buffer of canaries with a given size: the result, the
// first `size` bytes (X marks a canary that must survive) and every byte
// behind them untouched.
TEST(FormatTruncation, Cases) {
    // image must hold exactly `size` bytes, since the loop compares it with that much of the
    // buffer.
    struct Case {
        int line;
        size_t size;
        std::string_view image;
        int ret;
        int (*run)(char *, size_t);
    };
// The lambda captures nothing so that it converts to the plain function pointer in Case; arguments
// must therefore be literals or namespace constants.
#define T(size, image, ret, ...)                                                                   \
    Case {                                                                                         \
        __LINE__, size, std::string_view(image, sizeof(image) - 1), ret,                           \
            [](char *b, size_t n) { return orvik::_vnt_snprintf(b, n, __VA_ARGS__); }              \
    }
    // The result is the untruncated length, but computed after clamping: %10d at size 4 becomes
    // width 4 and returns 4. In the ab%b case three bytes remain before the final NUL, too few for
    // the 8-byte unit, so they stay canaries while the result is still 2 + 8 = 10.
    const Case cases[] = {
        T(10, "abcdefghi\0", 15, "%s", "abcdefghijklmno"),
        T(0, "", 15, "abcdefghijklmno"),
        T(1, "\0", 3, "abc"),
        T(3, "ab\0", 3, "abc"),
        T(4, "abc\0", 3, "abc"),
        T(5, "1234\0", 6, "%d", 123456),
        T(7, "-12345\0", 6, "%d", -12345),
        T(3, "%y\0", 2, "%y"),
        T(2, "x\0", 3, "%c%c%c", 'x', 'y', 'z'),
        T(3, "ab\0", 3, "%0s", "ab"),
        T(4, "01a\0", 6, "%.3M", bytes3),
        // Widths and precisions are clamped to the size.
        T(4, "   \0", 4, "%10d", 5),
        T(6, "00000\0", 6, "%.10d", 5),
        T(3, "ab\0", 3, "%.5s", "abcdef"),
        T(0, "", 2, "%5s", "ab"),
        // A binary unit goes in whole or not at all.
        T(6, "abXXX\0", 10, "ab%b", 0x0102030405060708LL),
        T(8, "\x08\x07\x06\x05\x04\x03\x02\0", 8, "%b", 0x0102030405060708LL),
        T(5, "A\0\0\0\0", 4, "%-4.1b", 65LL),
        T(4, "\0\0\x02\0", 4, "%4.2b", 258LL),
    };
#undef T
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line);
        char buf[32];
        std::memset(buf, CANARY, sizeof buf);
        EXPECT_EQ(c.run(buf, c.size), c.ret);
        std::string want(c.image);
        for (char &ch : want)
            if (ch == 'X')
                ch = CANARY;
        EXPECT_EQ(std::string(buf, c.size), want);
        EXPECT_EQ(std::string(buf + c.size, sizeof buf - c.size),
                  std::string(sizeof buf - c.size, CANARY));
    }
}

TEST(FormatTruncation, NegativeSizeWritesNothing) {
    char buf[16];
    // Each of these sizes is negative when taken as an int, and not even a terminator may be
    // written.
    for (size_t size : {size_t(-1), size_t(0x80000000u), size_t(INT_MAX) + 1}) {
        std::memset(buf, CANARY, sizeof buf);
        EXPECT_EQ(orvik::_vnt_snprintf(buf, size, "%s", "abc"), 0) << size;
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, CANARY));
    }
}

TEST(FormatTruncation, EmptyFormatStoresOneNul) {
    char buf[256];
    std::memset(buf, CANARY, sizeof buf);
    EXPECT_EQ(orvik::_vnt_snprintf(buf, sizeof buf, ""), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], CANARY);
}

// The measuring pass clamps fields to 8192 bytes, not to a caller's size.
TEST_F(Format, PrintfClampsFieldsToThePrintBuffer) {
    orvik::_vnt_pbuf *pb = orvik::_vnt_this_pbuf();
    // The width 9000 is cut to 8192: 8191 spaces and the digit fill the buffer exactly.
    orvik::_vnt_printf("%9000d", 7);
    ASSERT_EQ(pb->len, 8192u);
    EXPECT_EQ(std::string(pb->buf, 8191), std::string(8191, ' '));
    EXPECT_EQ(pb->buf[8191], '7');

    char buf[256];
    // Here the same width is cut to the caller's 256, and that is the length returned.
    EXPECT_EQ(orvik::_vnt_snprintf(buf, sizeof buf, "%9000d", 7), 256);
}

} // namespace
