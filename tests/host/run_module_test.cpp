// orvik-run without -m: the module for the program is built once into the
// user's cache and taken from there afterwards, only from a place no other
// user could have written; what cannot be traced is refused before
// anything runs; modules given with -m are files checked before loading.
#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <pty.h>
#include <sys/stat.h>

#include "host_support.h"
#include "run_support.h"

namespace {

using namespace host_test;

const std::string BUILDING = "orvik-run: building the module for ";

std::string call_pp(const char *name) {
    return "process(\"" + example(name) +
           "\").function(\"main@" ORVIK_HOST_SOURCE_DIR "/examples/" + name + ".c:3\").call ";
}

// The files in a directory.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// ret42's trace: its entry and return lines, then the end line.
void expect_ret42(const Result &r) {
    EXPECT_EQ(r.code, 42) << r.err;
    std::vector<std::string> others;
    auto lines = trace_lines(r.out, &others);
    ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
    EXPECT_EQ(lines[0].rest, call_pp("ret42"));
    EXPECT_EQ(lines[1].rest, "main return=0x2a");
    EXPECT_EQ(others, std::vector<std::string>{"end of tracing"});
}

TEST(OrvikRunModules, BuildsTheModuleOnceAndReusesIt) {
    HOST_SKIP_UNLESS_BUILT(example("ret42"));
    TempDir cache;
    RunSetup here = own_cache(cache.path);
    here.cwd = examples_dir();
    // As a user runs a program of the working directory.
    Result first = orvik_run({"--", "./ret42"}, here);
    EXPECT_EQ(first.err, BUILDING + "./ret42\n");
    expect_ret42(first);
    EXPECT_EQ(files_in(cache.path + "/orvik").size(), 1u);
    Result second = orvik_run({"--", "./ret42"}, here);
    EXPECT_EQ(second.err, "");
    expect_ret42(second);
    // Found through PATH, as exec finds it: the same program, the same module.
    RunSetup path = own_cache(cache.path);
    path.env["PATH"] = "/nonexistent:" + examples_dir() + ":/usr/bin:/bin";
    Result third = orvik_run({"--", "ret42"}, path);
    EXPECT_EQ(third.err, "");
    expect_ret42(third);
    // Another program has a module of its own.
    Result other = orvik_run({"--", example("recurse"), "2"}, here);
    EXPECT_EQ(other.err, BUILDING + example("recurse") + "\n");
    EXPECT_EQ(other.code, 0);
    std::vector<std::string> others;
    EXPECT_EQ(trace_lines(other.out, &others).size(), 6u) << other.out;
    EXPECT_EQ(files_in(cache.path + "/orvik").size(), 2u);
}

// SIGINT or SIGTERM while the module is built stops the build (the
// compilers with it) and orvik-run: the command never runs, nothing is
// left in the cache, and the next run builds the module again. So too
// when orvik-run was started with the signal ignored, as a background
// job of a script is.
TEST(OrvikRunModules, ASignalDuringTheBuildEndsIt) {
    HOST_SKIP_UNLESS_BUILT(example("ret42"));
    struct Case {
        int sig;
        bool ignored;
    } cases[] = {{SIGINT, false}, {SIGINT, true}, {SIGTERM, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignored ? ", inherited ignored" : ""));
        TempDir cache;
        RunSetup s = own_cache(cache.path);
        if (c.ignored)
            s.argv0 = {"/bin/sh", "-c", "trap '' INT TERM; exec \"$0\" \"$@\""};
        OrvikProcess o({"--", example("ret42")}, s);
        ASSERT_TRUE(o.read_while(
            [](const Result &r) { return r.err.find(BUILDING) != std::string::npos; }, 60))
            << o.so_far().err;
        ::kill(o.pid(), c.sig);
        Result r = o.finish();
        EXPECT_EQ(r.code, 128 + c.sig) << r.err;
        EXPECT_EQ(r.err, BUILDING + example("ret42") + "\norvik-run: " +
                             (c.sig == SIGINT ? "SIGINT" : "SIGTERM") +
                             " while building the module for " + example("ret42") +
                             ": nothing was traced\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(files_in(cache.path + "/orvik"), std::vector<std::string>{});
    }
}

// The cache keeps what ORVIK_CACHE_MAX lets it, the modules used last:
// each use of a module marks it, and once a module is built the ones used
// least recently go until the rest fit. --clean-cache removes them all.
TEST(OrvikRunModules, TheCacheKeepsTheModulesUsedLast) {
    HOST_SKIP_UNLESS_BUILT(example("ret42"));
    TempDir cache;
    RunSetup s = own_cache(cache.path);
    const std::string dir = cache.path + "/orvik";
    auto bytes = [&](const std::string &name) {
        struct stat st;
        return ::stat((dir + "/" + name).c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
    };
    // What is in the cache that was not in `before`.
    auto added = [&](const std::vector<std::string> &before) {
        std::vector<std::string> now = files_in(dir), news;
        for (const std::string &n : now)
            if (std::find(before.begin(), before.end(), n) == before.end())
                news.push_back(n);
        return news.size() == 1 ? news[0] : "";
    };
    ASSERT_EQ(orvik_run({"--", example("ret42")}, s).code, 42);
    const std::string ret42 = added({});
    ASSERT_EQ(orvik_run({"--", example("recurse"), "1"}, s).code, 0);
    const std::string recurse = added({ret42});
    ASSERT_NE(ret42, "");
    ASSERT_NE(recurse, "");
    // ret42's module used again: now recurse's is the one used least
    // recently.
    Result again = orvik_run({"--", example("ret42")}, s);
    EXPECT_EQ(again.err, "");
    // Room for those two and half of one more: building a third one takes
    // recurse's out.
    RunSetup small = s;
    small.env["ORVIK_CACHE_MAX"] =
        std::to_string(bytes(ret42) + bytes(recurse) + bytes(recurse) / 2);
    Result third = orvik_run({"--", example("hello")}, small);
    EXPECT_EQ(third.code, 0);
    EXPECT_EQ(third.err, BUILDING + example("hello") + "\n");
    const std::string hello = added({ret42, recurse});
    std::vector<std::string> left = files_in(dir);
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = {ret42, hello};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    // A setting that is not a size: said, and the default (1G) kept to.
    RunSetup wrong = s;
    wrong.env["ORVIK_CACHE_MAX"] = "lots";
    Result fourth = orvik_run({"--", example("recurse"), "1"}, wrong);
    EXPECT_EQ(fourth.code, 0);
    EXPECT_EQ(fourth.err, BUILDING + example("recurse") +
                              "\norvik-run: warning: ORVIK_CACHE_MAX=lots is not a size (such as "
                              "500M or 2G; 0: no limit): the cache is kept to 1G\n");
    EXPECT_EQ(files_in(dir).size(), 3u);
    // --clean-cache: all of them, and what they took.
    uint64_t total = 0;
    for (const std::string &n : files_in(dir))
        total += bytes(n);
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", double(total) / (1 << 20));
    Result clean = orvik_run({"--clean-cache"}, s);
    EXPECT_EQ(clean.code, 0);
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(clean.out,
              "orvik-run: removed 3 modules (" + std::string(mb) + " MB) from " + dir + "\n");
    EXPECT_EQ(files_in(dir), std::vector<std::string>{});
    Result nothing = orvik_run({"--clean-cache"}, s);
    EXPECT_EQ(nothing.code, 0);
    EXPECT_EQ(nothing.out, "orvik-run: removed 0 modules (0.0 MB) from " + dir + "\n");
}

// What a process wrote to the terminal it ran on, and its exit status.
struct OnTerminal {
    std::string out;
    int code = -1;
};

// orvik-run with standard input, output and error on a terminal of 80
// columns (a pseudo-terminal), to its end.
OnTerminal orvik_run_on_terminal(const std::vector<std::string> &args, const RunSetup &setup) {
    OnTerminal t;
    int master = -1;
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    std::vector<std::string> argv = orvik_command(args, setup);
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        for (auto &[k, v] : setup.env)
            ::setenv(k.c_str(), v.c_str(), 1);
        for (auto &k : setup.unset)
            ::unsetenv(k.c_str());
        std::vector<char *> a;
        for (auto &w : argv)
            a.push_back(w.data());
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        _exit(127);
    }
    if (pid < 0)
        return t;
    char buf[4096];
    for (;;) {
        pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, 120000) <= 0)
            break; // a hung run: killed below
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break; // EIO: every process on the terminal has closed it
        t.out.append(buf, size_t(n));
    }
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(master);
    t.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return t;
}

