// orvik-run -f NAME@LIB: functions of a shared library, in the processes
// of the program that map it: libfixture.so (examples/lib/) loaded at start
// by libuse and by dlopen (twice, with a dlclose between) by libdlopen,
// both of which fork a child that calls it; and malloc of the C library.
// The lines pair and name the library's functions; the program's output
// and status are its own; a pattern picks the library's functions; a
// library or a name that is not there is refused before anything runs.
// Run with inline probes and with breakpoints (the .trap variants).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <linux/capability.h>
#include <set>
#include <sys/wait.h>
#include <sstream>

#include "host_support.h"
#include "run_support.h"

namespace {

using namespace host_test;

const std::string kFixture = "libfixture.so";

struct Traced {
    Result r;
    std::vector<std::string> lines;  // "P INDENT> REST" / "P INDENT< REST", P the process's place
    std::vector<std::string> others; // the program's own output, then the session's end
};

Traced trace(const std::vector<std::string> &options, const std::string &prog,
             RunSetup setup = own_cache(ORVIK_HOST_MODULE_DIR "/libs-cache")) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--", prog});
    Traced t;
    t.r = orvik_run(args, setup);
    std::vector<pid_t> procs;
    for (const Line &l : trace_lines(t.r.out, &t.others)) {
        size_t p = std::find(procs.begin(), procs.end(), l.tid) - procs.begin();
        if (p == procs.size())
            procs.push_back(l.tid);
        t.lines.push_back(std::to_string(p) + " " + std::string(l.indent, ' ') +
                          (l.entry ? "> " : "< ") + l.rest);
    }
    return t;
}

// The source line of `function` in examples/lib/libfixture.c.
int line_of(const std::string &function) {
    std::ifstream in(ORVIK_HOST_SOURCE_DIR "/examples/lib/libfixture.c");
    std::string l;
    for (int n = 1; std::getline(in, l); ++n)
        if (l.rfind("int " + function + "(", 0) == 0)
            return n;
    ADD_FAILURE() << function << " is not in libfixture.c";
    return 0;
}

std::string entry(int proc, size_t indent, const std::string &function) {
    return std::to_string(proc) + " " + std::string(indent, ' ') + "> process(\"" +
           example(kFixture.c_str()) + "\").function(\"" + function + "@" +
           ORVIK_HOST_SOURCE_DIR "/examples/lib/libfixture.c:" + std::to_string(line_of(function)) +
           "\").call ";
}

std::string ret(int proc, size_t indent, const std::string &what) {
    return std::to_string(proc) + " " + std::string(indent, ' ') + "< " + what;
}

struct Case {
    const char *name;
    const char *example;
    std::vector<std::string> options;
    std::vector<std::string> lines;
};

std::vector<Case> cases() {
    return {
        // By pattern: the fx_ functions, not fy_scale (whose fx_mul call is
        // outermost), in the parent and the fork child; by soname, found
        // through the program's RUNPATH.
        {"PatternAtStart",
         "libuse",
         {"-f", "fx_*@libfixture.so"},
         {entry(0, 0, "fx_mul"), ret(0, 0, "fx_mul return=0x15"), entry(0, 0, "fx_twice"),
          entry(0, 1, "fx_add"), ret(0, 1, "fx_add return=0xc"), ret(0, 0, "fx_twice return=0xc"),
          entry(0, 0, "fx_mul"), ret(0, 0, "fx_mul return=0x14"), entry(0, 0, "fx_add"),
          ret(0, 0, "fx_add return=0x5"), entry(1, 0, "fx_add"), ret(1, 0, "fx_add return=0x1e")}},
        // By path, beside a function of the program.
        {"PathAndMain",
         "libuse",
         {"-f", "main", "-f", "fy_scale@" + example("libfixture.so")},
         {"0 > process(\"" + example("libuse") + "\").function(\"main@" ORVIK_HOST_SOURCE_DIR
                                                 "/examples/lib/libuse.c:12\").call ",
          entry(0, 1, "fy_scale"), ret(0, 1, "fy_scale return=0x15"), ret(0, 0, "main return=0x3")}},
        // Loaded, closed and loaded again by dlopen: its probes go in each
        // time it is mapped, wherever that is, and into the fork child.
        {"Dlopen",
         "libdlopen",
         {"-f", "fx_add@libfixture.so"},
         {entry(0, 0, "fx_add"), ret(0, 0, "fx_add return=0x3"), entry(0, 0, "fx_add"),
          ret(0, 0, "fx_add return=0x7"), entry(1, 0, "fx_add"), ret(1, 0, "fx_add return=0xb")}},
    };
}

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class Libs : public ::testing::TestWithParam<Case> {};

