// Several CPUs printing and flushing at once on real threads: every block
// arrives whole, never interleaved with another CPU's, and each CPU's
// blocks arrive in order. Diagnostics issued meanwhile arrive intact too.
// The relay file is read once the writers are done.
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "runtime/io.h"
#include "runtime/print.h"
#include "runtime/transport/control.h"
#include "runtime/transport/transport.h"

using orvik_test::Harness;

namespace {

constexpr int CPUS = 4;
// Must be a multiple of WARNINGS, or the warning interval below would yield a different number of
// warnings.
constexpr int BLOCKS = 500;
constexpr int LINES = 6;     // per block, printed alternately with both calls
constexpr int WARNINGS = 10; // per CPU; all fit in the control pool

TEST(PrintConcurrency, BlocksArriveWholeAndInOrder) {
    // Has to be set before init_static. The 12000 lines of at most 27 bytes come to about 324 KB,
    // far below the 4 MiB available.
    orvik::_vnt_bufsize = 4; // 64 sub-buffers of 64 KiB: nothing wraps
    Harness h(CPUS);
    ASSERT_EQ(h.init_static(), 0);
    int trace = h.open(h.dir() + "/trace0", O_RDONLY);
    ASSERT_GE(trace, 0);
    std::vector<kernel::task_struct *> tasks;
    for (int cpu = 0; cpu < CPUS; ++cpu)
        tasks.push_back(h.machine().user_task("hello", 1000, 1000));

    // Start gate: each thread spins until all four have arrived, so that their printing really
    // overlaps.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int cpu = 0; cpu < CPUS; ++cpu) {
        threads.emplace_back([&, cpu] {
            kernel::AsTask as(tasks[size_t(cpu)], cpu);
            ready.fetch_add(1);
            while (ready.load() < CPUS)
                std::this_thread::yield();
            for (int b = 0; b < BLOCKS; ++b) {
                // Held from the first print to the flush, so the whole block is collected in one
                // CPU's buffer.
                kernel::preempt_disable(); // as in a probe handler
                for (int l = 0; l < LINES; ++l) {
                    if (l % 2) {
                        orvik::_vnt_printf("cpu%d block%d line%d %s\n", cpu, b, l, "printf");
                    } else {
                        // _vnt_print takes a finished string, so the line is formatted beforehand.
                        char line[64];
                        std::snprintf(line, sizeof line, "cpu%d block%d line%d print\n", cpu, b, l);
                        orvik::_vnt_print(line);
                    }
                }
                // Six short lines stay well under the 8192-byte buffer, so this flush sends the
                // block in one piece.
                orvik::vnt_print_flush(orvik::_vnt_this_pbuf());
                // 500 / 10 = 50, so blocks 0, 50, ... 450 each issue a warning.
                if (b % (BLOCKS / WARNINGS) == 0)
                    orvik::_vnt_warn("cpu%d block%d", cpu, b);
                kernel::preempt_enable();
            }
        });
    }
    // The threads hold references to locals of this test, and reading starts after their last
    // flush.
    for (std::thread &t : threads)
        t.join();
    std::string out;
    char chunk[16384];
    long n;
    while ((n = h.read(trace, chunk, sizeof chunk)) > 0)
        out.append(chunk, size_t(n));
    h.close(trace);

    EXPECT_EQ(kernel::atomic_read(&orvik::_vnt_transport_failures), 0);
    std::istringstream lines(out);
    std::string line;
    // The block number expected next from each CPU; CPUs may interleave freely between blocks.
    int next_block[CPUS] = {};
    int count = 0;
    // cpu and b keep the owner of the current block across its lines.
    for (int cpu = -1, b = -1; std::getline(lines, line); ++count) {
        int c, blk, l;
        char how[16];
        ASSERT_EQ(std::sscanf(line.c_str(), "cpu%d block%d line%d %15s", &c, &blk, &l, how), 4)
            << line;
        int pos = count % LINES;
        if (pos == 0) {
            // Fatal because c indexes next_block right after.
            ASSERT_TRUE(c >= 0 && c < CPUS) << line;
            ASSERT_EQ(blk, next_block[c]) << line; // in order, none missing
            ++next_block[c];
            cpu = c;
            b = blk;
        }
        ASSERT_EQ(c, cpu) << "interleaved at: " << line;
        ASSERT_EQ(blk, b) << line;
        ASSERT_EQ(l, pos) << line;
        EXPECT_STREQ(how, l % 2 ? "printf" : "print");
    }
    // Catches blocks missing at the end, which the order check cannot notice.
    EXPECT_EQ(count, CPUS * BLOCKS * LINES);

    // Warnings travel over the control channel, so they are absent from the trace text parsed
    // above.
    int ctl = h.open_cmd(O_NONBLOCK);
    std::vector<orvik_test::Msg> msgs = h.drain(ctl);
    h.close(ctl);
    std::set<std::string> warnings;
    for (const orvik_test::Msg &m : msgs)
        if (m.type == orvik::VNT_OOB_DATA)
            warnings.insert(m.payload);
    EXPECT_EQ(warnings.size(), size_t(CPUS * WARNINGS));
    for (int c = 0; c < CPUS; ++c)
        for (int b = 0; b < BLOCKS; b += BLOCKS / WARNINGS) {
            std::string want = "WARNING: cpu" + std::to_string(c) + " block" + std::to_string(b);
            // The payload includes the newline and its terminating NUL, hence the explicit length
            // 2.
            EXPECT_EQ(warnings.count(want + std::string("\n\0", 2)), 1u) << want;
        }
}

} // namespace
