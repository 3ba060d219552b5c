// orvik-run on position-independent programs (the examples built again
// -fPIE -pie, as NAME-pie): each process has the image where its loader put
// it, and its probes, the text compared before they are placed and the
// build id are found there. Traced as their fixed-address twins are: the
// same trace lines (the same sources and lines of the debug information),
// the same summary and the same probe ways (-v), for main and its value,
// several functions, a fork child; -x on a running one; -a on one started
// elsewhere. Run with inline probes and with breakpoints (the .trap
// variants).
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <linux/capability.h>
#include <map>
#include <memory>
#include <sstream>

#include "host_support.h"
#include "run_support.h"

namespace {

using namespace host_test;

// The example's PIE build.
std::string pie(const std::string &name) {
    return example((name + "-pie").c_str());
}

// A run's trace, each line as "P INDENT> REST" or "P INDENT< REST", P the
// process's place among those of the trace (0: the first to write one), the
// PIE's path put back to its twin's so that the two compare.
struct Traced {
    Result r;
    std::vector<std::string> lines, others;
    std::vector<std::string> sites;   // -v: "NAME: WAY" of each probe site
    std::string placed;               // -v: "probes placed: ..."
    std::vector<std::string> summary; // the counts of --summary, not the durations
};

std::string replaced(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

Traced trace(const std::string &name, bool pie_build, const std::vector<std::string> &options) {
    const std::string prog = pie_build ? pie(name) : example(name.c_str());
    TempDir dir;
    const std::string summary = dir.path + "/summary";
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-v", "--summary=" + summary, "--", prog});
    Traced run;
    run.r = orvik_run(args, own_cache(ORVIK_HOST_MODULE_DIR "/pie-cache"));
    std::vector<pid_t> procs;
    for (const Line &l : trace_lines(run.r.out, &run.others)) {
        size_t p = std::find(procs.begin(), procs.end(), l.tid) - procs.begin();
        if (p == procs.size())
            procs.push_back(l.tid);
        run.lines.push_back(std::to_string(p) + " " + std::string(l.indent, ' ') +
                            (l.entry ? "> " : "< ") +
                            replaced(l.rest, prog, example(name.c_str())));
    }
    std::istringstream err(run.r.err);
    for (std::string l; std::getline(err, l);) {
        // "orvik-run:   0x5658917d main: inline, a jump over 8 bytes, ...":
        // the address is the process's, and so is any in the way's words.
        if (l.rfind("orvik-run:   0x", 0) == 0) {
            size_t name_at = l.find(' ', 15) + 1, way_end = l.find(',', name_at);
            run.sites.push_back(l.substr(name_at, way_end - name_at));
        } else if (l.rfind("orvik-run: probes placed: ", 0) == 0) {
            run.placed = l;
        }
    }
    std::ifstream in(summary);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != ' ' && l[0] != '[')
            run.summary.push_back(l);
    // The functions come by their total time, which is the run's own: in
    // the order of their names, for the comparison of two runs.
    if (run.summary.size() > 3)
        std::sort(run.summary.begin() + 2, run.summary.end() - 1);
    return run;
}

// The source line on which `function` is defined in examples/SOURCE.c.
int line_of(const std::string &source, const std::string &function) {
    std::ifstream in(std::string(ORVIK_HOST_SOURCE_DIR "/examples/") + source + ".c");
    std::string l;
    for (int n = 1; std::getline(in, l); ++n)
        if (l.rfind("int " + function + "(", 0) == 0 ||
            l.rfind("static int " + function + "(", 0) == 0)
            return n;
    ADD_FAILURE() << function << " is not defined in " << source << ".c";
    return 0;
}

// The entry line of `function` of the twin of example `name`, as trace()
// shows it.
std::string entry(const std::string &name, int proc, size_t indent, const std::string &function) {
    return std::to_string(proc) + " " + std::string(indent, ' ') + "> process(\"" +
           example(name.c_str()) + "\").function(\"" + function + "@" + ORVIK_HOST_SOURCE_DIR +
           "/examples/" + name + ".c:" + std::to_string(line_of(name, function)) + "\").call ";
}

struct Case {
    const char *name;
    const char *example;
    std::vector<std::string> options;
    int code;
    std::vector<std::string> lines; // what trace() shows of it
    std::string summary;            // the summary's first line
};

std::vector<Case> cases() {
    auto ret = [](int proc, size_t indent, const std::string &what) {
        return std::to_string(proc) + " " + std::string(indent, ' ') + "< " + what;
    };
    return {
        {"MainAndItsValue",
         "ret42",
         {},
         42,
         {entry("ret42", 0, 0, "main"), ret(0, 0, "main return=0x2a")},
         "summary: 2 lines, 1 call of 1 function in 1 thread"},
        // By name and by pattern, nested, one of them static.
        {"SeveralFunctions",
         "calls",
         {"-f", "main", "-f", "helper", "-f", "leaf", "-f", "parse_[al]*"},
         0,
         {entry("calls", 0, 0, "main"), entry("calls", 0, 1, "helper"),
          entry("calls", 0, 2, "leaf"), ret(0, 2, "leaf return=0x4"),
          ret(0, 1, "helper return=0x5"), entry("calls", 0, 1, "leaf"),
          ret(0, 1, "leaf return=0x6"), entry("calls", 0, 1, "parse_args"),
          ret(0, 1, "parse_args return=0xc"), entry("calls", 0, 1, "parse_local"),
          ret(0, 1, "parse_local return=0x2a"), ret(0, 0, "main return=0x0")},
         "summary: 12 lines, 6 calls of 5 functions in 1 thread"},
        // The child of a fork inside main has the image where its parent
        // had it; its return from the main it was forked in gives no line.
        {"AForkChild",
         "forkmain",
         {},
         0,
         {entry("forkmain", 0, 0, "main"), entry("forkmain", 1, 0, "main"),
          ret(1, 0, "main return=0x5"), entry("forkmain", 0, 1, "main"),
          ret(0, 1, "main return=0x5"), ret(0, 0, "main return=0x0")},
         "summary: 6 lines, 3 calls of 1 function in 2 threads"},
    };
}

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class Pie : public ::testing::TestWithParam<Case> {};

TEST_P(Pie, TracedAsItsTwinIs) {
    const Case &c = GetParam();
    HOST_SKIP_UNLESS_BUILT(pie(c.example));
    Traced p = trace(c.example, true, c.options);
    ASSERT_EQ(p.r.code, c.code) << p.r.err;
    EXPECT_EQ(p.lines, c.lines) << p.r.out;
    // The program's own output, then the session's end.
    ASSERT_FALSE(p.others.empty()) << p.r.out;
    EXPECT_EQ(p.others.back(), "end of tracing") << p.r.out;
    EXPECT_EQ(p.r.err.find("ERROR"), std::string::npos) << p.r.err;
    EXPECT_EQ(p.r.err.find("WARNING"), std::string::npos) << p.r.err;
    ASSERT_FALSE(p.summary.empty()) << p.r.err;
    EXPECT_EQ(p.summary[0], c.summary);

    Traced twin = trace(c.example, false, c.options);
    ASSERT_EQ(twin.r.code, c.code) << twin.r.err;
    EXPECT_EQ(p.lines, twin.lines);
    EXPECT_EQ(p.others, twin.others);
    EXPECT_EQ(p.summary, twin.summary);
    EXPECT_EQ(p.sites, twin.sites) << p.r.err << twin.r.err;
    EXPECT_EQ(p.placed, twin.placed) << p.r.err << twin.r.err;
    EXPECT_NE(p.placed, "") << p.r.err;
}

INSTANTIATE_TEST_SUITE_P(Examples, Pie, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Where process `pid` has the first page of `prog`'s image (0: nowhere).
uint32_t image_at(pid_t pid, const std::string &prog) {
    std::istringstream maps(proc_file(pid, "maps"));
    for (std::string l; std::getline(maps, l);) {
        std::istringstream f(l);
        std::string range, perms, offset, dev, inode, path;
        f >> range >> perms >> offset >> dev >> inode >> path;
        if (path == prog && std::stoul(offset, nullptr, 16) == 0)
            return uint32_t(std::stoul(range, nullptr, 16));
    }
    return 0;
}

// Every line of `out` is an entry of main of pulse-pie on its line, or
// its return with 0, in thread `tid`, each call returning before the next.
void expect_pulses(const std::string &out, const std::string &prog, pid_t tid, size_t at_least) {
    std::vector<std::string> others;
    std::vector<Line> lines = trace_lines(out, &others);
    const std::string pp = "process(\"" + prog +
                           "\").function(\"main@" ORVIK_HOST_SOURCE_DIR
                           "/examples/pulse.c:5\").call ";
    EXPECT_GE(lines.size(), 2 * at_least) << out;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].tid, tid) << i;
        EXPECT_EQ(lines[i].rest, i % 2 ? "main return=0x0" : pp) << i;
    }
    // The session may end between an entry and its return (the interrupt
    // lands while a call runs): only the last call may be left open.
    EXPECT_TRUE(lines.size() % 2 == 0 || lines.back().rest == pp) << out;
    EXPECT_EQ(others, std::vector<std::string>{"end of tracing"}) << out;
}

