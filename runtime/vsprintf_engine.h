// The pieces of the printf engine: the two outputs (a bounded writer and a
// counter for the measuring pass) and the conversions. vsprintf.cpp drives
// them from a format parsed while it runs; vsprintf_fixed.h from a format
// parsed when the module is compiled. Both call exactly these functions,
// so a conversion produces the same bytes whichever way its format came.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/print.h"
#include "runtime/vsprintf.h"

namespace orvik::vnt_engine {

inline constexpr char small_digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
inline constexpr char large_digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr char _vnt_hex_asc[] = "0123456789abcdef";

// What s, m and M show for a pointer into the first page.
// Padded to 16 bytes, so that copy_bytes' word loads of a piece of it stay
// inside it; only the 7 bytes of the text are ever shown.
inline constexpr char null_text[16] = "<NULL>";
inline constexpr size_t null_text_size = sizeof "<NULL>"; // 7, with the NUL

inline constexpr int VNT_MEASURE_LIMIT = int(VNT_PRINT_BUF_SIZE);

// Room in this CPU's print buffer for an output measured at *count bytes
// (clamped to what a measure may give); null when there is nothing to
// write or no room. The writing pass then clamps its fields with
// VNT_MEASURE_LIMIT, as the measuring pass did, so that both lay out the
// same bytes; the reservation only bounds the stores. Clamped to the count
// instead, an ignored b precision such as 14 could become a valid byte
// count of a short output and change what is written.
inline char *reserve_measured(size_t *count) {
    if (*count == 0)
        return nullptr;
    if (*count > size_t(VNT_MEASURE_LIMIT))
        *count = size_t(VNT_MEASURE_LIMIT);
    return _vnt_reserve_bytes(int(*count));
}

// n bytes from s to d, for the writer's strings and literals. Short ones as
// two overlapping loads and stores of the widest unit that fits (each
// source byte is read before any is stored). Longer ones go to the
// library's memcpy.
// NOTE: the barrier hides the bound callers know (a string_t, a reserved
// block): from it gcc would expand the copy into a `rep movs`, whose
// start-up costs more than the whole of the short copies made here.
inline void copy_bytes(char *d, const char *s, size_t n) {
    if (n <= 16) {
        if (n >= 8) {
            uint64_t a, b;
            std::memcpy(&a, s, 8);
            std::memcpy(&b, s + n - 8, 8);
            std::memcpy(d, &a, 8);
            std::memcpy(d + n - 8, &b, 8);
        } else if (n >= 4) {
            uint32_t a, b;
            std::memcpy(&a, s, 4);
            std::memcpy(&b, s + n - 4, 4);
            std::memcpy(d, &a, 4);
            std::memcpy(d + n - 4, &b, 4);
        } else if (n > 0) {
            char a = s[0], b = s[n / 2], c = s[n - 1];
            d[0] = a;
            d[n / 2] = b;
            d[n - 1] = c;
        }
        return;
    }
    asm("" : "+r"(n));
    std::memcpy(d, s, n);
}

// n bytes of c at d: the twin of copy_bytes for padding.
inline void fill_bytes(char *d, char c, size_t n) {
    if (n <= 16) {
        uint64_t w = uint64_t(uint8_t(c)) * 0x0101010101010101ull;
        if (n >= 8) {
            std::memcpy(d, &w, 8);
            std::memcpy(d + n - 8, &w, 8);
        } else if (n >= 4) {
            uint32_t v = uint32_t(w);
            std::memcpy(d, &v, 4);
            std::memcpy(d + n - 4, &v, 4);
        } else if (n > 0) {
            d[0] = c;
            d[n / 2] = c;
            d[n - 1] = c;
        }
        return;
    }
    asm("" : "+r"(n));
    std::memset(d, c, n);
}

// Stores what falls inside the destination and counts everything: pos keeps
// running past cap so that the caller learns the full length.
struct Writer {
    static constexpr bool counting = false;
    char *buf;
    size_t cap;
    size_t pos;
    // Set when formatting into reserved print-buffer bytes: a binary unit
    // cut by the end leaves NULs there instead of stale buffer content.
    bool reserved;