// The lines a terminal shows once `out` is written to it: \r goes back to
// the start of the line and what follows writes over it.
std::vector<std::string> screen_of(const std::string &out) {
    std::vector<std::string> lines(1);
    size_t col = 0;
    for (char c : out) {
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            col = 0;
        } else {
            std::string &l = lines.back();
            if (col < l.size())
                l[col] = c;
            else
                l += c;
            ++col;
        }
    }
    for (std::string &l : lines)
        l.erase(l.find_last_not_of(' ') + 1);
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// A build that takes more than a second (here the compiler is made slow)
// says on a terminal what it is doing, on one line that it rewrites and
// clears: the screen keeps only the message that it builds. Into a pipe
// none of it goes.
TEST(OrvikRunModules, ALongBuildSaysWhatItDoesOnATerminalOnly) {
    HOST_SKIP_UNLESS_BUILT(example("ret42"));
    TempDir cache, bin;
    const std::string slow = bin / "slow-c++";
    std::ofstream(slow) << "#!/bin/sh\nsleep 1.5\nexec '" ORVIK_TEST_CXX "' \"$@\"\n";
    ::chmod(slow.c_str(), 0755);
    RunSetup s = own_cache(cache.path);
    s.env["CXX"] = slow;
    const std::string prog = example("ret42");
    const std::vector<std::string> args = {"-o", bin / "trace.txt", "--", prog};

    OnTerminal t = orvik_run_on_terminal(args, s);
    EXPECT_EQ(t.code, 42) << t.out;
    // The status line, after the message, as the build goes on ...
    const std::string building = BUILDING + prog + "\r\n";
    const std::string status = "\rorvik-run: compiling the module for ";
    size_t at = t.out.find(building);
    ASSERT_NE(at, std::string::npos) << t.out;
    at = t.out.find(status, at);
    ASSERT_NE(at, std::string::npos) << t.out;
    // With how long it has taken, however long the program's path.
    EXPECT_NE(t.out.find(" s)", at), std::string::npos) << t.out;
    // ... and nothing of it left on the screen.
    EXPECT_EQ(screen_of(t.out), std::vector<std::string>{BUILDING + prog}) << t.out;
    EXPECT_EQ(count_of(read_file(bin / "trace.txt"), "main return=0x2a"), 1u);

    // On a pipe: the message alone.
    ASSERT_EQ(orvik_run({"--clean-cache"}, s).code, 0);
    Result piped = orvik_run(args, s);
    EXPECT_EQ(piped.code, 42);
    EXPECT_EQ(piped.err, BUILDING + prog + "\n");
}