// -x on a running PIE: its calls from then on are traced, and once
// orvik-run is interrupted main holds the program's bytes again, where
// this process has them.
TEST(PieRunning, AttachToARunningOne) {
    HOST_SKIP_UNLESS_BUILT(pie("pulse"));
    const std::string prog = pie("pulse");
    const std::string module = module_for("pulse-pie");
    ASSERT_FALSE(module.empty()) << "orvik-build failed for " << prog;
    Process p({prog, "0", "5000"}, as_a_user(120));
    ASSERT_TRUE(poll_until([&] { return image_at(p.pid(), prog) != 0; }, 30));
    const uint32_t main_at = image_at(p.pid(), prog) + elf32_symbol(prog, "main");
    const std::string text = read_mem(p.pid(), main_at, 16);
    ASSERT_EQ(text.size(), 16u);
    OrvikProcess o({"-m", module, "-x", std::to_string(p.pid())});
    ASSERT_TRUE(o.read_until_count("main return=0x0", 3, 60)) << o.so_far().err;
    ::kill(o.pid(), SIGINT);
    Result r = o.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, limits_line(true));
    expect_pulses(r.out, prog, p.pid(), 3);
    ASSERT_TRUE(poll_until([&] { return untraced(p.pid()); }, 30));
    EXPECT_EQ(read_mem(p.pid(), main_at, 16), text);
    EXPECT_TRUE(alive(p.pid()));
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.finish().code, 128 + SIGTERM);
}

