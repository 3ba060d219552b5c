// The module's printf engine: kernel-style conversions plus raw memory (m),
// memory dumps (M) and raw binary integers (b). One parser drives two
// outputs: a counter, for the measuring pass of _vnt_printf, and a bounded
// writer.
#include "runtime/vsprintf.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "runtime/print.h"
#include "runtime/vsprintf_engine.h"

namespace orvik {

namespace {

using namespace vnt_engine;

// The main loop; size bounds every width and precision. The output is made
// here so that its position stays in registers across the stores. Consumes
// ap; returns the count.
template <class Out>
size_t format(char *buf, size_t cap, bool reserved, int size, const char *fmt, va_list ap,
              StrLens *sl) {
    Out o{buf, cap, 0, reserved};
    for (;;) {
        const char *lit = fmt;
        // A run of plain text goes out in one put, not byte by byte.
        while (*fmt && *fmt != '%')
            ++fmt;
        if (fmt != lit)
            o.put(lit, size_t(fmt - lit));
        if (!*fmt)
            return o.pos;
        ++fmt; // the '%'

        unsigned flags = 0;
        // A leading 0 is taken here as a flag, so "%-08d" gives VNT_LEFT and VNT_ZEROPAD, then
        // width 8; number() drops the zero padding when VNT_LEFT is set.
        while (unsigned f = flag_of(*fmt)) {
            flags |= f;
            ++fmt;
        }

        int field_width = -1;
        if (is_digit(*fmt)) {
            field_width = skip_atoi(&fmt);
            // skip_atoi can wrap to a negative value on a long digit string; such a width counts
            // as 0.
            if (field_width < 0)
                field_width = 0;
        } else if (*fmt == '*') {
            ++fmt;
            field_width = star_width(va_arg(ap, int), flags);
        }
        if (field_width > size)
            field_width = size;

        // -1 stands for no precision, which s reads as the whole string. A lone "." gives 0, and
        // so does a negative "*" argument.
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
        // "ll" is folded into 'L', the one qualifier that reads 64 bits here; a single 'l' still
        // reads an int.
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
            // The format ended inside a conversion: a '%' is shown and the terminator is not
            // stepped over.
            o.put('%');
            return o.pos;
        case '%':
            o.put('%');
            ++fmt;
            continue;
        case 'c':
            char_conv(o, va_arg(ap, int), field_width, flags);
            ++fmt;
            continue;
        case 's':
        case 'm':
        case 'M':
            string_conv(o, *fmt, va_arg(ap, const char *), field_width, precision, flags, sl);
            ++fmt;
            continue;
        case 'b':
            // Takes a 64-bit argument whatever the qualifier, so the caller must pass a long long.
            binary_conv(o, uint64_t(va_arg(ap, long long)), field_width, precision, flags);
            ++fmt;
            continue;
        case 'p': {
            uint64_t v = uint64_t(va_arg(ap, long long));
            // The counter needs just the length, so no digits are made. VNT_SPECIAL adds the 0x
            // prefix: 31 shows as 0x1f, counted as 2 + 2 = 4.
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
            // An unknown conversion is echoed without its flags, width or precision, and takes no
            // argument for itself: "%5q" shows as "%q".
            o.put('%');
            o.put(*fmt);
            ++fmt;
            continue;
        }
        ++fmt;

        // With 'h' the int is narrowed first: 65535 shows as -1 under "%hd" and as 65535 under
        // "%hu".
        uint64_t num = qualifier == 'L' ? int_arg_ll(va_arg(ap, long long))
                                        : int_arg_word(va_arg(ap, int), qualifier, flags);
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
    // Each pass consumes its list, so the measuring pass works on a copy and leaves args for the
    // writing pass.
    va_copy(ap, args);
    size_t count = format<Counter>(nullptr, 0, false, VNT_MEASURE_LIMIT, fmt, ap, &sl);
    va_end(ap);
    // May lower count to VNT_MEASURE_LIMIT, so the value returned below is what was reserved, not
    // the full measured length.
    char *str = reserve_measured(&count);
    if (!str)
        return 0;
    // Must see the same format, arguments and limit as the measuring pass; sl replays the string
    // lengths that pass recorded.
    format<Writer>(str, count, true, VNT_MEASURE_LIMIT, fmt, args, &sl);
    return int(count);
}

} // namespace

int _vnt_vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
    // Keeps the cast of size to int below from going out of range.
    if (size > size_t(INT_MAX))
        return 0;
    if (!buf)
        return vnt_vsnprintf_reserved(fmt, args);
    // There is no measuring pass here, hence no recorded lengths, and strings are measured as they
    // are written.
    size_t pos = format<Writer>(buf, size, false, int(size), fmt, args, nullptr);
    // pos runs past the end on truncation: "abcdef" into 4 bytes leaves "abc" and a NUL, and
    // returns 6. With size 0 nothing is stored.
    if (pos < size)
        buf[pos] = '\0';
    else if (size != 0)
        buf[size - 1] = '\0';
    return int(pos);
}

// A null buf behaves as in _vnt_vsnprintf: the text goes to the print buffer and size does not
// bound it.
int _vnt_snprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = _vnt_vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

} // namespace orvik
