// The format engine against glibc on the module's own formats, each both
// read while it runs and fixed at compile time (as the script prints), and
// one probe line through the print path (_vnt_printf, then the flush into
// the relay buffer) against snprintf and memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>

#include "harness.h"
#include "runtime/print.h"
#include "runtime/transport/relay_v2.h"
#include "runtime/vsprintf.h"
#include "runtime/vsprintf_fixed.h"

namespace {

const char *const probe_point =
    "process(\"/home/user/examples/hello\").function(\"main@/home/user/examples/hello.c:3\")"
    ".call";

// The probe line of an entry hit, as the script prints it.
#define USER_FORMAT "USER, %s %s %s\n"
#define USER_ARGS "     0 hello(1234):", "->", probe_point
#define USER_LINE USER_FORMAT, USER_ARGS

template <class F> void run(benchmark::State &state, F format) {
    char buf[256];
    for (auto _ : state) {
        int n = format(buf);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
}

#define CASE(name, ...)                                                                            \
    void BM_vnt_snprintf_##name(benchmark::State &state) {                                         \
        run(state, [](char *b) { return orvik::_vnt_snprintf(b, 256, __VA_ARGS__); });             \
    }                                                                                              \
    void BM_glibc_snprintf_##name(benchmark::State &state) {                                       \
        run(state, [](char *b) { return std::snprintf(b, 256, __VA_ARGS__); });                    \
    }                                                                                              \
    BENCHMARK(BM_vnt_snprintf_##name)->Name("BM_vnt_snprintf/" #name);                             \
    BENCHMARK(BM_glibc_snprintf_##name)->Name("BM_glibc_snprintf/" #name);

// The arguments of a fixed format are hidden from the compiler, which could
// otherwise format constants while compiling.
template <class T> T opaque(T v) {
    benchmark::DoNotOptimize(v);
    return v;
}
#define FIXED(name, fmt, ...)                                                                      \
    void BM_vnt_snprintf_fixed_##name(benchmark::State &state) {                                   \
        run(state, [](char *b) { return orvik::_vnt_snprintf<fmt>(b, 256, __VA_ARGS__); });        \
    }                                                                                              \
    BENCHMARK(BM_vnt_snprintf_fixed_##name)->Name("BM_vnt_snprintf_fixed/" #name);

CASE(indent, "%6lld %s:%-*s", 123456LL, "hello(1234)", 1, "")
CASE(thread, "%s(%lld)", "hello", 1234LL)
CASE(return, "return=%#llx", 0x2aLL)
CASE(user, USER_LINE)
FIXED(indent, "%6lld %s:%-*s", opaque(123456LL), opaque("hello(1234)"), opaque(1), opaque(""))
FIXED(thread, "%s(%lld)", opaque("hello"), opaque(1234LL))
FIXED(return, "return=%#llx", opaque(0x2aLL))
FIXED(user, USER_FORMAT, opaque("     0 hello(1234):"), opaque("->"), opaque(probe_point))

// A running relay channel that never refuses (overwrite on).
orvik_test::Harness &relay() {
    static orvik_test::Harness *h = [] {
        auto *harness = new orvik_test::Harness(1);
        if (harness->init_static() != 0)
            std::abort();
        orvik::_vnt_transport_data_fs_overwrite(1);
        return harness;
    }();
    return *h;
}

void BM_vnt_print_path(benchmark::State &state) {
    kernel::AsTask as(relay().controller(), 0);
    orvik::_vnt_pbuf *pb = orvik::_vnt_this_pbuf();
    for (auto _ : state) {
        orvik::_vnt_printf(USER_LINE);
        orvik::vnt_print_flush(pb);
    }
}
BENCHMARK(BM_vnt_print_path);

void BM_vnt_print_path_fixed(benchmark::State &state) {
    kernel::AsTask as(relay().controller(), 0);
    orvik::_vnt_pbuf *pb = orvik::_vnt_this_pbuf();
    for (auto _ : state) {
        orvik::_vnt_printf<USER_FORMAT>(opaque("     0 hello(1234):"), opaque("->"),
                                        opaque(probe_point));
        orvik::vnt_print_flush(pb);
    }
}
BENCHMARK(BM_vnt_print_path_fixed);

void BM_snprintf_memcpy(benchmark::State &state) {
    static char ring[1 << 20];
    size_t off = 0;
    char buf[8192];
    for (auto _ : state) {
        int n = std::snprintf(buf, sizeof buf, USER_LINE);
        if (off + size_t(n) > sizeof ring)
            off = 0;
        std::memcpy(ring + off, buf, size_t(n));
        off += size_t(n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_snprintf_memcpy);

} // namespace

BENCHMARK_MAIN();
