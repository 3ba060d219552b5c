// Fuzzes the format engine with arbitrary formats. The argument list is
// made to match what the format consumes: a walker follows the format the
// way the engine parses it and gives each argument its type (int, long long
// or a string pointer), taking the values from the input and the pointers
// from a fixed pool. Every format then runs through _vnt_vsnprintf:
//   - into a buffer of `size` bytes, with canaries behind it;
//   - into a buffer large enough for everything;
//   - in measuring mode, into the print buffer;
// and once more through _vnt_snprintf, which must return the same.
// When no width or precision reaches a clamp (the destination size, or the
// measuring pass's limit), all three must agree on the bytes and lengths.
//
// Input: size (2 bytes), the format up to a NUL, a pool string up to a
// NUL, then the values of the arguments in the order they are taken
// (int 4 bytes, long long 8, pointer 1 selector byte). Missing bytes are 0.
// The size's top bit also runs the format with a size above INT_MAX; its
// other bits give sizes up to 9 KiB. A format that needs more than
// MAX_ARGS arguments is cut before the conversion that would take one more.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "runtime/print.h"
#include "runtime/vsprintf.h"
#include "sim/machine.h"

namespace {

using orvik_fuzz::Input;

constexpr size_t BIG = size_t(1) << 16; // the "large enough" buffer
constexpr size_t MEASURE_LIMIT = orvik::VNT_PRINT_BUF_SIZE;
constexpr size_t MAX_ARGS = 6; // longer formats are cut before the 7th argument
constexpr size_t CANARY_LEN = 64;
constexpr unsigned char CANARY = 0xA5;

enum class Arg : uint8_t { Int, LongLong, Ptr };

struct Value {
    Arg type;
    long long v;   // Int: an int; LongLong: the value
    const char *p; // Ptr
};

[[noreturn]] void fail(const char *what, const std::string &fmt) {
    std::fprintf(stderr, "format fuzzer: %s; format \"%s\"\n", what, fmt.c_str());
    std::abort();
}

// Strings the pointers point to. They sit at the start of one heap block
// long enough that m and M, which read `precision` bytes from the pointer,
// stay inside it at any precision the engine can reach (BIG at most).
class Pool {
  public:
    // The block and its filler are made once; each input rewrites the strings.
    explicit Pool(const std::string &user) {
        static char *block = [] {
            char *b = new char[ARENA];
            for (size_t i = 0; i < ARENA; ++i)
                b[i] = char(i * 131 + 7);
            return b;
        }();
        arena_ = block;
        const std::string fixed[] = {"", "a", "hello world", std::string("\x01\xab\xff", 3),
                                     std::string(300, 'w')};
        size_t at = 0;
        auto add = [&](const std::string &s) {
            std::memcpy(arena_ + at, s.data(), s.size());
            arena_[at + s.size()] = '\0';
            strings_.push_back(arena_ + at);
            at += s.size() + 1;
        };
        for (auto &s : fixed)
            add(s);
        add(user.substr(0, 4096));
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    // Selector: below 16 a pointer into the first page, else a string.
    const char *pick(uint8_t sel) const {
        if (sel < 16)
            return reinterpret_cast<const char *>(uintptr_t(sel) * 273); // 0 .. 4095
        return strings_[sel % strings_.size()];
    }

  private:
    static constexpr size_t ARENA = 4096 + 8 + 6 * 512 + BIG + 64;
    char *arena_;
    std::vector<const char *> strings_;
};

struct Walk {
    std::vector<Value> args;
    size_t cut = std::string::npos; // format length kept, when cut
    long long max_field = 0;        // the largest width or precision asked for
    bool binary = false;            // a b conversion: cut units are not stored
};

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Follows the engine's parse of one conversion after another.
Walk walk(const std::string &fmt, Input &in, const Pool &pool) {
    Walk w;
    auto arg = [&](Arg t) -> Value {
        Value v{t, 0, nullptr};
        if (t == Arg::Int)
            v.v = int32_t(uint32_t(in.take(4)));
        else if (t == Arg::LongLong)
            v.v = (long long)in.take(8);
        else
            v.p = pool.pick(uint8_t(in.take(1)));
        w.args.push_back(v);
        return v;
    };
    auto field = [&](long long value) {
        if (value > w.max_field)
            w.max_field = value;
    };
    auto number = [](const char *&f) {
        unsigned v = 0;
        while (digit(*f))
            v = v * 10 + unsigned(*f++ - '0');
        return int(v) < 0 ? 0 : int(v); // wraps as the engine's does
    };
    const char *f = fmt.c_str();
    for (;;) {
        while (*f && *f != '%')
            ++f;
        if (!*f)
            return w;
        const char *start = f++;
        while (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0')
            ++f;
        // The conversion's shape first: what it takes, and in which order.
        const char *p = f;
        bool star_width = false, star_precision = false;
        int width = -1, precision = -1;
        if (digit(*p))
            width = number(p);
        else if (*p == '*')
            star_width = true, ++p;
        if (*p == '.') {
            ++p;
            if (digit(*p))
                precision = number(p);
            else if (*p == '*')
                star_precision = true, ++p;
        }
        char q = 0;
        if (*p == 'h' || *p == 'l' || *p == 'L') {
            q = *p++;
            if (q == 'l' && *p == 'l') {
                q = 'L';
                ++p;
            }
        }
        bool takes = true;
        Arg type = Arg::Int;
        switch (*p) {
        case 's':
        case 'm':
        case 'M':
            type = Arg::Ptr;
            break;
        case 'b':
        case 'p':
            type = Arg::LongLong;
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            type = q == 'L' ? Arg::LongLong : Arg::Int;
            break;
        case 'c':
            break;
        default:
            takes = false; // "%", the end, and unknown conversions
        }
        size_t need = size_t(star_width) + size_t(star_precision) + size_t(takes);
        if (w.args.size() + need > MAX_ARGS) {
            w.cut = size_t(start - fmt.c_str());
            return w;
        }
        if (star_width) {
            long long v = arg(Arg::Int).v;
            field(v == INT_MIN ? 0 : v < 0 ? -v : v);
        } else if (width >= 0) {
            field(width);
        }
        if (star_precision)
            field(arg(Arg::Int).v);
        else if (precision >= 0)
            field(precision);
        if (*p == 'b')
            w.binary = true;
        if (takes)
            arg(type);
        if (!*p)
            return w;
        f = p + 1;
    }
}

struct Job {
    std::string fmt;
    size_t size;
    bool odd_size; // a size above INT_MAX
    const Walk *w;
};

// Sizes that clamp nothing and lengths that are exact.
bool clamps_agree(const Job &j) {
    return size_t(j.w->max_field) <= j.size && size_t(j.w->max_field) <= MEASURE_LIMIT;
}

// Bytes of `got` against `want` over n bytes. A binary unit that does not
// fit is not stored at all: from the first difference on, a buffer keeps
// what it held before (`left`).
void same_prefix(const Job &j, const char *got, const char *want, size_t n, int left,
                 const char *what) {
    size_t k = 0;
    while (k < n && got[k] == want[k])
        ++k;
    if (k == n)
        return;
    if (!j.w->binary)
        fail(what, j.fmt);
    for (; k < n; ++k)
        if ((unsigned char)got[k] != (unsigned char)left)
            fail(what, j.fmt);
}

int drive(const Job *j, ...) {
    const std::string &fmt = j->fmt;
    va_list args;
    va_start(args, j);

    // A size above INT_MAX: nothing written, 0.
    if (j->odd_size) {
        char small[8];
        std::memset(small, CANARY, sizeof small);
        va_list ap;
        va_copy(ap, args);
        int r = orvik::_vnt_vsnprintf(small, size_t(INT_MAX) + 1 + j->size, fmt.c_str(), ap);
        va_end(ap);
        if (r != 0)
            fail("size above INT_MAX returned non-zero", fmt);
        for (char c : small)
            if ((unsigned char)c != CANARY)
                fail("size above INT_MAX wrote", fmt);
    }

    // Into `size` bytes; canaries behind them, ASan on the block's end.
    std::vector<char> sized(j->size + CANARY_LEN);
    std::memset(sized.data(), CANARY, sized.size());
    va_list ap;
    va_copy(ap, args);
    int r = orvik::_vnt_vsnprintf(sized.data(), j->size, fmt.c_str(), ap);
    va_end(ap);
    if (r < 0)
        fail("negative result", fmt);
    for (size_t i = j->size; i < sized.size(); ++i)
        if ((unsigned char)sized[i] != CANARY)
            fail("wrote past size", fmt);
    if (j->size) {
        size_t nul = size_t(r) < j->size ? size_t(r) : j->size - 1;
        if (sized[nul] != '\0')
            fail("no NUL at the end of the output", fmt);
    }

    // Into a buffer large enough for all (its clamps are its own size);
    // made once, only its canaries need to be as they were.
    static std::vector<char> big = [] {
        std::vector<char> b(BIG + CANARY_LEN);
        std::memset(b.data() + BIG, CANARY, CANARY_LEN);
        return b;
    }();
    va_copy(ap, args);
    int rb = orvik::_vnt_vsnprintf(big.data(), BIG, fmt.c_str(), ap);
    va_end(ap);
    for (size_t i = BIG; i < big.size(); ++i)
        if ((unsigned char)big[i] != CANARY)
            fail("wrote past the large buffer", fmt);

    // Measuring mode, into an emptied print buffer.
    orvik::_vnt_pbuf *pb = orvik::_vnt_this_pbuf();
    pb->len = 0;
    std::memset(pb->buf, CANARY, sizeof pb->buf);
    va_copy(ap, args);
    orvik::_vnt_vsnprintf(nullptr, 0, fmt.c_str(), ap);
    va_end(ap);
    size_t reserved = pb->len;
    if (reserved > MEASURE_LIMIT)
        fail("reserved more than the print buffer", fmt);
    for (size_t i = reserved; i < sizeof pb->buf; ++i)
        if ((unsigned char)pb->buf[i] != CANARY)
            fail("measuring mode wrote past its reservation", fmt);
    va_end(args);

    if (!clamps_agree(*j) || size_t(rb) >= BIG)
        return r;
    // Nothing clamped: one output, whatever the destination.
    if (r != rb)
        fail("result differs between buffer sizes", fmt);
    size_t want_reserved = size_t(rb) < MEASURE_LIMIT ? size_t(rb) : MEASURE_LIMIT;
    if (reserved != want_reserved)
        fail("measuring pass reserved a length other than the output's", fmt);
    if (big[size_t(rb)] != '\0')
        fail("no NUL after the large buffer's output", fmt);
    if (j->size)
        same_prefix(*j, sized.data(), big.data(), size_t(r) < j->size ? size_t(r) : j->size - 1,
                    CANARY, "buffer bytes differ from the full output");
    same_prefix(*j, pb->buf, big.data(), reserved, 0, "print buffer differs from the full output");
    return r;
}

// _vnt_snprintf on the same arguments: the same result as the va_list
// entry point, and nothing past size. The template part stays small: it is
// made once per argument-type sequence.
char *snprintf_buffer(const Job &j) {
    static std::vector<char> buf;
    buf.assign(j.size + CANARY_LEN, char(CANARY));
    return buf.data();
}
int check_snprintf(const Job &j, const char *buf, int r, int rs) {
    if (rs != r)
        fail("_vnt_snprintf and _vnt_vsnprintf differ", j.fmt);
    for (size_t i = j.size; i < j.size + CANARY_LEN; ++i)
        if ((unsigned char)buf[i] != CANARY)
            fail("_vnt_snprintf wrote past size", j.fmt);
    return r;
}
template <class... A> int leaf(const Job &j, A... a) {
    int r = drive(&j, a...);
    char *buf = snprintf_buffer(j);
    return check_snprintf(j, buf, r, orvik::_vnt_snprintf(buf, j.size, j.fmt.c_str(), a...));
}

// Calls drive with the walked arguments, each passed as its own type.
template <class... A> int call(const Job &j, size_t i, A... a) {
    if constexpr (sizeof...(A) >= MAX_ARGS) {
        return leaf(j, a...);
    } else {
        const std::vector<Value> &args = j.w->args;
        if (i == args.size())
            return leaf(j, a...);
        const Value &v = args[i];
        switch (v.type) {
        case Arg::Int:
            return call(j, i + 1, a..., int(v.v));
        case Arg::LongLong:
            return call(j, i + 1, a..., v.v);
        case Arg::Ptr:
        default:
            return call(j, i + 1, a..., v.p);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static sim::Machine machine(1);
    if (orvik::_vnt_print_init() != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
    Input in(data, n);
    unsigned sz = unsigned(in.take(2));
    Job j;
    // Mostly small sizes, where cutting happens; the top bit asks for a
    // size above INT_MAX as well.
    j.odd_size = sz & 0x8000;
    j.size = sz & 0x7fff;
    if (j.size > 1024)
        j.size = 1024 + (j.size & 0x3ff) * 8; // up to 9 KiB: past the measuring limit
    j.fmt = in.cstring();
    Pool pool(in.cstring());
    Walk w = walk(j.fmt, in, pool);
    if (w.cut != std::string::npos)
        j.fmt.resize(w.cut);
    j.w = &w;
    call(j, 0);
    return 0;
}