TEST_P(Libs, LinesNameTheLibrarysFunctions) {
    const Case &c = GetParam();
    const std::string prog = example(c.example);
    HOST_SKIP_UNLESS_BUILT(prog);
    Result plain = run({prog}, as_a_user());
    ASSERT_FALSE(plain.timed_out);
    Traced t = trace(c.options, prog);
    EXPECT_EQ(t.lines, c.lines) << t.r.out << t.r.err;
    // The program cannot tell: its output and status are the untraced ones.
    EXPECT_EQ(t.r.code, plain.code) << t.r.err;
    std::string own;
    for (const std::string &l : t.others)
        if (l != "end of tracing")
            own += l + "\n";
    EXPECT_EQ(own, plain.out);
    EXPECT_EQ(t.r.err.find("ERROR"), std::string::npos) << t.r.err;
    EXPECT_EQ(t.r.err.find("WARNING"), std::string::npos) << t.r.err;
}

INSTANTIATE_TEST_SUITE_P(Fixture, Libs, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The soname is looked for as the program's loader would: LD_LIBRARY_PATH
// before the RUNPATH, so a copy there is the library traced (the one the
// program loads), and its path is the one the lines name.
TEST(Libs, TheLibraryTheLoaderWouldLoad) {
    const std::string prog = example("libdlopen");
    HOST_SKIP_UNLESS_BUILT(prog);
    TempDir dir;
    ASSERT_TRUE(std::filesystem::copy_file(example(kFixture.c_str()), dir / kFixture));
    RunSetup setup = own_cache(ORVIK_HOST_MODULE_DIR "/libs-cache");
    setup.env["LD_LIBRARY_PATH"] = dir.path;
    Traced t = trace({"-f", "fx_add@libfixture.so"}, prog, setup);
    ASSERT_EQ(t.r.code, 4) << t.r.err;
    ASSERT_EQ(t.lines.size(), 6u) << t.r.out << t.r.err;
    EXPECT_NE(t.lines[0].find("process(\"" + (dir / kFixture) + "\").function(\"fx_add@"),
              std::string::npos)
        << t.lines[0];
}

// A library or a function that is not there: a clear message, and the
// program never runs.
TEST(Libs, RefusedBeforeAnythingRuns) {
    const std::string prog = example("libuse");
    HOST_SKIP_UNLESS_BUILT(prog);
    const std::string lib = example(kFixture.c_str());
    struct Refusal {
        std::string spec, message;
    } refusals[] = {
        {"fx_add@libnone.so", "orvik-run: no library libnone.so for " + prog},
        {"fx_add@/nonexistent/libfixture.so",
         "orvik-run: cannot read /nonexistent/libfixture.so: No such file or directory"},
        {"fx_add@" + prog, "orvik-run: " + prog + " is not a 32-bit x86 shared library"},
        {"fx_none@libfixture.so", "orvik-run: " + lib + " has no function fx_none"},
        {"fz_*@libfixture.so", "orvik-run: no function of " + lib + " matches 'fz_*'"},
        {"fx_table@libfixture.so",
         "orvik-run: fx_table is not a function of " + lib + ": it is a data symbol"},
        {"@libfixture.so", "orvik-run: -f @libfixture.so: no function before '@'"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.spec);
        Traced t = trace({"-f", r.spec}, prog);
        EXPECT_NE(t.r.code, 0);
        EXPECT_NE(t.r.err.find(r.message), std::string::npos) << t.r.err;
        EXPECT_EQ(t.r.out, "");
    }
}

// A library the program never loads: it runs as untraced, and the warning
// says so rather than that the program was not seen.
TEST(Libs, ALibraryTheProgramNeverLoads) {
    const std::string prog = example("hello");
    HOST_SKIP_UNLESS_BUILT(prog);
    Traced t = trace({"-f", "fx_add@" + example(kFixture.c_str())}, prog);
    EXPECT_EQ(t.r.code, 0) << t.r.err;
    EXPECT_EQ(t.lines.size(), 0u) << t.r.out;
    EXPECT_NE(t.r.err.find("orvik-run: warning: no probe was placed: no process of " + prog +
                           " loaded " + example(kFixture.c_str()) +
                           " (its functions are traced where the program loads it)\n"),
              std::string::npos)
        << t.r.err;
}

// A real library: malloc of the C library, which hello's printf calls
// for its output buffer, as the C library's own dynamic symbols name it.
TEST(Libs, MallocOfTheCLibrary) {
    const std::string prog = example("hello");
    HOST_SKIP_UNLESS_BUILT(prog);
    Traced t = trace({"-f", "malloc@libc.so.6"}, prog);
    ASSERT_EQ(t.r.code, 0) << t.r.err;
    ASSERT_GE(t.lines.size(), 2u) << t.r.out << t.r.err;
    const std::string &call = t.lines[0];
    EXPECT_EQ(call.rfind("0 > process(\"/", 0), 0u) << call;
    EXPECT_NE(call.find("libc.so.6\").function(\"malloc@"), std::string::npos) << call;
    EXPECT_EQ(t.lines[1].rfind("0 < malloc return=0x", 0), 0u) << t.lines[1];
    EXPECT_EQ(t.lines.size() % 2, 0u);
}

// Where process `pid` has the first page of the file `path` (0: nowhere).
uint32_t mapped_at(pid_t pid, const std::string &path) {
    std::istringstream maps(proc_file(pid, "maps"));
    for (std::string l; std::getline(maps, l);) {
        std::istringstream f(l);
        std::string range, perms, offset, dev, inode, file;
        f >> range >> perms >> offset >> dev >> inode >> file;
        if (file == path && std::stoul(offset, nullptr, 16) == 0)
            return uint32_t(std::stoul(range, nullptr, 16));
    }
    return 0;
}

// -p on a running process that has the library loaded already: its calls
// are traced from then on, and once orvik-run is interrupted the library's
// function holds its own bytes again and the process runs on.
TEST(Libs, AttachToARunningOne) {
    const std::string prog = example("libpulse");
    HOST_SKIP_UNLESS_BUILT(prog);
    const std::string lib = example(kFixture.c_str());
    Process p({prog, "5000"}, as_a_user(120));
    ASSERT_TRUE(poll_until([&] { return mapped_at(p.pid(), lib) != 0; }, 30));
    const uint32_t fx_at = mapped_at(p.pid(), lib) + elf32_symbol(lib, "fx_add");
    const std::string text = read_mem(p.pid(), fx_at, 16);
    ASSERT_EQ(text.size(), 16u);
    RunSetup setup = own_cache(ORVIK_HOST_MODULE_DIR "/libs-cache");
    OrvikProcess o(std::vector<std::string>{"-f", "fx_add@libfixture.so", "-p",
                                            std::to_string(p.pid())},
                   setup);
    ASSERT_TRUE(o.read_until_count("fx_add return=", 3, 60)) << o.so_far().err;
    ::kill(o.pid(), SIGINT);
    Result r = o.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> others;
    std::vector<Line> lines = trace_lines(r.out, &others);
    ASSERT_GE(lines.size(), 6u) << r.out;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].tid, p.pid());
        if (lines[i].entry)
            EXPECT_EQ(lines[i].rest.find("process(\"" + lib + "\").function(\"fx_add@"), 0u)
                << lines[i].rest;
        else
            EXPECT_EQ(lines[i].rest.rfind("fx_add return=0x", 0), 0u) << lines[i].rest;
    }
    ASSERT_TRUE(poll_until([&] { return untraced(p.pid()); }, 30));
    EXPECT_EQ(read_mem(p.pid(), fx_at, 16), text);
    EXPECT_TRUE(alive(p.pid()));
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.finish().code, 128 + SIGTERM);
}

