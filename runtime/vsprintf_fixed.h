// Formats fixed when the module is compiled: _vnt_snprintf<"fmt">(buf, size,
// args...) and _vnt_printf<"fmt">(args...) behave exactly as the engine's
// _vnt_snprintf(buf, size, "fmt", args...) and _vnt_printf("fmt", args...)
// (the same bytes, length, truncation, NUL and print-buffer reservation),
// but the format is parsed by the compiler, the arguments keep their
// types, and each conversion is the engine's own code with its constants
// folded in. The probe bodies print through these.
//
// Each argument must be what the engine would read for its conversion: an
// integer no wider than int for c, *, and d, i, u, o, x, X without L or ll;
// a 64-bit integer for L and ll, p and b; a pointer for s, m and M. A
// mismatch, or a wrong number of arguments, does not compile.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "runtime/print.h"
#include "runtime/vsprintf_engine.h"

namespace orvik {

// A format string as a template argument.
template <size_t N> struct vnt_format {
    char s[N];
    consteval vnt_format(const char (&str)[N]) {
        for (size_t i = 0; i < N; ++i)
            s[i] = str[i];
    }
};

namespace vnt_engine {

// One piece of a fixed format: literal text, or one % directive with what
// the engine's parser would have found in it.
struct fixed_piece {
    bool text = false;
    size_t begin = 0, len = 0; // text: its place in the format
    char conv = 0;             // the conversion character; '\0' for a '%' ending the format
    unsigned flags = 0;        // from the flag characters
    int width = -1;            // -1 absent; digits as the engine reads them
    bool width_star = false;
    int precision = -1; // -1 absent; 0 for a bare '.'; digits as read
    bool precision_star = false;
    int qualifier = -1;
};

template <size_t N> struct fixed_pieces {
    fixed_piece p[N > 0 ? N : 1];
    size_t n = 0;
    size_t args = 0; // arguments consumed in all
};

// What a conversion character takes from the argument list.
enum class arg_kind { none, word, wide, pointer };

constexpr arg_kind conv_arg(char conv, int qualifier) {
    switch (conv) {
    case 'c':
        return arg_kind::word;
    case 's':
    case 'm':
    case 'M':
        return arg_kind::pointer;
    case 'b':
    case 'p':
        return arg_kind::wide;
    case 'o':
    case 'X':
    case 'x':
    case 'd':
    case 'i':
    case 'u':
        return qualifier == 'L' ? arg_kind::wide : arg_kind::word;
    default: // '%', the end of the format, an unknown character
        return arg_kind::none;
    }
}

// The engine's parse (vsprintf.cpp, format()), run by the compiler.
template <size_t N> consteval fixed_pieces<N> parse_fixed(const char (&f)[N]) {
    fixed_pieces<N> r;
    const char *fmt = f;
    for (;;) {
        const char *lit = fmt;
        while (*fmt && *fmt != '%')
            ++fmt;
        if (fmt != lit) {
            fixed_piece &t = r.p[r.n++];
            t.text = true;
            t.begin = size_t(lit - f);
            t.len = size_t(fmt - lit);
        }
        if (!*fmt)
            return r;
        ++fmt;
        fixed_piece &c = r.p[r.n++];
        while (unsigned fl = flag_of(*fmt)) {
            c.flags |= fl;
            ++fmt;
        }
        if (is_digit(*fmt)) {
            c.width = skip_atoi(&fmt);
            if (c.width < 0)
                c.width = 0;
        } else if (*fmt == '*') {
            ++fmt;
            c.width_star = true;
            ++r.args;
        }
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt)) {
                c.precision = skip_atoi(&fmt);
                if (c.precision < 0)
                    c.precision = 0;
            } else if (*fmt == '*') {
                ++fmt;
                c.precision_star = true;
                ++r.args;
            } else {
                c.precision = 0;
            }
        }
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') {
            c.qualifier = *fmt++;
            if (c.qualifier == 'l' && *fmt == 'l') {
                c.qualifier = 'L';
                ++fmt;
            }
        }
        c.conv = *fmt;
        if (conv_arg(c.conv, c.qualifier) != arg_kind::none)
            ++r.args;
        if (!*fmt)
            return r;
        ++fmt;
    }
}

template <vnt_format F> inline constexpr auto fixed_pieces_of = parse_fixed(F.s);

// Arguments, read as the engine's va_arg would read them.
template <class A> constexpr bool is_word_arg = std::is_integral_v<A> && sizeof(A) <= sizeof(int);
template <class A> constexpr bool is_wide_arg = std::is_integral_v<A> && sizeof(A) == 8;
template <class A>
constexpr bool is_pointer_arg = std::is_pointer_v<A> || std::is_null_pointer_v<A>;

template <class A> inline int word_arg(A v) {
    static_assert(is_word_arg<A>, "this conversion takes an int");
    return int(v);
}
template <class A> inline long long wide_arg(A v) {
    static_assert(is_wide_arg<A>, "this conversion takes a 64-bit integer");
    return (long long)v;
}
template <class A> inline const char *pointer_arg(A v) {
    static_assert(is_pointer_arg<A>, "this conversion takes a pointer");
    if constexpr (std::is_null_pointer_v<A>)
        return nullptr;
    else
        return (const char *)v;
}

