// Placing the probes of a found process: an image that is not the build
// the module was made for (another build id, other bytes at main) gets no
// probe at all, with the reason as an error, and the session ends as after
// any error; the image it was made for is probed.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

#include "generated/context.h"
#include "generated/target.h"
#include "generated/uprobes.h"
#include "kernel/uprobes.h"
#include "runtime/sym.h"
#include "session_support.h"
#include "slots.h"

using orvik_test::Session;

namespace {

constexpr uint32_t REQUEST_EXIT = 13;

// main's first bytes as a description written by orvik-gen carries them.
const std::vector<unsigned char> kMainText = {0x8d, 0x4c, 0x24, 0x04, 0x83, 0xe4, 0xf0, 0xff,
                                              0x71, 0xfc, 0x55, 0x89, 0xe5, 0x53, 0x51, 0xe8};

std::string build_id_error(int byte, unsigned char expected, unsigned char found) {
    char b[160];
    std::snprintf(b, sizeof b,
                  "ERROR: Build-id mismatch: \"hello\" vs. \"hello\" byte %d (0x%02x vs 0x%02x) "
                  "rc 0 0\n",
                  byte, expected, found);
    return b;
}

struct Case {
    const char *name;
    bool carries_text;            // the description holds main's first bytes
    bool carries_id;              // the description holds a build id
    int id_byte = -1;             // this byte of the image's build id differs
    int text_byte = -1;           // this byte of the image's main differs
    bool text_unreadable = false; // the bytes lie outside the image
    unsigned placed;              // probes registered in the process
    std::vector<std::string> errors;
};

class Placement : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        m = orvik::_vnt_modules[0];
        saved_text = orvik::vnt_target_text[0];
        saved_id_len = m->build_id_len;
    }
    void TearDown() override {
        orvik::vnt_target_text[0] = saved_text;
        m->build_id_len = saved_id_len;
    }
    orvik::_vnt_module *m = nullptr;
    orvik::vnt_text_bytes saved_text{};
    int saved_id_len = 0;
};

TEST_P(Placement, OnlyTheImageTheModuleWasBuiltForIsProbed) {
    const Case &c = GetParam();
    Session s; // every image holds the module's build id
    if (c.carries_text) {
        orvik::vnt_target_text[0].len = unsigned(kMainText.size());
        std::memcpy(orvik::vnt_target_text[0].bytes, kMainText.data(), kMainText.size());
        if (c.text_unreadable)
            orvik::vnt_target_text[0].addr = 0x0a000000; // past the executable's mapping
    }
    if (!c.carries_id)
        m->build_id_len = 0;
    std::vector<unsigned char> text = kMainText;
    if (c.text_byte >= 0)
        text[size_t(c.text_byte)] ^= 0x10;
    s.procs.image_bytes(orvik_test::TARGET, orvik_test::MAIN, text);
    std::vector<unsigned char> id(m->build_id_bits, m->build_id_bits + 20);
    if (c.id_byte >= 0) {
        id[size_t(c.id_byte)] ^= 0xff;
        s.procs.image_bytes(orvik_test::TARGET, m->build_id_offset, id);
    }

    ASSERT_EQ(s.load(), 0);
    kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
    ASSERT_EQ(s.start(0), 0);
    kernel::task_struct *t = s.run_target(sh);
    EXPECT_EQ(kernel::uprobes_registered(t->tgid), c.placed);
    int slots = 0;
    for (const orvik::vant_uprobe &sup : orvik_test::all_slots())
        slots += sup.spec_index >= 0;
    EXPECT_EQ(slots, int(c.placed));
    s.call_main(t, 0, 5);
    s.pump();
    const auto &r = s.ctl.report();
    EXPECT_EQ(r.oob, c.errors);
    EXPECT_EQ(s.out, c.placed ? Session::entry_line(t, 0) + Session::return_line(t, 5, "0x0") : "");
    // An error asks for the end of the session, once.
    s.h.machine().tick(20);
    s.pump();
    EXPECT_EQ(std::count(r.messages.begin(), r.messages.end(), REQUEST_EXIT),
              c.errors.empty() ? 0 : 1);
    s.stop();
    // A stale process is one skip, not one for each of its sites.
    int skipped = c.placed ? 0 : 1;
    if (skipped) {
        ASSERT_FALSE(r.oob.empty());
        char summary[80];
        std::snprintf(summary, sizeof summary, "WARNING: Number of errors: 0, skipped probes: %d\n",
                      skipped);
        EXPECT_EQ(r.oob.back(), summary);
    }
    EXPECT_EQ(s.out.substr(s.out.size() - 15), "end of tracing\n");
}

