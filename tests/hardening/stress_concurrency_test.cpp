// Eight CPUs hit the probes on many threads while processes fork, exec
// and exit and the controller reads, and EXIT comes in the middle of it;
// round after round on a freshly loaded module. No line is torn or lost
// unaccounted: every body that ran either printed one whole line, was
// skipped (its lock was busy), failed, or was counted as a transport
// failure.
//
// Which hits ran a body is seen from the test side through the cycle
// counter: a handler reads it once on entry, and once more after the body
// (its overload check); a hit refused before the body (session not
// running, this CPU's context busy: the process churn shares the CPUs with
// the workers) reads it only once. So a hit that read it twice or more ran
// a body.
#include <array>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "controller.h"
#include "kernel/debugfs.h"
#include "kernel/fault.h"
#include "kernel/sched.h"
#include "runtime/sym.h"
#include "session_support.h"
#include "sim/process.h"

namespace {

using kernel::task_struct;

constexpr int CPUS = 8;
constexpr int PROCESSES = 4, THREADS = 4; // per CPU's worker: 16 tasks

thread_local unsigned long cycle_reads = 0;

// One entry or return on `t`; true when it ran a body.
bool hit(sim::Machine &m, task_struct *t, int cpu, bool entry) {
    unsigned long before = cycle_reads;
    kernel::pt_regs regs{};
    regs.sp = 0xbfff0000;
    if (entry) {
        regs.ip = orvik_test::MAIN;
        m.hit(t, orvik_test::MAIN, regs, 0x08048450, 0xbfff0000, cpu);
    } else {
        regs.sp += 4;
        m.ret(t, regs, cpu);
    }
    return cycle_reads - before >= 2;
}

struct Round {
    std::string out;
    orvik::ctl::Report report;
    unsigned long bodies = 0, hits = 0, forks = 0;
    int unload_rc = -1;
    long leaked = 0;
};

// `reading`: the controller reads the relay file all along; otherwise only
// after EXIT, so that the smallest buffer fills and blocks are refused.
Round run_round(bool reading, unsigned long hits_per_cpu) {
    orvik_test::Harness h(CPUS);
    sim::Processes procs(h.machine());
    const orvik::_vnt_module *m = orvik::_vnt_modules[0];
    procs.image_bytes(
        orvik_test::TARGET, m->build_id_offset,
        std::vector<unsigned char>(m->build_id_bits, m->build_id_bits + m->build_id_len));
    Round r;
    orvik::ctl::Controller ctl;
    ctl.on_data = [&](const char *d, size_t n) { r.out.append(d, n); };
    long live_before = kernel::get_alloc_stats().live_count;
    task_struct *sh = procs.spawn("sh", "/bin/sh");
    {
        kernel::AsTask as(h.controller());
        EXPECT_EQ(ctl.load(ORVIK_MODULE_PATH, 1), 0);
        EXPECT_EQ(ctl.attach(), 0);
        EXPECT_EQ(ctl.start(0, [&] { h.machine().tick(1); }), 0);
    }
    // Each CPU's worker has its own processes and threads: entries and
    // returns of one task come in order, as on a real machine.
    std::vector<std::vector<task_struct *>> tasks(CPUS);
    for (int cpu = 0; cpu < CPUS; ++cpu)
        for (int p = 0; p < PROCESSES; ++p) {
            task_struct *leader = procs.fork(sh, 0, cpu);
            procs.exec(leader, orvik_test::TARGET, cpu);
            tasks[size_t(cpu)].push_back(leader);
            for (int t = 1; t < THREADS; ++t)
                tasks[size_t(cpu)].push_back(procs.clone_thread(leader, 0, cpu));
        }

    h.machine().on_cycles_read([] { ++cycle_reads; });
    // Busy waits really wait, so the bodies' try-locks behave as on a real
    // machine instead of giving up at once.
    h.machine().on_delay(
        [](unsigned long ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); });

    std::atomic<bool> go{false}, stopped{false};
    std::atomic<unsigned long> bodies{0}, hits{0}, forks{0}, progress{0};
    // Each worker's passes over its tasks: no round ends before every
    // worker has made one. The process churn, on a worker's CPU, may hold
    // that CPU's context for as long as the host leaves its thread
    // unscheduled; that worker's refused hits, quick and many, can make up
    // all of `progress` before the other workers have run at all.
    std::array<std::atomic<unsigned long>, CPUS> passes{};
    std::vector<std::thread> threads;
    for (int cpu = 0; cpu < CPUS; ++cpu)
        threads.emplace_back([&, cpu] {
            while (!go.load())
                std::this_thread::yield();
            unsigned long mine = 0, ran = 0;
            // Past the stop, a few more rounds meet a stopped session.
            for (unsigned long after = 0; after < 50;) {
                for (task_struct *t : tasks[size_t(cpu)]) {
                    ran += hit(h.machine(), t, cpu, true);
                    ran += hit(h.machine(), t, cpu, false);
                    mine += 2;
                }
                progress += tasks[size_t(cpu)].size();
                ++passes[size_t(cpu)];
                if (stopped.load())
                    ++after;
            }
            bodies += ran;
            hits += mine;
        });
    // Processes come and go beside the hits: a shell fork that execs the
    // target, calls main, forks a child of its own and exits.
    threads.emplace_back([&] {
        while (!go.load())
            std::this_thread::yield();
        unsigned long ran = 0, mine = 0;
        for (int i = 0; !stopped.load(); ++i) {
            int cpu = i % CPUS;
            task_struct *c = procs.fork(sh, 0, cpu);
            procs.exec(c, orvik_test::TARGET, cpu);
            ran += hit(h.machine(), c, cpu, true);
            ran += hit(h.machine(), c, cpu, false);
            task_struct *gc = procs.fork(c, 0, cpu);
            procs.exec(gc, "/bin/true", cpu);
            procs.exit(gc, 0, cpu);
            procs.exit(c, 0, cpu);
            mine += 2;
            forks += 2;
        }
        bodies += ran;
        hits += mine;
    });

