// Copies between the script's strings (string_t values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvik {

// Copies the string held in src into dst, both arrays of N bytes: dst then
// holds the same string as after strlcpy(dst, src, N), a src without a NUL
// in its N bytes giving its first N - 1 bytes and a NUL. Returns the length
// of the string in dst.
// NOTE: the copy moves whole 16-byte blocks, up to the block that holds the
// NUL, so the bytes of dst behind the NUL are src's rather than what dst
// held; nothing reads a string past its NUL. For the short strings probes
// pass between frames this is a few instructions where strlcpy is a
// length scan and a copy, each a library call.
template <size_t N> inline size_t _vnt_string_copy(char (&dst)[N], const char (&src)[N]) {
    static_assert(N % 16 == 0, "whole blocks");
    for (size_t i = 0; i < N; i += 16) {
#if defined(__SSE2__)
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), v);
        unsigned nul = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
        if (nul)
            return i + unsigned(__builtin_ctz(nul));
#else
        std::memcpy(dst + i, src + i, 16);
        if (const void *nul = std::memchr(src + i, '\0', 16))
            return size_t(static_cast<const char *>(nul) - src);
#endif
    }
    dst[N - 1] = '\0';
    return N - 1;
}

} // namespace orvik
