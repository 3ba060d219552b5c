// The cost of one traced call of main on the sim: an entry hit and a return
// hit through the handler frames, the script and the print path, against
// formatting the same two lines with glibc and copying them into a ring.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/sched.h"
#include "runtime/transport/relay_v2.h"
#include "session_support.h"

namespace {

// One session for every run of the benchmark: the module's statics allow
// one START per load.
struct Traced {
    orvik_test::Session s{1};
    kernel::task_struct *t = nullptr;
    bool ok = false;
    Traced() {
        if (s.load() != 0)
            return;
        kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
        if (s.start(0) != 0)
            return;
        t = s.run_target(sh);
        // Nobody reads here: let the ring overwrite its oldest output.
        orvik::_vnt_transport_data_fs_overwrite(1);
        ok = true;
    }
};

void BM_probe_pair(benchmark::State &state) {
    static Traced traced;
    if (!traced.ok) {
        state.SkipWithError("the session did not start");
        return;
    }
    orvik_test::Session &s = traced.s;
    kernel::task_struct *t = traced.t;
    kernel::pt_regs regs{};
    for (auto _ : state) {
        regs.sp = 0xbfff0000;
        s.h.machine().hit(t, orvik_test::MAIN, regs, 0x08048450, 0xbfff0000);
        regs.sp = 0xbfff0004;
        s.h.machine().ret(t, regs);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_probe_pair);

void BM_probe_pair_reference(benchmark::State &state) {
    std::vector<char> ring(1 << 21);
    size_t at = 0;
    char line[512];
    const char *pp = "process(\"/opt/orvik/examples/hello\").function(\"main@/opt/orvik/examples/"
                     "hello.c:3\").call";
    long long us = 0;
    for (auto _ : state) {
        int n = std::snprintf(line, sizeof line, "USER, %6lld %s(%lld):%-*s %s %s\n", us, "hello",
                              1234LL, 0, "", pp, "");
        if (at + size_t(n) > ring.size())
            at = 0;
        std::memcpy(ring.data() + at, line, size_t(n));
        at += size_t(n);
        n = std::snprintf(line, sizeof line, "USER %6lld %s(%lld):%-*s %s return=%#llx\n", us + 5,
                          "hello", 1234LL, 0, "", "main", 0LL);
        if (at + size_t(n) > ring.size())
            at = 0;
        std::memcpy(ring.data() + at, line, size_t(n));
        at += size_t(n);
        benchmark::DoNotOptimize(ring.data());
        ++us;
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_probe_pair_reference);

} // namespace

BENCHMARK_MAIN();