// Made at run time: the errors name bytes of the reference build id.
std::vector<Case> cases() {
    const orvik::_vnt_module *m = orvik::_vnt_modules[0];
    const unsigned char id3 = m->build_id_bits[3];
    return {
        {"TheBuildWithoutText", false, true, -1, -1, false, 2, {}},
        {"TheBuildWithText", true, true, -1, -1, false, 2, {}},
        {"TheBuildWithoutBuildId", true, false, -1, -1, false, 2, {}},
        // Once for the process, however many sites it has.
        {"AnotherBuildId", true, true, 3, -1, false, 0, {build_id_error(3, id3, id3 ^ 0xff)}},
        // The build id settles it: the text is not compared as well.
        {"AnotherBuildIdAndText", true, true, 3, 5, false, 0, {build_id_error(3, id3, id3 ^ 0xff)}},
        {"AnotherBuildIdWithoutText",
         false,
         true,
         3,
         -1,
         false,
         0,
         {build_id_error(3, id3, id3 ^ 0xff)}},
        {"OtherTextAndTheBuildId",
         true,
         true,
         -1,
         5,
         false,
         0,
         {"ERROR: Text mismatch: \"hello\" vs. \"hello\" at 0x80483e4 byte 5 (0xe4 vs 0xf4) rc "
          "0\n"}},
        // Linked without a build id: the text alone tells.
        {"OtherTextWithoutBuildId",
         true,
         false,
         -1,
         0,
         false,
         0,
         {"ERROR: Text mismatch: \"hello\" vs. \"hello\" at 0x80483e4 byte 0 (0x8d vs 0x9d) rc "
          "0\n"}},
        {"TextThatCannotBeRead",
         true,
         false,
         -1,
         -1,
         true,
         0,
         {"ERROR: Text mismatch: \"hello\" vs. \"hello\" at 0xa000000 byte 0 (0x8d vs 0x00) rc "
          "-14\n"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Images, Placement, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A process of another build among processes of the right one: only it is
// left alone, and the session ends as after any error.
TEST(PlacementAmongOthers, OnlyTheStaleProcessIsLeftAlone) {
    orvik::vnt_text_bytes saved = orvik::vnt_target_text[0];
    orvik::vnt_target_text[0].len = unsigned(kMainText.size());
    std::memcpy(orvik::vnt_target_text[0].bytes, kMainText.data(), kMainText.size());
    {
        Session s;
        s.procs.image_bytes(orvik_test::TARGET, orvik_test::MAIN, kMainText);
        ASSERT_EQ(s.load(), 0);
        kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
        ASSERT_EQ(s.start(0), 0);
        kernel::task_struct *a = s.run_target(sh);
        // The program is rebuilt: main's bytes are others from now on.
        std::vector<unsigned char> other = kMainText;
        other[0] = 0x55;
        s.procs.image_bytes(orvik_test::TARGET, orvik_test::MAIN, other);
        kernel::task_struct *b = s.run_target(sh);
        EXPECT_EQ(kernel::uprobes_registered(a->tgid), 2u);
        EXPECT_EQ(kernel::uprobes_registered(b->tgid), 0u);
        s.call_main(a, 1, 3);
        s.call_main(b, 2, 4);
        s.stop();
        EXPECT_EQ(s.out, Session::entry_line(a, 0) + Session::return_line(a, 3, "0x1") +
                             "end of tracing\n");
        EXPECT_EQ(s.ctl.report().oob,
                  (std::vector<std::string>{
                      "ERROR: Text mismatch: \"hello\" vs. \"hello\" at 0x80483e4 byte 0 (0x8d vs "
                      "0x55) rc 0\n",
                      "WARNING: Number of errors: 0, skipped probes: 1\n"}));
    }
    orvik::vnt_target_text[0] = saved;
}

// Each stale process is one skip, however many sites it has: 51 of them
// (102 sites) stay under the skip limit of 100, and only their own errors
// end the session.
TEST(PlacementAmongOthers, StaleProcessesCountOnceEach) {
    orvik::vnt_text_bytes saved = orvik::vnt_target_text[0];
    orvik::vnt_target_text[0].len = unsigned(kMainText.size());
    std::memcpy(orvik::vnt_target_text[0].bytes, kMainText.data(), kMainText.size());
    {
        Session s;
        std::vector<unsigned char> other = kMainText;
        other[0] = 0x55;
        s.procs.image_bytes(orvik_test::TARGET, orvik_test::MAIN, other);
        ASSERT_EQ(s.load(), 0);
        kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
        ASSERT_EQ(s.start(0), 0);
        const int stale = 51;
        for (int i = 0; i < stale; ++i) {
            EXPECT_EQ(kernel::uprobes_registered(s.run_target(sh)->tgid), 0u);
            s.pump(); // the errors' messages, before their pool runs out
        }
        s.stop();
        const auto &oob = s.ctl.report().oob;
        ASSERT_EQ(oob.size(), size_t(stale) + 1);
        for (int i = 0; i < stale; ++i)
            EXPECT_EQ(oob[size_t(i)], "ERROR: Text mismatch: \"hello\" vs. \"hello\" at 0x80483e4 "
                                      "byte 0 (0x8d vs 0x55) rc 0\n")
                << i;
        EXPECT_EQ(oob.back(), "WARNING: Number of errors: 0, skipped probes: 51\n");
    }
    orvik::vnt_target_text[0] = saved;
}

// The checks compare only a process of the path the module was built for:
// another program, whatever bytes it holds where the target has its build
// id and main, gets none (the same bytes at the target's path are a
// mismatch of each).
TEST(ImageChecks, AProcessOfAnotherPathGetsNoCheck) {
    orvik::vnt_text_bytes saved = orvik::vnt_target_text[0];
    orvik::vnt_target_text[0].len = unsigned(kMainText.size());
    std::memcpy(orvik::vnt_target_text[0].bytes, kMainText.data(), kMainText.size());
    {
        const orvik::_vnt_module *m = orvik::_vnt_modules[0];
        const char *other = "/opt/orvik/examples/other";
        std::vector<unsigned char> id(m->build_id_bits, m->build_id_bits + m->build_id_len);
        id.back() ^= 0xff;
        std::vector<unsigned char> text = kMainText;
        text[0] ^= 0x10;
        Session s;
        s.procs.image_bytes(other, m->build_id_offset, id);
        s.procs.image_bytes(other, orvik_test::MAIN, text);
        ASSERT_EQ(s.load(), 0);
        kernel::task_struct *sh = s.procs.spawn("sh", "/bin/sh");
        ASSERT_EQ(s.start(0), 0);
        kernel::task_struct *t = s.procs.fork(sh);
        s.procs.exec(t, other);
        {
            kernel::AsTask as(t);
            EXPECT_EQ(orvik::_vnt_usermodule_check(t, other, 0), 0);
            EXPECT_EQ(orvik::_vnt_text_check(t, other, 0), 0);
            EXPECT_EQ(orvik::_vnt_usermodule_check(t, orvik_test::TARGET, 0), 1);
            EXPECT_EQ(orvik::_vnt_text_check(t, orvik_test::TARGET, 0), 1);
        }
        s.pump();
        const auto &oob = s.ctl.report().oob;
        ASSERT_EQ(oob.size(), 2u);
        EXPECT_EQ(oob[0].rfind("ERROR: Build-id mismatch: \"hello\" vs. \"hello\" byte " +
                                   std::to_string(m->build_id_len - 1) + " ",
                               0),
                  0u)
            << oob[0];
        EXPECT_EQ(oob[1], "ERROR: Text mismatch: \"hello\" vs. \"hello\" at 0x80483e4 byte 0 "
                          "(0x8d vs 0x9d) rc 0\n");
        s.stop();
    }
    orvik::vnt_target_text[0] = saved;
}

} // namespace
