// A module whose target probes a shared library (libs/targets/
// hello_libfx.cpp: fx of /usr/lib/libfx.so.1 besides hello's main): the
// library's probes go into a process of the target when its map reports
// say the library's code is mapped, relative to the library's first page,
// after its build id and its functions' first bytes are found there; the munmap report takes them out,
// and a later mapping elsewhere places them there.
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "generated/target.h"
#include "generated/uprobes.h"
#include "kernel/uprobes.h"
#include "runtime/sym.h"
#include "session_support.h"

using orvik_test::Session;

namespace {

constexpr const char *LIB = "/usr/lib/libfx.so.1";
constexpr unsigned long FX = 0x1120, BUILD_ID = 0x174, PAGE = 0x1000;
constexpr long MMAP2 = 192, MUNMAP = 91;

// The loader's two calls for the library at `base`: its first page (read
// only, its notes there: the build id's bytes, or others), then its code
// (fx's first bytes, or others).
void load_library(Session &s, kernel::task_struct *t, unsigned long base, bool its_build,
                  bool its_text = true) {
    s.procs.syscall(t, MMAP2, {base, 3 * PAGE, 1}, long(base), [&] {
        s.procs.map(t, base, PAGE, kernel::VM_READ | kernel::VM_MAYREAD, LIB, 0);
        const unsigned char id[4] = {0xf1, 0xf2, 0xf3, static_cast<unsigned char>(its_build ? 0xf4 : 0x00)};
        s.procs.poke(t, base + BUILD_ID, id, sizeof id);
    });
    s.procs.syscall(t, MMAP2, {base + PAGE, PAGE, 5}, long(base + PAGE), [&] {
        s.procs.map(t, base + PAGE, PAGE, kernel::VM_READ | kernel::VM_EXEC | kernel::VM_MAYREAD,
                    LIB, 1);
        const unsigned char text[4] = {0x55, 0x89, 0xe5, static_cast<unsigned char>(its_text ? 0x83 : 0x90)};
        s.procs.poke(t, base + FX, text, sizeof text);
    });
}

void unload_library(Session &s, kernel::task_struct *t, unsigned long base) {
    s.procs.syscall(t, MUNMAP, {base, 2 * PAGE, 0}, 0, [&] {
        s.procs.unmap(t, base);
        s.procs.unmap(t, base + PAGE);
    });
}

std::string fx_lines(kernel::task_struct *t, const std::string &ret) {
    char head[64];
    std::snprintf(head, sizeof head, "%6d %s(%d):", 0, t->comm, t->pid);
    return std::string("USER, ") + head + " process(\"" + LIB +
           "\").function(\"fx@/src/fx.c:2\").call \n" + "USER " + head + " fx return=" + ret +
           "\n";
}

struct LibCase {
    const char *name;
    bool its_build; // the library's notes hold the build id the module has
    bool its_text;  // fx begins with the bytes the module has
    const char *error;
};

void PrintTo(const LibCase &c, std::ostream *os) {
    *os << c.name;
}

const LibCase lib_cases[] = {
    {"TheBuildTheModuleWasMadeFor", true, true, ""},
    {"AnotherBuild", false, true,
     "ERROR: Build-id mismatch: \"libfx.so.1\" vs. \"libfx.so.1\" byte 3 (0xf4 vs 0x00) rc 0 0\n"},
    {"OtherText", true, false,
     "ERROR: Text mismatch: \"libfx.so.1\" vs. \"libfx.so.1\" at 0x40001120 byte 3 (0x83 vs "
     "0x90) rc 0\n"},
};

class Library : public ::testing::TestWithParam<LibCase> {};

TEST_P(Library, ProbedWhereTheProcessMapsIt) {
    const LibCase &c = GetParam();
    Session s;
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    kernel::task_struct *a = s.run_target(sh);
    // main's probes from the start, none of the library's before it maps.
    EXPECT_EQ(kernel::uprobes_registered(a->tgid), 2u);
    const unsigned long base = 0x40000000;
    load_library(s, a, base, c.its_build, c.its_text);
    const bool placed = c.its_build && c.its_text;
    EXPECT_EQ(kernel::uprobes_registered(a->tgid, base + FX), placed ? 2u : 0u);
    EXPECT_EQ(kernel::uprobes_registered(a->tgid), placed ? 4u : 2u);
    if (!placed) {
        s.stop();
        ASSERT_FALSE(s.ctl.report().oob.empty());
        EXPECT_EQ(s.ctl.report().oob.front(), c.error);
        return;
    }
    s.enter(a, base + FX);
    s.leave(a, 5);
    s.pump();
    std::string want = fx_lines(a, "0x5");
    EXPECT_EQ(s.out, want);

    // dlclose: its probes go; main's stay.
    unload_library(s, a, base);
    EXPECT_EQ(kernel::uprobes_registered(a->tgid, base + FX), 0u);
    EXPECT_EQ(kernel::uprobes_registered(a->tgid), 2u);
    // dlopen again, elsewhere: there.
    const unsigned long again = 0x50000000;
    load_library(s, a, again, true);
    EXPECT_EQ(kernel::uprobes_registered(a->tgid, again + FX), 2u);
    s.enter(a, again + FX);
    s.leave(a, 6);
    s.pump();
    want += fx_lines(a, "0x6");
    EXPECT_EQ(s.out, want);

    // A fork child finds it mapped where its parent had it.
    kernel::task_struct *child = s.procs.fork(a);
    EXPECT_EQ(kernel::uprobes_registered(child->tgid, again + FX), 2u);
    s.stop();
    EXPECT_EQ(s.out, want + "end of tracing\n");
    EXPECT_EQ(s.ctl.report().errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Libfx, Library, ::testing::ValuesIn(lib_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
