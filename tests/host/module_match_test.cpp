// A module and the program it meets on the host: a module built for
// another build of the program (with and without a build id) writes
// nothing into it and says why; a program moved or linked under another
// name is named beside the path the module traces.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_support.h"
#include "run_support.h"
#include "messages.h"

namespace fs = std::filesystem;

namespace {

using namespace host_test;

// Commands start with the temporary directory as their working directory, so relative names such
// as stale.c, prog and ./moved mean the files each test puts there.
Result run_in(const TempDir &dir, const std::vector<std::string> &argv) {
    return run(argv, in_dir(dir.path));
}

// A program that prints what its own text holds: a sum over all of it
// and the bytes at the offsets it is given (from the start of its image,
// wherever that is). A second build has two functions before main, so
// main moves.
const char *const kProgram = R"(#include <stdio.h>
#include <stdlib.h>

extern const unsigned char __executable_start[], etext[];

#ifdef PADS
int pad1(int x) { return x * 3 + 4; }
int pad2(int x) { return pad1(x) - 7; }
#endif

int main(int argc, char **argv) {
    unsigned long sum = 0;
    for (const unsigned char *p = __executable_start; p < etext; p++)
        sum = sum * 31 + *p;
    printf("text %lx\n", sum);
    for (int i = 1; i < argc; i++) {
        const unsigned char *p = __executable_start + strtoul(argv[i], NULL, 16);
        printf("%s: %02x %02x %02x %02x\n", argv[i], p[0], p[1], p[2], p[3]);
    }
#ifdef PADS
    printf("pad2(0) = %d\n", pad2(0));
#endif
    return 0;
}
)";

// Gives bare lower-case digits, without 0x, in the form the program reads back with strtoul in
// base 16. A 32-bit value needs at most 8 digits, so 16 bytes also hold the terminator.
std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return b;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would end only the helper and the test would run on.
#define SKIP_UNLESS_HOST_READY()                                                                   \
    do {                                                                                           \
        if (!*ORVIK_RUN_PATH || !*ORVIK_HOST_BUILD)                                                \
            GTEST_SKIP() << "orvik-run or orvik-build is not built";                               \
        std::string why_ = host_test::cannot_trace();                                              \
        if (!why_.empty())                                                                         \
            GTEST_SKIP() << why_;                                                                  \
    } while (0)

struct StaleCase {
    const char *name;
    const char *link_flags; // at a fixed address or position-independent, with or without a build id
    const char *error; // the start of the module's error line
};

class StaleModule : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleModule, WritesNothingIntoTheProgramAndSaysWhy) {
    SKIP_UNLESS_HOST_READY();
    const StaleCase &c = GetParam();
    TempDir dir;
    std::ofstream(dir / "stale.c") << kProgram;
    const std::string gcc = std::string("gcc -m32 -g ") + c.link_flags + " stale.c -o prog";
    Result built = run_in(dir, {"sh", "-c", gcc});
    if (built.code != 0)
        GTEST_SKIP() << "cannot build 32-bit programs here: " << built.err;
    const std::string prog = dir / "prog";
    HOST_SKIP_UNLESS_TRACEABLE(prog);
    Result mod = run_in(dir, {ORVIK_HOST_BUILD, prog, "-o", dir / "old.so"});
    ASSERT_EQ(mod.code, 0) << mod.err;
    const uint32_t old_main = host_test::elf32_symbol(prog, "main");
    ASSERT_NE(old_main, 0u);

    // Rebuilt with two functions before main, at the same path.
    ASSERT_EQ(run_in(dir, {"sh", "-c", gcc + " -DPADS"}).code, 0);
    const uint32_t new_main = host_test::elf32_symbol(prog, "main");
    ASSERT_NE(new_main, old_main);
    const uint32_t start = host_test::elf32_symbol(prog, "__executable_start");
    const std::vector<std::string> args = {prog, hex(old_main - start), hex(new_main - start)};
    Result untraced = run_in(dir, args);
    ASSERT_EQ(untraced.code, 0);

    std::vector<std::string> traced_args = {ORVIK_RUN_PATH, "-m",          dir / "old.so",
                                            "-o",           dir / "trace", "--"};
    traced_args.insert(traced_args.end(), args.begin(), args.end());
    Result traced = run_in(dir, traced_args);
    // The program's own output, its text as the file holds it throughout.
    EXPECT_EQ(traced.out, untraced.out);
    EXPECT_NE(traced.out.find("pad2(0) = -3\n"), std::string::npos) << traced.out;
    EXPECT_EQ(read_file(dir / "trace").find("USER"), std::string::npos) << read_file(dir / "trace");
    // The reason, then what to do; the session ended on the error.
    EXPECT_EQ(traced.code, 1);
    size_t error = traced.err.find(std::string("ERROR: ") + c.error);
    ASSERT_NE(error, std::string::npos) << traced.err;
    // Read where the program has them: the reads succeeded (rc 0), the
    // bytes differ.
    const std::string line = traced.err.substr(error, traced.err.find('\n', error) - error);
    EXPECT_TRUE(line.ends_with(" rc 0 0") || line.ends_with(" rc 0")) << line;
    EXPECT_NE(traced.err.find("\norvik-run: the module was built for another build of " + prog +
                                  ": rebuild it with orvik-build\n",
                              error),
              std::string::npos)
        << traced.err;
    EXPECT_NE(traced.err.find("WARNING: Number of errors: 0, skipped probes: 1\n"),
              std::string::npos)
        << traced.err;
}

