// The byte movers of the runtime against the library's: the copy between
// string_t values (every length a string_t can hold, so every place of the
// NUL within a block, and a source without a NUL; garbage behind the
// source's NUL) against strlcpy, and the format engine's short copies and
// fills against memcpy and memset; canaries around every destination.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "kernel/string.h"
#include "runtime/string.h"
#include "runtime/vsprintf_engine.h"

namespace {

constexpr size_t N = 256;
constexpr char CANARY = '\xA5';

struct Guarded {
    char before[32];
    char s[N];
    char after[32];
};

TEST(StringCopy, SameStringAsStrlcpy) {
    for (size_t len = 0; len <= N; ++len) {
        SCOPED_TRACE(len);
        char src[N];
        for (size_t i = 0; i < N; ++i)
            src[i] = char('a' + i % 26);
        if (len < N)
            src[len] = '\0'; // the rest stays garbage
        Guarded got;
        std::memset(&got, CANARY, sizeof got);
        std::string want(src, len < N ? len : N - 1);
        if (len < N) {
            char copy[N];
            kernel::strlcpy(copy, src, N);
            ASSERT_EQ(std::string(copy), want);
        }
        size_t n = orvik::_vnt_string_copy(got.s, src);
        EXPECT_EQ(n, want.size());
        EXPECT_EQ(std::string(got.s), want);
        EXPECT_EQ(std::string(got.before, sizeof got.before),
                  std::string(sizeof got.before, CANARY));
        EXPECT_EQ(std::string(got.after, sizeof got.after), std::string(sizeof got.after, CANARY));
    }
}

TEST(EngineBytes, CopiesAndFillsOfEveryShortLength) {
    char src[64];
    for (size_t i = 0; i < sizeof src; ++i)
        src[i] = char(0x30 + i);
    for (size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE(n);
        Guarded got, want;
        std::memset(&got, CANARY, sizeof got);
        std::memset(&want, CANARY, sizeof want);
        orvik::vnt_engine::copy_bytes(got.s + 3, src + 5, n);
        std::memcpy(want.s + 3, src + 5, n);
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "copy";
        orvik::vnt_engine::fill_bytes(got.s + 7, ' ', n);
        std::memset(want.s + 7, ' ', n);
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "fill";
        orvik::vnt_engine::fill_bytes(got.s + 1, '\0', n);
        std::memset(want.s + 1, '\0', n);
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "fill with NUL";
    }
}

} // namespace