// Placing inline probes in 700 functions (each patch made slower here) holds
// the process for seconds: on a terminal a line says how far it has got,
// of how many, and is cleared at the end, so that the screen keeps only
// the program's own output. Into a pipe none of it goes.
TEST(OrvikRunModules, ALongPlacementSaysHowFarItHasGotOnATerminalOnly) {
    HOST_SKIP_UNLESS_BUILT(example("manyfuncs"));
#ifndef ORVIK_EXPECT_INLINE
    GTEST_SKIP() << "inline probes are not built in here";
#endif
    if (const char *p = std::getenv("ORVIK_TEST_PROBES"); p && std::string(p) == "trap")
        GTEST_SKIP() << "inline probes only";
    TempDir dir;
    RunSetup s = own_cache(ORVIK_HOST_MODULE_DIR "/functions-cache");
    s.env["ORVIK_TEST_PLACE_DELAY_MS"] = "3";
    const std::vector<std::string> args = {
        "-f", "*", "-o", dir / "trace.txt", "--", example("manyfuncs")};

    OnTerminal t = orvik_run_on_terminal(args, s);
    EXPECT_EQ(t.code, 0) << t.out;
    const std::string status = "\rorvik-run: placing probes in ";
    // The first line shown is of the placement at the exec (later ones,
    // a few sites each, are quick).
    size_t at = t.out.find(status);
    ASSERT_NE(at, std::string::npos) << t.out;
    unsigned pid = 0, placed = 0, to_place = 0;
    char unit = 0;
    double took = 0;
    ASSERT_EQ(std::sscanf(t.out.c_str() + at + status.size(), "%u: %u of %u (%lf %c)", &pid,
                          &placed, &to_place, &took, &unit),
              5)
        << t.out.substr(at, 80);
    EXPECT_GT(pid, 0u);
    EXPECT_EQ(unit, 's');
    // Every function's entry, main's and leaf's, and some of them placed.
    EXPECT_GE(to_place, 702u);
    EXPECT_GT(placed, 0u);
    EXPECT_LE(placed, to_place);
    // Nothing of it left on the screen, which keeps the program's output.
    std::vector<std::string> screen = screen_of(t.out);
    ASSERT_FALSE(screen.empty()) << t.out;
    EXPECT_EQ(screen.back(), "734650") << t.out;
    for (const std::string &line : screen)
        EXPECT_EQ(line.find("placing probes"), std::string::npos) << line;
    EXPECT_EQ(count_of(read_file(dir / "trace.txt"), "leaf return="), 700u);

    // On a pipe: nothing of it.
    Result piped = orvik_run(args, s);
    EXPECT_EQ(piped.code, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, "734650\n");
}