    go = true;
    {
        kernel::AsTask as(h.controller());
        // The controller reads (or not) while the hits run, then EXIT.
        // (A deadline too, so that a slow machine ends the round early.)
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        auto all_ran = [&] {
            for (auto &n : passes)
                if (n.load() == 0)
                    return false;
            return true;
        };
        while ((progress.load() < CPUS * hits_per_cpu / 2 || !all_ran()) &&
               !ctl.report().exit_requested && std::chrono::steady_clock::now() < deadline) {
            if (reading)
                ctl.pump();
            h.machine().tick(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ctl.stop();
        for (int i = 0; i < 1000 && ctl.pump(); ++i)
            h.machine().tick(1);
        stopped = true;
        for (auto &t : threads)
            t.join();
        ctl.drain();
        r.unload_rc = ctl.finish();
    }
    h.machine().on_cycles_read(nullptr);
    h.machine().on_delay(nullptr);
    r.report = ctl.report();
    r.bodies = bodies;
    r.hits = hits;
    r.forks = forks;
    r.leaked = kernel::get_alloc_stats().live_count - live_before;
    return r;
}

// Checks one round: whole lines only, and every body accounted for.
void check(const Round &r, int round, bool reading) {
    ASSERT_TRUE(r.report.exited);
    EXPECT_EQ(r.unload_rc, 0);
    EXPECT_EQ(r.leaked, 0);
    EXPECT_TRUE(kernel::debugfs_list("").empty());

    // Every line whole: an entry or a return of some thread, then the end
    // probe's line last.
    std::istringstream in(r.out);
    unsigned long lines = 0; // the end probe's included
    bool ended = false;
    for (std::string line; std::getline(in, line);) {
        ASSERT_FALSE(ended) << "output after the end probe: " << line;
        ++lines;
        if (line == "end of tracing") {
            ended = true;
            continue;
        }
        bool entry = line.rfind("USER, ", 0) == 0;
        size_t open = line.find(" hello(", entry ? 6 : 5);
        size_t close = line.find("):", open);
        ASSERT_TRUE(line.rfind("USER", 0) == 0 && open != std::string::npos &&
                    close != std::string::npos)
            << "torn line: " << line;
        size_t body = line.find_first_not_of(' ', close + 2);
        std::string rest = body == std::string::npos ? "" : line.substr(body);
        ASSERT_TRUE(entry ? rest == orvik_test::PP_CALL + " " : rest == "main return=0x0")
            << "torn line: " << line;
    }
    EXPECT_FALSE(r.out.empty() || r.out.back() != '\n');

    // Every body is a line, a skip, an error or a transport failure. The
    // end probe's body is not seen by the cycle counter: it printed the
    // last line, or lost it to a full buffer, or (its CPU's context still
    // busy with a late body) never ran; only without its line may it be
    // missing from the count.
    int errors = 0, skipped = 0;
    for (const std::string &l : r.report.oob)
        std::sscanf(l.c_str(), "WARNING: Number of errors: %d, skipped probes: %d", &errors,
                    &skipped);
    unsigned long accounted =
        lines + unsigned(r.report.transport_failures) + unsigned(skipped) + unsigned(errors);
    EXPECT_TRUE(accounted == r.bodies + 1 || (!ended && accounted == r.bodies))
        << "bodies " << r.bodies << ", lines " << lines << (ended ? "" : " (no end line)")
        << ", transport failures " << r.report.transport_failures << ", skipped " << skipped
        << ", errors " << errors;
    // Each refused block is counted once in each.
    EXPECT_EQ(unsigned(r.report.transport_failures), r.report.dropped);
    EXPECT_GT(r.bodies, 100u);
    std::printf("round %d%s: %lu hits, %lu bodies, %lu lines, %d transport failures, %u "
                "dropped, %d skipped, %d errors, %lu forks\n",
                round, reading ? "" : " (no reads)", r.hits, r.bodies, lines,
                r.report.transport_failures, r.report.dropped, skipped, errors, r.forks);
}

constexpr int ROUNDS = 3;

// The controller reads only once EXIT is answered: the smallest buffer
// fills, and the refused blocks are counted.
TEST(StressConcurrency, BufferFillsWhileTheControllerWaits) {
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        check(run_round(false, 4000), round, false);
    }
}

// The controller reads while bodies still print: a completed sub-buffer's
// bytes must be visible to the reader once it sees the sub-buffer counted.
TEST(StressConcurrency, ControllerReadsAllAlong) {
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        check(run_round(true, 2000), round, true);
    }
}

} // namespace