// -a: a process of the program that was running with the library loaded
// before the session began, and one started after it, both traced in the
// library.
TEST(Libs, TheWholeMachine) {
    HOST_SKIP_UNLESS_BUILT(example("libpulse"));
    if (!has_cap(CAP_SYS_ADMIN))
        GTEST_SKIP() << "-a needs CAP_SYS_ADMIN";
    // Copies of their own, for this way of placing probes: what -a watches
    // for, so no other test's run.
    const char *way = std::getenv("ORVIK_TEST_PROBES");
    const std::string dir =
        std::string(ORVIK_HOST_MODULE_DIR) + "/libs-machine-" + (way && *way ? way : "default");
    std::filesystem::create_directories(dir);
    const std::string prog = dir + "/libpulse", lib = dir + "/" + kFixture;
    for (const auto &[from, to] : {std::pair{example("libpulse"), prog},
                                   std::pair{example(kFixture.c_str()), lib}})
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    SpawnSetup quiet;
    quiet.null_out = true;
    pid_t before = spawn({prog, "20000"}, quiet);
    ASSERT_TRUE(poll_until([&] { return mapped_at(before, lib) != 0; }, 30));
    RunSetup setup = own_cache(ORVIK_HOST_MODULE_DIR "/libs-cache");
    setup.ends_at_exit = true;
    OrvikProcess o({"-a", "-f", "fx_add@libfixture.so", "-t", prog}, setup);
    ASSERT_TRUE(o.read_until("fx_add return=", 60)) << o.so_far().err;
    pid_t later = spawn({prog, "20000"}, quiet);
    const std::string of_later = "libpulse(" + std::to_string(later) + "): fx_add return=";
    bool seen = o.read_until(of_later, 60);
    ::kill(o.pid(), SIGINT);
    Result r = o.finish();
    int st = 0;
    for (pid_t p : {before, later}) {
        ::kill(p, SIGKILL);
        ::waitpid(p, &st, 0);
    }
    EXPECT_TRUE(seen) << r.out << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> others;
    std::set<pid_t> traced;
    for (const Line &l : trace_lines(r.out, &others)) {
        traced.insert(l.tid);
        if (l.entry) {
            EXPECT_EQ(l.rest.find("process(\"" + lib + "\").function(\"fx_add@"), 0u) << l.rest;
        }
    }
    EXPECT_EQ(traced, (std::set<pid_t>{before, later}));
}

} // namespace