// A cached module that someone else could have written is not loaded: it
// is built anew (in the cache when the cache itself is safe, else for this
// run only), and the user is told why.
TEST(OrvikRunModules, UsesACachedModuleOnlyFromASafePlace) {
    HOST_SKIP_UNLESS_BUILT(example("ret42"));
    TempDir cache, tmp;
    RunSetup s = own_cache(cache.path);
    s.env["TMPDIR"] = tmp.path;
    const std::string dir = cache.path + "/orvik";
    Result first = orvik_run({"--", example("ret42")}, s);
    ASSERT_EQ(first.err, BUILDING + example("ret42") + "\n");
    ASSERT_EQ(files_in(dir).size(), 1u);
    const std::string file = dir + "/" + files_in(dir)[0];
    const std::string anew = "orvik-run: warning: not using the cached module: ";
    const std::string for_this_run = "orvik-run: warning: not using the module cache " + dir + ": ";
    struct Case {
        const char *what;
        std::function<void()> spoil, repair;
        std::string warning;
        bool root_only;
    } cases[] = {
        {"the module writable by others", [&] { ::chmod(file.c_str(), 0606); }, [] {},
         anew + file + " is writable by others; building it anew\n", false},
        {"the module writable by its group", [&] { ::chmod(file.c_str(), 0620); }, [] {},
         anew + file + " is writable by others; building it anew\n", false},
        {"the module another user's", [&] { (void)::chown(file.c_str(), 65534, 65534); }, [] {},
         anew + file + " belongs to another user (uid 65534); building it anew\n", true},
        {"a link in place of the module",
         [&] {
             ::rename(file.c_str(), (cache.path + "/elsewhere.so").c_str());
             (void)::symlink((cache.path + "/elsewhere.so").c_str(), file.c_str());
         },
         [] {}, anew + file + " is a symbolic link; building it anew\n", false},
        {"the cache writable by others", [&] { ::chmod(dir.c_str(), 0777); },
         [&] { ::chmod(dir.c_str(), 0700); },
         for_this_run + dir + " is writable by others; the module is built for this run only\n",
         false},
        {"a directory above the cache writable by others",
         [&] { ::chmod(cache.path.c_str(), 0777); }, [&] { ::chmod(cache.path.c_str(), 0700); },
         for_this_run + cache.path +
             " is writable by others; the module is built for this run only\n",
         false},
        {"the cache another user's", [&] { (void)::chown(dir.c_str(), 65534, 65534); },
         [&] { (void)::chown(dir.c_str(), 0, 0); },
         for_this_run + dir +
             " belongs to another user (uid 65534); the module is built for this "
             "run only\n",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root_only && ::geteuid() != 0)
            continue;
        c.spoil();
        Result r = orvik_run({"--", example("ret42")}, s);
        c.repair();
        EXPECT_EQ(r.err, c.warning + BUILDING + example("ret42") + "\n");
        expect_ret42(r);
        // What the run built is safe again, or gone.
        Result again = orvik_run({"--", example("ret42")}, s);
        EXPECT_EQ(again.err, "");
        expect_ret42(again);
        struct stat st;
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(files_in(tmp.path), std::vector<std::string>{});
    }
}

