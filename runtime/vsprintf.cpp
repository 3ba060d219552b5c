// The module's printf engine: kernel-style conversions plus raw memory (m),
// memory dumps (M) and raw binary integers (b). One parser drives two
// outputs: a counter, for the measuring pass of _vnt_printf, and a bounded
// writer.
#include "runtime/vsprintf.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "runtime/print.h"

namespace orvik {

namespace {

constexpr char small_digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char large_digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char _vnt_hex_asc[] = "0123456789abcdef";

// What s, m and M show for a pointer into the first page.
constexpr char null_text[] = "<NULL>";
constexpr size_t null_text_size = sizeof null_text; // 7, with the NUL

constexpr int VNT_MEASURE_LIMIT = int(VNT_PRINT_BUF_SIZE);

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
            size_t k = n < room ? n : room;
            if (k <= 16) {
                for (size_t j = 0; j < k; ++j)
                    buf[pos + j] = s[j];
            } else {
                std::memcpy(buf + pos, s, k);
            }
        }
        pos += n;
    }
    void fill(char c, size_t n) {
        if (pos < cap) {
            size_t room = cap - pos;
            std::memset(buf + pos, c, n < room ? n : room);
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

inline unsigned flag_of(char c) {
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

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Wraps like the target's int on overflow; callers treat negative as 0.
inline int skip_atoi(const char **s) {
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
int number_size(uint64_t num, int base, int size, int precision, unsigned type) {
    int len = take_sign(num, type) ? 1 : 0;
    if (type & VNT_SPECIAL)
        len += base == 16 ? 2 : base == 8 ? 1 : 0;
    int i = count_digits(num, base);
    len += precision > i ? precision : i;
    return size > len ? size : len;
}

template <class Out>
void number(Out &o, uint64_t num, int base, int size, int precision, unsigned type) {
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
void string_conv(Out &o, char conv, const char *s, int field_width, int precision, unsigned flags,
                 StrLens *sl) {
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

// The main loop; size bounds every width and precision. The output is made
// here so that its position stays in registers across the stores. Consumes
// ap; returns the count.
template <class Out>
size_t format(char *buf, size_t cap, bool reserved, int size, const char *fmt, va_list ap,
              StrLens *sl) {
    Out o{buf, cap, 0, reserved};
    for (;;) {
        const char *lit = fmt;
        while (*fmt && *fmt != '%')
            ++fmt;
        if (fmt != lit)
            o.put(lit, size_t(fmt - lit));
        if (!*fmt)
            return o.pos;
        ++fmt; // the '%'

        unsigned flags = 0;
        while (unsigned f = flag_of(*fmt)) {
            flags |= f;
            ++fmt;
        }

        int field_width = -1;
        if (is_digit(*fmt)) {
            field_width = skip_atoi(&fmt);
            if (field_width < 0)
                field_width = 0;
        } else if (*fmt == '*') {
            ++fmt;
            field_width = va_arg(ap, int);
            if (field_width < 0) {
                flags |= VNT_LEFT;
                field_width = field_width == INT_MIN ? 0 : -field_width;
            }
        }
        if (field_width > size)
            field_width = size;

        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt)) {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = va_arg(ap, int);
            } else {
                precision = 0;
            }
            if (precision < 0)
                precision = 0;
            if (precision > size)
                precision = size;
        }

        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') {
            qualifier = *fmt++;
            if (qualifier == 'l' && *fmt == 'l') {
                qualifier = 'L';
                ++fmt;
            }
        }

        int base = 10;
        switch (*fmt) {
        case '\0':
            o.put('%');
            return o.pos;
        case '%':
            o.put('%');
            ++fmt;
            continue;
        case 'c': {
            char c = char(uint8_t(va_arg(ap, int)));
            size_t pad = field_width > 1 ? size_t(field_width - 1) : 0;
            if (!(flags & VNT_LEFT))
                o.fill(' ', pad);
            o.put(c);
            if (flags & VNT_LEFT)
                o.fill(' ', pad);
            ++fmt;
            continue;
        }
        case 's':
        case 'm':
        case 'M':
            string_conv(o, *fmt, va_arg(ap, const char *), field_width, precision, flags, sl);
            ++fmt;
            continue;
        case 'b':
            binary_conv(o, uint64_t(va_arg(ap, long long)), field_width, precision, flags);
            ++fmt;
            continue;
        case 'p': {
            uint64_t v = uint64_t(va_arg(ap, long long));
            if constexpr (Out::counting)
                o.pos += size_t(number_size(v, 16, field_width, precision, flags | VNT_SPECIAL));
            else
                number(o, v, 16, field_width, precision, flags | VNT_SPECIAL);
            ++fmt;
            continue;
        }
        case 'o':
            base = 8;
            break;
        case 'X':
            flags |= VNT_LARGE;
            base = 16;
            break;
        case 'x':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= VNT_SIGN;
            break;
        case 'u':
            break;
        default:
            o.put('%');
            o.put(*fmt);
            ++fmt;
            continue;
        }
        ++fmt;

        uint64_t num;
        if (qualifier == 'L') {
            num = uint64_t(va_arg(ap, long long));
        } else if (qualifier == 'h') {
            unsigned v = unsigned(va_arg(ap, int));
            num = (flags & VNT_SIGN) ? uint64_t(int64_t(int16_t(uint16_t(v)))) : uint16_t(v);
        } else {
            int v = va_arg(ap, int);
            num = (flags & VNT_SIGN) ? uint64_t(int64_t(v)) : uint64_t(uint32_t(v));
        }
        if constexpr (Out::counting)
            o.pos += size_t(number_size(num, base, field_width, precision, flags));
        else
            number(o, num, base, field_width, precision, flags);
    }
}

// No buffer: measure, reserve that much in this CPU's print buffer, then
// format into the reserved bytes. The caller stays on its CPU throughout.
int vnt_vsnprintf_reserved(const char *fmt, va_list args) {
    if (!*fmt)
        return 0;
    StrLens sl;
    va_list ap;
    va_copy(ap, args);
    size_t count = format<Counter>(nullptr, 0, false, VNT_MEASURE_LIMIT, fmt, ap, &sl);
    va_end(ap);
    if (count == 0)
        return 0;
    if (count > size_t(VNT_MEASURE_LIMIT))
        count = size_t(VNT_MEASURE_LIMIT);
    char *str = _vnt_reserve_bytes(int(count));
    if (!str)
        return 0;
    // Fields are clamped as in the measuring pass, so that both passes lay
    // out the same bytes; the reservation only bounds the stores. Clamped to
    // the count instead, an ignored b precision such as 14 could become a
    // valid byte count of a short output and change what is written.
    format<Writer>(str, count, true, VNT_MEASURE_LIMIT, fmt, args, &sl);
    return int(count);
}

} // namespace

int _vnt_vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
    if (size > size_t(INT_MAX))
        return 0;
    if (!buf)
        return vnt_vsnprintf_reserved(fmt, args);
    size_t pos = format<Writer>(buf, size, false, int(size), fmt, args, nullptr);
    if (pos < size)
        buf[pos] = '\0';
    else if (size != 0)
        buf[size - 1] = '\0';
    return int(pos);
}

int _vnt_snprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = _vnt_vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

} // namespace orvik