INSTANTIATE_TEST_SUITE_P(
    Builds, StaleModule,
    ::testing::Values(StaleCase{"WithBuildId", "-no-pie",
                                "Build-id mismatch: \"prog\" vs. \"prog\" byte "},
                      StaleCase{"WithoutBuildId", "-no-pie -Wl,--build-id=none",
                                "Text mismatch: \"prog\" vs. \"prog\" at 0x"},
                      // The notes and the text where this process has them.
                      StaleCase{"PieWithBuildId", "-fPIE -pie",
                                "Build-id mismatch: \"prog\" vs. \"prog\" byte "},
                      StaleCase{"PieWithoutBuildId", "-fPIE -pie -Wl,--build-id=none",
                                "Text mismatch: \"prog\" vs. \"prog\" at 0x"}),
    [](const auto &info) { return std::string(info.param.name); });

// The steps build on each other: prog is first absent, then a second name for moved, and that link
// stays for the last two runs.
TEST(ModulePath, AProgramUnderAnotherNameIsNamedBesideTheModulesPath) {
    SKIP_UNLESS_HOST_READY();
    TempDir dir;
    std::ofstream(dir / "stale.c") << kProgram;
    if (run_in(dir, {"sh", "-c", "gcc -m32 -no-pie -g stale.c -o prog"}).code != 0)
        GTEST_SKIP() << "cannot build 32-bit programs here";
    HOST_SKIP_UNLESS_TRACEABLE(dir / "prog");
    ASSERT_EQ(run_in(dir, {ORVIK_HOST_BUILD, dir / "prog", "-o", dir / "m.so"}).code, 0);
    const std::string advice = " (a module traces the program at the path it was built for: "
                               "build one for " +
                               dir / "moved" + " with orvik-build, or see -m)\n";
    // The command is given as ./moved, but the message is expected to name its full path.
    const std::string head = "orvik-run: warning: no probe was placed: the module traces " +
                             dir / "prog" + ", but the command ran " + dir / "moved";

    // After the rename nothing is left at the module's path, so the warning has no clause about
    // the same file.
    fs::rename(dir / "prog", dir / "moved");
    Result moved = run_in(dir, {ORVIK_RUN_PATH, "-m", dir / "m.so", "--", "./moved"});
    // Placing no probe is only a warning: the exit code stays 0.
    EXPECT_EQ(moved.code, 0);
    EXPECT_EQ(moved.err, head + advice);

    // A hard link gives one file two names. The program is still not traced as ./moved, since the
    // path decides, but the message now adds that the files are the same.
    fs::create_hard_link(dir / "moved", dir / "prog");
    Result linked = run_in(dir, {ORVIK_RUN_PATH, "-m", dir / "m.so", "--", "./moved"});
    EXPECT_EQ(linked.code, 0);
    EXPECT_EQ(linked.err, head + ", the same file under another name" + advice);

    // Under the module's own path it is traced.
    Result right = run_in(dir, {ORVIK_RUN_PATH, "-m", dir / "m.so", "--", "./prog"});
    EXPECT_EQ(right.code, 0) << right.err;
    EXPECT_EQ(right.err, "");
    // Without -o the trace lines arrive on standard output.
    EXPECT_NE(right.out.find("USER,"), std::string::npos) << right.out;

    // A command whose programs are not known: the module's path alone.
    Result shell = run_in(dir, {ORVIK_RUN_PATH, "-m", dir / "m.so", "-c", "./moved"});
    EXPECT_EQ(shell.err, "orvik-run: warning: no probe was placed: the command never ran " +
                             dir / "prog" + ", the program the module traces (see -m)\n");
}

TEST(ModulePath, PathsInMessagesStayOnOneLine) {
    // A space alone does not bring quotes; the control characters below do.
    EXPECT_EQ(orvik::ctl::shown_path("/opt/my prog"), "/opt/my prog");
    EXPECT_EQ(orvik::ctl::shown_path("/opt/new\nline"), "\"/opt/new\\nline\"");
    // Inside the quotes, tab and the quote character get their C escapes, and byte 1, which has no
    // short form, becomes three octal digits, \001.
    EXPECT_EQ(orvik::ctl::shown_path("/a\t\"b\"\x01"), "\"/a\\t\\\"b\\\"\\001\"");
    EXPECT_EQ(orvik::ctl::rebuild_hint("/x/new\nline"),
              "orvik-run: the module was built for another build of \"/x/new\\nline\": rebuild "
              "it with orvik-build\n");
    EXPECT_TRUE(orvik::ctl::is_image_mismatch("ERROR: Text mismatch: \"p\" vs. \"p\" at 0x1 byte "
                                              "0 (0x55 vs 0x8d) rc 0\n"));
    EXPECT_TRUE(orvik::ctl::is_image_mismatch("ERROR: Build-id mismatch: \"p\" vs. \"p\" byte 0 "
                                              "(0x12 vs 0x34) rc 0 0\n"));
    // The same words after WARNING do not count: the line must be an ERROR.
    EXPECT_FALSE(orvik::ctl::is_image_mismatch("WARNING: Build-id mismatch: made up\n"));
    // The name is looked up as a command and symbolic links are followed, so the result compares
    // equal to the canonical path; a name that is not found gives an empty string.
    EXPECT_EQ(orvik::ctl::resolve_command("sh"), fs::canonical("/bin/sh").string());
    EXPECT_EQ(orvik::ctl::resolve_command("no-such-command-here"), "");
}

} // namespace