// What orvik-gen says of a program it cannot describe: its lines, as
// orvik-run's own.
std::string gen_refusal(const std::string &prog) {
    TempDir out;
    std::string err = out.path + "/err";
    std::string cmd =
        std::string(ORVIK_HOST_BUILD) + " '" + prog + "' -o " + out.path + "/m.so 2> " + err;
    if (std::system(cmd.c_str()) == 0)
        return "";
    std::istringstream in(read_file(err));
    std::string said, l;
    while (std::getline(in, l))
        if (l.rfind("orvik-gen: ", 0) == 0)
            said += "orvik-run: " + l.substr(11) + "\n";
    return said;
}

TEST(OrvikRunModules, RefusesWhatCannotBeTracedBeforeItRuns) {
    HOST_SKIP_UNLESS_BUILT(example("hello"));
    TempDir cache, plain;
    RunSetup s = own_cache(cache.path);
    // Programs orvik-gen refuses: the refusal is orvik-gen's, with no word
    // of building a module (none is built), and the program never ran
    // (each would print "Hello, world!").
    for (const char *name : {"hello-64", "nomain-stripped", "nomain"}) {
        SCOPED_TRACE(name);
        std::string prog = std::string(ORVIK_HOST_GEN_CASES) + "/" + name;
        std::string said = gen_refusal(prog);
        ASSERT_NE(said, "");
        Result r = orvik_run({"--", prog}, s);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, said);
        EXPECT_EQ(r.out, "");
        Result t = orvik_run({"-t", prog, "-c", example("hello")}, s);
        EXPECT_EQ(t.code, 1);
        EXPECT_EQ(t.err, said);
        EXPECT_EQ(t.out, "");
    }
    // Commands that are no program, refused as a shell refuses them.
    std::string text = plain.path + "/notes.txt";
    std::ofstream(text) << "not a program\n";
    ::chmod(text.c_str(), 0644);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--", plain.path}, "orvik-run: " + plain.path + ": Is a directory\n"},
        {{"--", text}, "orvik-run: " + text + ": Permission denied\n"},
        {{"--", plain.path + "/missing"},
         "orvik-run: " + plain.path + "/missing: No such file or directory\n"},
        {{"--", "no-such-program-here"}, "orvik-run: no-such-program-here: command not found\n"},
        {{"-t", plain.path, "-c", "true"}, "orvik-run: -t " + plain.path + ": Is a directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        Result r = orvik_run(c.args, s);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(files_in(cache.path + "/orvik"), std::vector<std::string>{});
}

