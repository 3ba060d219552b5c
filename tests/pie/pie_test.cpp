// A module whose target is position-independent (pie/targets/hello_pie.cpp:
// the reference hello linked at 0): each found process's sites, the first
// bytes compared before they are placed and the build id are where that
// process has the image, its executable's mapping (the sim's EXEC_BASE).
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "generated/target.h"
#include "generated/uprobes.h"
#include "kernel/printk.h"
#include "kernel/uprobes.h"
#include "runtime/sym.h"
#include "runtime/task_finder.h"
#include "session_support.h"
#include "sim/machine.h"

using orvik_test::Session;

namespace {

// What a process's image holds where it is mapped: the build id's bytes
// and main's first bytes, each as the description has them or not.
struct ImageCase {
    const char *name;
    bool build_id, text; // written where the image is mapped
    bool placed;
    const char *error; // the session's error line, or ""
};

void PrintTo(const ImageCase &c, std::ostream *os) {
    *os << c.name;
}

const ImageCase image_cases[] = {
    {"TheBuildTheModuleWasMadeFor", true, true, true, ""},
    // Nothing where the file has them: the module must not read there.
    {"AnotherBuildId", false, true, false,
     "ERROR: Build-id mismatch: \"hello\" vs. \"hello\" byte 0 (0x5a vs 0x00) rc 0 0\n"},
    {"OtherText", true, false, false,
     "ERROR: Text mismatch: \"hello\" vs. \"hello\" at 0x80483e4 byte 0 (0x55 vs 0x00) rc 0\n"},
};

class PieImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(PieImage, ProbedWhereTheProcessHasIt) {
    const ImageCase &c = GetParam();
    ASSERT_TRUE(orvik::vnt_target_pie);
    const orvik::_vnt_module *m = orvik::_vnt_modules[0];
    const unsigned long bias = sim::EXEC_BASE - orvik::vnt_target_link_base;
    Session s;
    if (c.build_id)
        s.procs.image_bytes(
            orvik::vnt_target_path, bias + m->build_id_offset,
            std::vector<unsigned char>(m->build_id_bits, m->build_id_bits + m->build_id_len));
    if (c.text) {
        const orvik::vnt_text_bytes &t = orvik::vnt_target_text[0];
        s.procs.image_bytes(orvik::vnt_target_path, bias + t.addr,
                            std::vector<unsigned char>(t.bytes, t.bytes + t.len));
    }
    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    kernel::task_struct *a = s.run_target(sh);
    ASSERT_EQ(orvik_test::MAIN, bias + orvik::vnt_target_functions[0].addr);
    EXPECT_EQ(kernel::uprobes_registered(a->tgid), c.placed ? 2u : 0u);
    if (c.placed) {
        EXPECT_EQ(orvik::vant_uprobes[0].up.vaddr, orvik_test::MAIN);
        EXPECT_EQ(orvik::vant_uprobes[1].up.vaddr, orvik_test::MAIN);
    }
    s.call_main(a, 42, 7);
    s.pump();
    std::string want =
        c.placed ? Session::entry_line(a, 0) + Session::return_line(a, 7, "0x2a") : "";
    EXPECT_EQ(s.out, want);
    s.stop();
    EXPECT_EQ(s.out, want + "end of tracing\n");
    const std::vector<std::string> &said = s.ctl.report().oob;
    EXPECT_EQ(s.ctl.report().errors, *c.error ? 1 : 0);
    if (*c.error) {
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.front(), c.error);
    }
    const std::string skipped = "WARNING: Number of errors: 0, skipped probes: 1\n";
    EXPECT_EQ(std::find(said.begin(), said.end(), skipped) != said.end(), !c.placed)
        << ::testing::PrintToString(said);
}

INSTANTIATE_TEST_SUITE_P(Images, PieImage, ::testing::ValuesIn(image_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// probefunc()'s fallback names a user address from the image's region:
// the symbols are as linked, and the process has the image at a bias.
TEST(PieSymbols, NamedWhereTheProcessHasTheImage) {
    sim::Machine m;
    kernel::task_struct *t = m.user_task("hello");
    const unsigned long bias = sim::EXEC_BASE - orvik::vnt_target_link_base;
    orvik::__vnt_tf_vma_entry e{};
    e.pid = t->tgid;
    e.vm_start = sim::EXEC_BASE; // its first region, from the start of the file
    e.vm_end = sim::EXEC_BASE + 0x3000;
    e.user = orvik::_vnt_modules[0];
    kernel::hlist_add_head(&e.hlist, &orvik::__vnt_tf_vma_map[orvik::__vnt_tf_vma_map_hash(t)]);
    struct Case {
        unsigned long link; // as linked
        const char *want;
    } cases[] = {
        {0x3e4, "main"}, // exact
        {0x3ff, "main"}, // inside
        {0x400, "__libc_csu_fini"},
    };
    char buf[256];
    for (const Case &k : cases) {
        orvik::_vnt_snprint_addr(buf, sizeof buf, bias + k.link, 0, t);
        EXPECT_STREQ(buf, k.want) << std::hex << k.link;
    }
    kernel::hlist_del(&e.hlist);
}

} // namespace
