// The file lookups of inline probes from several threads at once: one
// object per file, the branch index built once, lookups that agree.
#include <gtest/gtest.h>

#if defined(ORVIK_HOST_INLINE_PROBES) && ORVIK_HOST_INLINE_PROBES && defined(ORVIK_PATCH_CASES_DIR)

#include <thread>
#include <vector>

#include "host/patch/patch.h"

namespace {

using namespace host::patch;

// Four threads open one program file at the same moment, look up two functions and plan the same
// patch fifty times over. Each thread writes to its own slot of the vectors, which are sized
// beforehand, so no lock is needed; the main thread reads them after the joins. A thread that
// gives up early leaves an empty reason, which the final check rejects.
TEST(HostPatchConcurrency, ThreadsShareOneFileAndItsIndex) {
    const std::string path = std::string(ORVIK_PATCH_CASES_DIR) + "/patch_cases-O2";
    constexpr int THREADS = 4;
    std::vector<std::shared_ptr<const CodeFile>> seen(THREADS);
    std::vector<std::string> why(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            auto file = CodeFile::open(path);
            seen[t] = file;
            if (!file)
                return;
            auto far_a = file->function_named("asm_far_a", 0);
            auto calls = file->function_named("case_calls", 0);
            if (!far_a || !calls)
                return;
            for (int i = 0; i < 50; ++i) {
                // The offset wraps within the function, so every address asked for lies in
                // case_calls and must give back the same extent.
                auto f = file->function_at(calls->extent.start + i % calls->extent.size(), 0);
                if (!f || !(f->extent == calls->extent))
                    why[t] = "case_calls not found";
                std::vector<uint8_t> bytes = file->read(far_a->extent, 0);
                Planned r = plan(bytes.data(), far_a->extent, far_a->extent.start, file.get(), 0);
                if (i == 0)
                    why[t] = r.why;
                else if (r.why != why[t])
                    why[t] = "plans differ";
            }
        });
    }
    for (auto &t : threads)
        t.join();
    ASSERT_TRUE(seen[0]);
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(seen[t], seen[0]);
        // This refusal comes from a branch elsewhere in the file, so it shows that the file-wide
        // search ran.
        EXPECT_NE(why[t].find("lands inside"), std::string::npos) << why[t];
    }
}

} // namespace

#else

TEST(HostPatchConcurrency, Unavailable) {
    GTEST_SKIP() << "built without Capstone or 32-bit programs: inline probes are unavailable";
}

#endif