    void put(char c) {
        if (pos < cap)
            buf[pos] = c;
        ++pos;
    }
    void put(const char *s, size_t n) {
        if (pos < cap) {
            size_t room = cap - pos;
            copy_bytes(buf + pos, s, n < room ? n : room);
        }
        pos += n;
    }
    void fill(char c, size_t n) {
        if (pos < cap) {
            size_t room = cap - pos;
            fill_bytes(buf + pos, c, n < room ? n : room);
        }
        pos += n;
    }
    // A binary unit goes in whole or not at all.
    void unit(uint64_t v, size_t n) {
        if (pos + n <= cap) {
            for (size_t k = 0; k < n; ++k)
                buf[pos + k] = char(uint8_t(v >> (8 * k)));
        } else if (reserved && pos < cap) {
            std::memset(buf + pos, 0, cap - pos);
        }
        pos += n;
    }
};

// Counts only; the twin of Writer for the measuring pass.
struct Counter {
    static constexpr bool counting = true;
    Counter(char *, size_t, size_t start, bool) : pos(start) {}
    size_t pos;

    void put(char) { ++pos; }
    void put(const char *, size_t n) { pos += n; }
    void fill(char, size_t n) { pos += n; }
    void unit(uint64_t, size_t n) { pos += n; }
};

constexpr unsigned flag_of(char c) {
    if (c > '0') // every flag character sorts at or below '0'; most conversions have none
        return 0;
    switch (c) {
    case '-':
        return VNT_LEFT;
    case '+':
        return VNT_PLUS;
    case ' ':
        return VNT_SPACE;
    case '#':
        return VNT_SPECIAL;
    case '0':
        return VNT_ZEROPAD;
    default:
        return 0;
    }
}

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Wraps like the target's int on overflow; callers treat negative as 0.
constexpr int skip_atoi(const char **s) {
    unsigned i = 0;
    while (is_digit(**s))
        i = i * 10 + unsigned(*((*s)++) - '0');
    return int(i);
}

inline bool check_binary_precision(int precision) {
    return precision == 1 || precision == 2 || precision == 4 || precision == 8;
}

inline int count_digits(uint64_t num, int base) {
    if (num == 0)
        return 1;
    int bits = 64 - __builtin_clzll(num);
    if (base == 16)
        return (bits + 3) / 4;
    if (base == 8)
        return (bits + 2) / 3;
    int i = 1;
    while (num >= 10) {
        num /= 10;
        ++i;
    }
    return i;
}

// The sign of a signed conversion; num becomes its magnitude.
inline char take_sign(uint64_t &num, unsigned type) {
    if (!(type & VNT_SIGN))
        return 0;
    if (int64_t(num) < 0) {
        num = 0 - num;
        return '-';
    }
    if (type & VNT_PLUS)
        return '+';
    if (type & VNT_SPACE)
        return ' ';
    return 0;
}

// Bytes that number() produces for the same arguments.
inline int number_size(uint64_t num, int base, int size, int precision, unsigned type) {
    int len = take_sign(num, type) ? 1 : 0;
    if (type & VNT_SPECIAL)
        len += base == 16 ? 2 : base == 8 ? 1 : 0;
    int i = count_digits(num, base);
    len += precision > i ? precision : i;
    return size > len ? size : len;
}

// Inlined into every caller, so that a conversion whose base and flags are
// known where it is written loses the tests that cannot apply to it.
template <class Out>
[[gnu::always_inline]] inline void number(Out &o, uint64_t num, int base, int size, int precision,
                                          unsigned type) {
    const char *digits = (type & VNT_LARGE) ? large_digits : small_digits;
    if (type & VNT_LEFT)
        type &= ~unsigned(VNT_ZEROPAD);
    char pad = (type & VNT_ZEROPAD) ? '0' : ' ';
    char sign = take_sign(num, type);
    if (sign)
        --size;
    if (type & VNT_SPECIAL) {
        if (base == 16)
            size -= 2;
        else if (base == 8)
            --size;
    }
    char tmp[66];
    char *p = tmp + sizeof tmp;
    if (num == 0) {
        *--p = '0';
    } else if (base == 16) {
        do {
            *--p = digits[num & 15];
            num >>= 4;
        } while (num);
    } else if (base == 8) {
        do {
            *--p = digits[num & 7];
            num >>= 3;
        } while (num);
    } else {
        do {
            *--p = digits[num % 10];
            num /= 10;
        } while (num);
    }
    int i = int(tmp + sizeof tmp - p);
    if (i > precision)
        precision = i;
    size -= precision;
    if (!(type & (VNT_ZEROPAD | VNT_LEFT))) {
        if (size > 0)
            o.fill(' ', size_t(size));
        size = 0;
    }
    if (sign)
        o.put(sign);
    if (type & VNT_SPECIAL) {
        if (base == 8) {
            o.put('0');
        } else if (base == 16) {
            o.put('0');
            o.put(digits[33]);
        }
    }
    if (!(type & VNT_LEFT)) {
        if (size > 0)
            o.fill(pad, size_t(size));
        size = 0;
    }
    if (precision > i)
        o.fill('0', size_t(precision - i));
    o.put(p, size_t(i));
    if (size > 0)
        o.fill(' ', size_t(size));
}

// The lengths of the first s conversions, found by the measuring pass and
// taken again by the writing pass over the same arguments, which comes to
// the same lengths (its precisions are clamped to no less than they cover).
struct StrLens {
    static constexpr int N = 8;
    size_t len[N];
    int n = 0;    // recorded
    int next = 0; // replayed
};

// s, m and M: the source bytes, padded to the width, and the NUL of "0".
template <class Out>
[[gnu::always_inline]] inline void string_conv(Out &o, char conv, const char *s, int field_width,
                                               int precision, unsigned flags, StrLens *sl) {
    size_t avail = SIZE_MAX; // readable source bytes
    if (uintptr_t(s) < 4096) {
        s = null_text;
        avail = null_text_size;
    }
    size_t len;
    if (conv != 's') {
        len = precision > 0 ? size_t(precision) : 1;
    } else if (!Out::counting && sl && sl->next < sl->n) {
        len = sl->len[sl->next++];
    } else {
        len = precision < 0 ? std::strlen(s) : strnlen(s, size_t(precision));
        if (Out::counting && sl && sl->n < StrLens::N)
            sl->len[sl->n++] = len;
    }
    size_t shown = conv == 'M' ? 2 * len : len;
    size_t width = field_width > 0 ? size_t(field_width) : 0;
    if (!(flags & VNT_LEFT) && shown < width) {
        o.fill(' ', width - shown);
        width = shown;
    }
    if constexpr (Out::counting) {
        o.pos += shown;
    } else if (conv == 's') {
        o.put(s, len);
    } else {
        // The substituted text is 7 bytes; what a longer precision asks for
        // beyond it shows as zero bytes.
        size_t have = len < avail ? len : avail;
        if (conv == 'm') {
            o.put(s, have);
            o.fill('\0', len - have);
        } else {
            for (size_t k = 0; k < have; ++k) {
                uint8_t b = uint8_t(s[k]);
                o.put(_vnt_hex_asc[b >> 4]);
                o.put(_vnt_hex_asc[b & 15]);
            }
            o.fill('0', 2 * (len - have));
        }
    }
    if (shown < width)
        o.fill(' ', width - shown);
    if (flags & VNT_ZEROPAD)
        o.put('\0');
}

// b: the low `precision` bytes of the value, least significant first,
// NUL-padded to the width.
template <class Out>
void binary_conv(Out &o, uint64_t v, int field_width, int precision, unsigned flags) {
    if (!check_binary_precision(precision))
        precision = -1;
    if (field_width == -1) {
        if (precision == -1)
            field_width = precision = 8;
        else
            field_width = precision;
    } else if (precision == -1) {
        precision = check_binary_precision(field_width) ? field_width : 8;
    }
    if (!(flags & VNT_LEFT) && precision < field_width) {
        o.fill('\0', size_t(field_width - precision));
        field_width = precision;
    }
    o.unit(v, size_t(precision));
    if (precision < field_width)
        o.fill('\0', size_t(field_width - precision));
}

// c: the low byte, space-padded to the width.
template <class Out> inline void char_conv(Out &o, int v, int field_width, unsigned flags) {
    char c = char(uint8_t(v));
    size_t pad = field_width > 1 ? size_t(field_width - 1) : 0;
    if (!(flags & VNT_LEFT))
        o.fill(' ', pad);
    o.put(c);
    if (flags & VNT_LEFT)
        o.fill(' ', pad);
}

// The value of a d, i, u, o, x or X argument as the conversion reads it.
inline uint64_t int_arg_ll(long long v) {
    return uint64_t(v);
}
inline uint64_t int_arg_word(int v, int qualifier, unsigned flags) {
    if (qualifier == 'h') {
        unsigned u = unsigned(v);
        return (flags & VNT_SIGN) ? uint64_t(int64_t(int16_t(uint16_t(u)))) : uint16_t(u);
    }
    return (flags & VNT_SIGN) ? uint64_t(int64_t(v)) : uint64_t(uint32_t(v));
}

// A width taken from the argument list: negative means left-justified.
inline int star_width(int w, unsigned &flags) {
    if (w < 0) {
        flags |= VNT_LEFT;
        w = w == INT_MIN ? 0 : -w;
    }
    return w;
}

} // namespace orvik::vnt_engine
