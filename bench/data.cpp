// Runtime data services against their standard counterparts, measured in
// the same run: array stores and reads against std::unordered_map (2048
// keys like thread ids, reserved), and the probe clock against
// clock_gettime(CLOCK_REALTIME). Prints each ratio at the end.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>
#include <x86intrin.h>

#include "kernel/time.h"
#include "runtime/map.h"
#include "runtime/time.h"

namespace {

// Distinct and rising with small gaps, as thread ids handed out on a busy
// machine; visited in a shuffled order.
const std::vector<int64_t> &keys() {
    // Built once, on the first call, from a fixed seed, so the benchmarks that use keys share one
    // list in one order and the reference stays valid until the program exits.
    static const std::vector<int64_t> k = [] {
        std::mt19937_64 rng(7);
        std::vector<int64_t> v;
        int64_t tid = 31000;
        for (int i = 0; i < orvik::MAXMAPENTRIES; ++i) {
            // The step is 1 to 4, so no key repeats: a remainder of 2 takes 31000 to 31003. The
            // remainder is taken while the value is still unsigned, which keeps the step from
            // going negative.
            tid += 1 + int64_t(rng() % 4);
            v.push_back(tid);
        }
        std::shuffle(v.begin(), v.end(), rng);
        return v;
    }();
    return k;
}

// Stores as many distinct keys as the map was asked to hold, so the timed loops only meet keys
// already stored. The caller must release the result with _vnt_map_del.
orvik::MAP full_vnt_map() {
    orvik::MAP m = orvik::_vnt_map_new_ii(orvik::MAXMAPENTRIES);
    for (int64_t k : keys())
        orvik::_vnt_map_set_ii(m, k, k);
    return m;
}

std::unordered_map<int64_t, int64_t> full_std_map() {
    std::unordered_map<int64_t, int64_t> u;
    // Reserving first keeps rehashing out of the fill.
    u.reserve(orvik::MAXMAPENTRIES);
    for (int64_t k : keys())
        u[k] = k;
    return u;
}

void BM_vnt_map_set(benchmark::State &st) {
    orvik::MAP m = full_vnt_map();
    const auto &k = keys();
    size_t i = 0;
    int64_t v = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(orvik::_vnt_map_set_ii(m, k[i], ++v));
        // Wraps with a compare, not a modulo, so that no division is timed along with the store.
        if (++i == k.size())
            i = 0;
    }
    orvik::_vnt_map_del(m);
}
BENCHMARK(BM_vnt_map_set);

void BM_std_unordered_map_set(benchmark::State &st) {
    auto u = full_std_map();
    const auto &k = keys();
    size_t i = 0;
    int64_t v = 0;
    for (auto _ : st) {
        u[k[i]] = ++v;
        // The assignment leaves no result to pass to DoNotOptimize; the clobber makes the compiler
        // treat the stored value as observed.
        benchmark::ClobberMemory();
        if (++i == k.size())
            i = 0;
    }
}
BENCHMARK(BM_std_unordered_map_set);

void BM_vnt_map_get(benchmark::State &st) {
    orvik::MAP m = full_vnt_map();
    const auto &k = keys();
    size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(orvik::_vnt_map_get_ii(m, k[i]));
        if (++i == k.size())
            i = 0;
    }
    orvik::_vnt_map_del(m);
}
BENCHMARK(BM_vnt_map_get);

void BM_std_unordered_map_get(benchmark::State &st) {
    auto u = full_std_map();
    const auto &k = keys();
    size_t i = 0;
    for (auto _ : st) {
        auto it = u.find(k[i]);
        benchmark::DoNotOptimize(it == u.end() ? 0 : it->second);
        if (++i == k.size())
            i = 0;
    }
}
BENCHMARK(BM_std_unordered_map_get);

void BM_vnt_gettimeofday_ns(benchmark::State &st) {
    for (auto _ : st)
        benchmark::DoNotOptimize(orvik::_vnt_gettimeofday_ns());
}
BENCHMARK(BM_vnt_gettimeofday_ns);

void BM_clock_gettime_realtime(benchmark::State &st) {
    struct timespec ts;
    for (auto _ : st) {
        clock_gettime(CLOCK_REALTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_clock_gettime_realtime);

// Counter ticks per millisecond, against the monotonic clock over 100 ms.
unsigned measure_tsc_khz() {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    // At both ends the counter is read just after the clock, so the delay between the two reads
    // largely cancels out.
    uint64_t c0 = __rdtsc();
    int64_t ns;
    do {
        clock_gettime(CLOCK_MONOTONIC, &b);
        // The nanosecond part may be negative: from 5.9 s to 6.0 s it is 1000000000 - 900000000 =
        // 100000000.
        ns = (b.tv_sec - a.tv_sec) * 1000000000ll + (b.tv_nsec - a.tv_nsec);
    } while (ns < 100000000);
    uint64_t c1 = __rdtsc();
    // 300000000 ticks in 100000000 ns give 3000000 kHz. Multiplying before dividing keeps the
    // precision.
    return unsigned((c1 - c0) * 1000000ull / uint64_t(ns));
}

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Keeps plain runs and leaves out aggregates such as means; with repetitions, the last one
    // stored under a name wins.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration)
                ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Call after the benchmarks have run. Below 1 the runtime is faster: 5 ns against 20 ns prints
    // 0.25. A pair with a side missing, as under a filter, is skipped.
    void ratios() const {
        const char *pairs[][2] = {{"BM_vnt_map_set", "BM_std_unordered_map_set"},
                                  {"BM_vnt_map_get", "BM_std_unordered_map_get"},
                                  {"BM_vnt_gettimeofday_ns", "BM_clock_gettime_realtime"}};
        for (auto &p : pairs) {
            auto a = ns_.find(p[0]), b = ns_.find(p[1]);
            if (a != ns_.end() && b != ns_.end() && b->second > 0)
                std::printf("ratio %s / %s = %.2f\n", p[0], p[1], a->second / b->second);
        }
    }

  private:
    std::map<std::string, double> ns_;
};

} // namespace

int main(int argc, char **argv) {
    // The real world: get_cycles is rdtsc. No ticker runs, so the pair
    // taken at set-up is interpolated for the whole run.
    kernel::tsc_khz = measure_tsc_khz();
    if (orvik::_vnt_init_time() != 0) {
        std::fprintf(stderr, "no time base\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    struct timespec ts;
    // Read just before the probe clock, so the printed difference includes the short gap between
    // the two reads; positive means the probe clock is ahead.
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t real = ts.tv_sec * 1000000000ll + ts.tv_nsec;
    std::printf("tsc_khz %u; probe clock minus CLOCK_REALTIME at the end: %lld ns\n",
                kernel::tsc_khz, (long long)(orvik::_vnt_gettimeofday_ns() - real));
    rep.ratios();
    // Comes after the last read of the probe clock above.
    orvik::_vnt_kill_time();
    benchmark::Shutdown();
    return 0;
}