// A program the kernel would not run is refused as exec refuses it, before
// a module is built for it, where its bytes tell; where they do not, the
// kernel's own answer is given once the command could not start.
TEST(OrvikRunModules, ProgramsTheKernelWouldNotRun) {
    HOST_SKIP_UNLESS_BUILT(example("hello"));
    std::string module = module_for("hello");
    ASSERT_FALSE(module.empty());
    TempDir cache, dir;
    RunSetup s = own_cache(cache.path);
    std::string hello = read_file(example("hello"));
    auto put = [&](const std::string &name, std::string bytes) {
        std::string p = dir.path + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        ::chmod(p.c_str(), 0755);
        return p;
    };
    auto patched = [&](size_t at, const std::string &with) {
        std::string b = hello;
        b.replace(at, with.size(), with);
        return b;
    };
    size_t interp = hello.find("/lib/ld-linux.so.2");
    ASSERT_NE(interp, std::string::npos);
    std::string bad_phdrs = put("bad-phdrs", patched(42, std::string("\x21\x00", 2)));
    std::string no_interp = put("no-interp", patched(interp, "/nonexistent/ld.so"));
    std::string no_format = put("no-format", "echo not a script: no #! line\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--", bad_phdrs},
         "orvik-run: " + bad_phdrs +
             ": Exec format error (its program headers are not what the loader takes)\n"},
        {{"-t", bad_phdrs, "-c", "true"},
         "orvik-run: -t " + bad_phdrs +
             ": Exec format error (its program headers are not what the loader takes)\n"},
        {{"-m", module, "--", bad_phdrs},
         "orvik-run: " + bad_phdrs +
             ": Exec format error (its program headers are not what the loader takes)\n"},
        {{"--", no_interp},
         "orvik-run: " + no_interp +
             ": No such file or directory (its interpreter /nonexistent/ld.so is not there)\n"},
        {{"-m", module, "--", no_format}, "orvik-run: " + no_format + ": Exec format error\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        Result r = orvik_run(c.args, s);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(files_in(cache.path + "/orvik"), std::vector<std::string>{});

    // x32 (32-bit of class, x86-64 of machine): whether this kernel runs it
    // is its own to say; where it does not, so says orvik-run, once the
    // command could not start.
    std::string x32 = put("x32", patched(18, std::string("\x3e\x00", 2)));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(x32.c_str(), x32.c_str(), (char *)nullptr);
        _exit(errno == ENOEXEC ? 126 : 0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 126)
        return; // this kernel runs x32 programs
    Result r = orvik_run({"-m", module, "--", x32}, s);
    EXPECT_EQ(r.code, 126);
    EXPECT_EQ(r.err, "orvik-run: " + x32 + ": Exec format error\n");
}

// -t names the program a shell command runs.
TEST(OrvikRunModules, TheProgramOfAShellCommand) {
    HOST_SKIP_UNLESS_BUILT(example("ret42"));
    TempDir cache;
    RunSetup s = own_cache(cache.path);
    std::string p = example("ret42");
    Result shell = orvik_run({"-t", p, "-c", p + "; " + p}, s);
    EXPECT_EQ(shell.code, 42) << shell.err;
    EXPECT_EQ(shell.err, BUILDING + p + "\n");
    std::vector<std::string> others;
    EXPECT_EQ(trace_lines(shell.out, &others).size(), 4u) << shell.out;
}

// -x PID traces the program the process runs unless -t says otherwise:
// churn 0 calls main over and over; taken while it runs, its calls are
// traced until orvik-run is stopped, and it runs on.
TEST(OrvikRunModules, TheProgramOfARunningProcess) {
    HOST_SKIP_UNLESS_BUILT(example("churn"));
    TempDir cache;
    RunSetup s = own_cache(cache.path);
    std::vector<std::string> others;
    // Killed and reaped however the test ends.
    struct Child {
        pid_t pid = spawn_execed({example("churn"), "0"});
        ~Child() {
            int st;
            if (pid > 0 && ::kill(pid, SIGKILL) == 0)
                ::waitpid(pid, &st, 0);
        }
    } churn;
    ASSERT_GT(churn.pid, 0);
    OrvikProcess o({"-x", std::to_string(churn.pid)}, s);
    EXPECT_TRUE(o.read_until("main return=0x0\n", 60)) << o.so_far().err;
    ::kill(o.pid(), SIGINT);
    Result r = o.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, BUILDING + example("churn") + "\n" + limits_line(false));
    auto lines = trace_lines(r.out, &others);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].tid, churn.pid);
    EXPECT_EQ(status_field(churn.pid, "TracerPid"), "0");
    EXPECT_EQ(status_field(churn.pid, "State").substr(0, 1), "R");
}