// -a: a PIE started elsewhere after the session began is traced from its
// first call (the outermost main and the three it makes).
TEST(PieRunning, TheWholeMachine) {
    HOST_SKIP_UNLESS_BUILT(pie("pulse"));
    if (!has_cap(CAP_SYS_ADMIN))
        GTEST_SKIP() << "-a needs CAP_SYS_ADMIN";
    // A copy of its own, for this way of placing probes: what -a watches
    // for, so no other test's run (nor this one's in the other way).
    const char *way = std::getenv("ORVIK_TEST_PROBES");
    const std::string dir =
        std::string(ORVIK_HOST_MODULE_DIR) + "/pie-machine-" + (way && *way ? way : "default");
    ::mkdir(ORVIK_HOST_MODULE_DIR, 0755);
    ::mkdir(dir.c_str(), 0755);
    const std::string prog = dir + "/pulse-pie";
    ASSERT_TRUE(copy_of(pie("pulse"), prog));
    const std::string module = module_for_program(prog, dir + "/orvik_pulse-pie.so");
    ASSERT_FALSE(module.empty()) << "orvik-build failed for " << prog;
    SpawnSetup quiet;
    quiet.null_out = true;
    pid_t sentinel = spawn({prog, "0", "20000"}, quiet);
    OrvikProcess o({"-a", "-m", module}, ending_at_exit());
    // The sentinel's first traced call: the session has begun.
    ASSERT_TRUE(o.read_until("main return=0x0", 60)) << o.so_far().err;
    pid_t later = spawn({prog, "3", "1000"}, quiet);
    int st = 0;
    ASSERT_TRUE(poll_until([&] { return ::waitpid(later, &st, WNOHANG) == later; }, 60));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ::kill(o.pid(), SIGINT);
    Result r = o.finish();
    ::kill(sentinel, SIGKILL);
    ::waitpid(sentinel, &st, 0);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> others;
    std::vector<std::string> of_later;
    for (const Line &l : trace_lines(r.out, &others))
        if (l.tid == later)
            of_later.push_back(std::string(l.indent, ' ') + l.rest);
    const std::string pp = "process(\"" + prog +
                           "\").function(\"main@" ORVIK_HOST_SOURCE_DIR
                           "/examples/pulse.c:5\").call ";
    std::vector<std::string> want = {pp};
    for (int i = 0; i < 3; ++i)
        want.insert(want.end(), {" " + pp, " main return=0x0"});
    want.push_back("main return=0x0");
    EXPECT_EQ(of_later, want) << r.out;
    EXPECT_EQ(others, std::vector<std::string>{"end of tracing"});
}

} // namespace