// Piece I of format F, with J arguments of the tuple used so far.
template <vnt_format F, size_t I, size_t J, class Out, class Args>
[[gnu::always_inline]] inline void fixed_step(Out &o, int size, StrLens *sl, const Args &args) {
    constexpr auto &pieces = fixed_pieces_of<F>;
    if constexpr (I < pieces.n) {
        constexpr fixed_piece pc = pieces.p[I];
        if constexpr (pc.text) {
            o.put(F.s + pc.begin, pc.len);
            fixed_step<F, I + 1, J>(o, size, sl, args);
        } else {
            constexpr size_t jw = J;
            constexpr size_t jp = jw + (pc.width_star ? 1 : 0);
            constexpr size_t ja = jp + (pc.precision_star ? 1 : 0);
            constexpr arg_kind kind = conv_arg(pc.conv, pc.qualifier);
            constexpr size_t next = ja + (kind != arg_kind::none ? 1 : 0);

            unsigned flags = pc.flags;
            int field_width = pc.width;
            if constexpr (pc.width_star)
                field_width = star_width(word_arg(std::get<jw>(args)), flags);
            if (field_width > size)
                field_width = size;
            int precision = pc.precision;
            if constexpr (pc.precision_star) {
                precision = word_arg(std::get<jp>(args));
                if (precision < 0)
                    precision = 0;
            }
            if (precision > size)
                precision = size;

            if constexpr (pc.conv == '\0') {
                o.put('%');
                return;
            } else if constexpr (pc.conv == '%') {
                o.put('%');
            } else if constexpr (pc.conv == 'c') {
                char_conv(o, word_arg(std::get<ja>(args)), field_width, flags);
            } else if constexpr (pc.conv == 's' || pc.conv == 'm' || pc.conv == 'M') {
                string_conv(o, pc.conv, pointer_arg(std::get<ja>(args)), field_width, precision,
                            flags, sl);
            } else if constexpr (pc.conv == 'b') {
                binary_conv(o, uint64_t(wide_arg(std::get<ja>(args))), field_width, precision,
                            flags);
            } else if constexpr (pc.conv == 'p') {
                uint64_t v = uint64_t(wide_arg(std::get<ja>(args)));
                if constexpr (Out::counting)
                    o.pos +=
                        size_t(number_size(v, 16, field_width, precision, flags | VNT_SPECIAL));
                else
                    number(o, v, 16, field_width, precision, flags | VNT_SPECIAL);
            } else if constexpr (kind != arg_kind::none) {
                constexpr int base = pc.conv == 'o'                       ? 8
                                     : (pc.conv == 'x' || pc.conv == 'X') ? 16
                                                                          : 10;
                constexpr unsigned conv_flags = pc.conv == 'X'   ? unsigned(VNT_LARGE)
                                                : pc.conv == 'd' ? unsigned(VNT_SIGN)
                                                : pc.conv == 'i' ? unsigned(VNT_SIGN)
                                                                 : 0u;
                flags |= conv_flags;
                uint64_t num;
                if constexpr (kind == arg_kind::wide)
                    num = int_arg_ll(wide_arg(std::get<ja>(args)));
                else
                    num = int_arg_word(word_arg(std::get<ja>(args)), pc.qualifier, flags);
                if constexpr (Out::counting)
                    o.pos += size_t(number_size(num, base, field_width, precision, flags));
                else
                    number(o, num, base, field_width, precision, flags);
            } else {
                o.put('%');
                o.put(pc.conv);
            }
            fixed_step<F, I + 1, next>(o, size, sl, args);
        }
    }
}

template <vnt_format F, class Out, class Args>
[[gnu::always_inline]] inline size_t fixed_format(char *buf, size_t cap, bool reserved, int size,
                                                  StrLens *sl, const Args &args) {
    static_assert(std::tuple_size_v<Args> == fixed_pieces_of<F>.args,
                  "the arguments do not match the format");
    Out o{buf, cap, 0, reserved};
    fixed_step<F, 0, 0>(o, size, sl, args);
    return o.pos;
}

// The engine's measuring mode: measure, reserve that much in this CPU's
// print buffer, format into the reserved bytes.
template <vnt_format F, class Args> inline int fixed_reserved(const Args &args) {
    if constexpr (F.s[0] == '\0') {
        return 0;
    } else {
        StrLens sl;
        size_t count = fixed_format<F, Counter>(nullptr, 0, false, VNT_MEASURE_LIMIT, &sl, args);
        char *str = reserve_measured(&count);
        if (!str)
            return 0;
        fixed_format<F, Writer>(str, count, true, VNT_MEASURE_LIMIT, &sl, args);
        return int(count);
    }
}

} // namespace vnt_engine

template <vnt_format F, class... A> inline int _vnt_snprintf(char *buf, size_t size, A... args) {
    if (size > size_t(INT_MAX))
        return 0;
    auto t = std::forward_as_tuple(args...);
    if (!buf)
        return vnt_engine::fixed_reserved<F>(t);
    size_t pos =
        vnt_engine::fixed_format<F, vnt_engine::Writer>(buf, size, false, int(size), nullptr, t);
    if (pos < size)
        buf[pos] = '\0';
    else if (size != 0)
        buf[size - 1] = '\0';
    return int(pos);
}

template <vnt_format F, class... A> inline void _vnt_printf(A... args) {
    vnt_engine::fixed_reserved<F>(std::forward_as_tuple(args...));
}

} // namespace orvik