// A module given with -m is a file named as a path, loaded only when it
// is a whole module that no other user could have written.
TEST(OrvikRunModules, ModulesGivenWithM) {
    HOST_SKIP_UNLESS_BUILT(example("hello"));
    std::string module = module_for("hello");
    ASSERT_FALSE(module.empty());
    TempDir dir;
    std::string bytes = read_file(module);
    auto put = [&](const std::string &name, const std::string &b, mode_t mode) {
        std::string p = dir.path + "/" + name;
        std::ofstream(p, std::ios::binary) << b;
        ::chmod(p.c_str(), mode);
        return p;
    };
    put("mine.so", bytes, 0644);
    RunSetup here;
    here.cwd = dir.path;
    // A name without a slash: the file in the working directory.
    Result r = orvik_run({"-m", "mine.so", "--", example("hello")}, here);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> others;
    EXPECT_EQ(trace_lines(r.out, &others).size(), 2u) << r.out;

    std::string cut = put("cut.so", bytes.substr(0, bytes.size() / 2), 0644);
    std::string other = put("true.so", read_file("/bin/true"), 0644);
    std::string open_to_all = put("everyones.so", bytes, 0666);
    struct Case {
        std::string module;
        std::vector<std::string> err; // its lines begin so
    } cases[] = {
        {cut,
         {"orvik-run: cannot load module " + cut + ": Exec format error",
          "  insmod: " + cut + " is truncated: "}},
        {other,
         {"orvik-run: cannot load module " + other + ": Exec format error",
          "  insmod: " + other +
              " is not a module: it does not define __this_module, "
              "init_module, cleanup_module"}},
        {open_to_all,
         {"orvik-run: not loading module " + open_to_all + ": " + open_to_all +
          " is writable by others; a module is loaded only from a file that root or the user "
          "orvik-run runs as owns, in directories they own, none of them writable by anyone "
          "else"}},
    };
    std::vector<Case> more;
    // A good module in a directory every user may write.
    std::string open_dir = dir.path + "/open";
    ::mkdir(open_dir.c_str(), 0777);
    ::chmod(open_dir.c_str(), 0777);
    std::string in_open = put("open/m.so", bytes, 0644);
    more.push_back({in_open,
                    {"orvik-run: not loading module " + in_open + ": " + open_dir +
                     " is writable by others; a module is loaded only "}});
    if (::geteuid() == 0) {
        // Another user's file, and another user's link to a good one.
        std::string theirs = put("theirs.so", bytes, 0644);
        ::chown(theirs.c_str(), 65534, 65534);
        more.push_back({theirs,
                        {"orvik-run: not loading module " + theirs + ": " + theirs +
                         " belongs to another user (uid 65534); a module is loaded only "}});
        std::string link = dir.path + "/link.so";
        ::symlink((dir.path + "/mine.so").c_str(), link.c_str());
        ::lchown(link.c_str(), 65534, 65534);
        more.push_back({link,
                        {"orvik-run: not loading module " + link + ": " + link +
                         " belongs to another user (uid 65534); a module is loaded only "}});
    }
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), more.begin(), more.end());
    for (const auto &c : all) {
        SCOPED_TRACE(c.module);
        Result bad = orvik_run({"-m", c.module, "--", example("hello")});
        EXPECT_EQ(bad.code, 1);
        EXPECT_EQ(bad.out, ""); // hello never ran
        std::istringstream in(bad.err);
        std::string l;
        for (const auto &want : c.err) {
            ASSERT_TRUE(std::getline(in, l)) << bad.err;
            EXPECT_EQ(l.rfind(want, 0), 0u) << l;
        }
        EXPECT_FALSE(std::getline(in, l)) << bad.err;
    }
}

} // namespace
