// Probes hitting on several CPUs while EXIT stops the session: no handler
// touches freed memory (the sanitizers watch), and every line that reached
// the relay is whole.
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <thread>

#include "generated/state.h"
#include "runtime/sym.h"
#include "runtime/transport/relay_v2.h"
#include "session_support.h"

using orvik_test::Session;

namespace {

TEST(StopConcurrency, HitsOnEveryCpuWhileTheSessionStops) {
    constexpr int CPUS = 4;
    Session s(CPUS);
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    std::vector<kernel::task_struct *> tasks;
    for (int i = 0; i < CPUS; ++i)
        tasks.push_back(s.run_target(sh, i));

    // Busy waits really wait here, so the bodies' try-locks behave as they
    // would on a real machine instead of giving up at once.
    s.h.machine().on_delay(
        [](unsigned long ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); });
    std::atomic<bool> go{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < CPUS; ++i)
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            kernel::pt_regs regs{};
            unsigned long sp = 0xbfff0000;
            while (kernel::atomic_read(&orvik::session_state) == orvik::VANT_SESSION_RUNNING ||
                   rounds.load() < 50) {
                regs.sp = uint32_t(sp);
                s.h.machine().hit(tasks[size_t(i)], orvik_test::MAIN, regs, 0x08048450, sp, i);
                regs.sp = uint32_t(sp + 4);
                s.h.machine().ret(tasks[size_t(i)], regs, i);
                rounds.fetch_add(1);
                if (rounds.load() > 200000)
                    break;
            }
        });
    go = true;
    while (rounds.load() < 2000)
        std::this_thread::yield();
    s.stop(); // EXIT in the middle of the hits
    for (auto &t : threads)
        t.join();

    // Every line is whole; a thread's depth goes below 0 only for a return
    // whose entry was lost: its body lost the race for the locks and was
    // skipped (counted; on a loaded machine the bodies wait longer, and
    // more of them give up), or its line was dropped by a full relay.
    std::istringstream in(s.out);
    std::string line;
    std::map<std::string, int> depth;
    size_t lines = 0, returns_without_entry = 0;
    bool ended = false;
    while (std::getline(in, line)) {
        ++lines;
        if (line == "end of tracing") {
            ended = true;
            continue;
        }
        ASSERT_FALSE(ended) << "output after the end probe";
        // "USER, " or "USER ", six columns of time, " hello(tid):", the
        // indentation, then the probe point or "main return=0x0".
        bool is_entry = line.rfind("USER, ", 0) == 0;
        size_t head = is_entry ? 6 : 5;
        size_t open = line.find(" hello(", head);
        size_t close = line.find("):", open);
        ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << line;
        std::string tid = line.substr(open + 7, close - open - 7);
        size_t body = line.find_first_not_of(' ', close + 2);
        std::string rest = body == std::string::npos ? "" : line.substr(body);
        if (is_entry && rest == orvik_test::PP_CALL + " ") {
            depth[tid]++;
        } else if (!is_entry && rest == "main return=0x0") {
            if (--depth[tid] < 0) {
                depth[tid] = 0;
                ++returns_without_entry;
            }
        } else {
            FAIL() << "torn line: " << line;
        }
    }
    const unsigned lost = unsigned(kernel::atomic_read(&orvik::_vnt_relay_data.dropped) +
                                   kernel::atomic_read(&orvik::skipped_count));
    EXPECT_LE(returns_without_entry, lost) << s.out;
    EXPECT_TRUE(ended);
    EXPECT_GT(lines, 100u);
    EXPECT_EQ(s.ctl.report().transport_failures, 0);
}

} // namespace
