// The module's files mounted through FUSE: with --mount while orvik-run
// controls the session, with --serve for a controller of their own (the
// example client, and this test speaking the protocol itself), checked by
// the module's own modes against other users, and a killed orvik-run's
// mount cleared by the next one. Every run has a deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <memory>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "host_support.h"
#include "run_support.h"

namespace {

using namespace host_test;

const char *const CONTROLLER_PY = BUILT ? ORVIK_HOST_SOURCE_DIR "/examples/controller.py" : "";
#ifdef ORVIK_HAVE_FUSE
constexpr bool FUSE_BUILT = true;
#else
constexpr bool FUSE_BUILT = false;
#endif

constexpr uint32_t START = 0, EXIT = 1, OOB_DATA = 2, TRANSPORT = 4, BULK = 7, READY = 8,
                   RELOCATION = 9, TZINFO = 14;

// Why the mount cannot be tried here ("" when it can).
std::string cannot_mount() {
    if (!FUSE_BUILT)
        return "orvik-run was built without FUSE (libfuse3-dev): --mount and --serve are not "
               "tested";
    if (::access("/dev/fuse", F_OK) != 0)
        return "no /dev/fuse here: --mount and --serve are not tested";
    if (::geteuid() != 0)
        return "a mount for every user (allow_other) takes root here: --mount and --serve are "
               "not tested";
    return "";
}

// Skips the test unless the example `name` can be traced and mounted
// here; then declares `module`, the module that traces it.
#define SKIP_UNLESS_MOUNTS(name, module)                                                           \
    if (std::string why = cannot_mount(); BUILT && !why.empty())                                   \
        GTEST_SKIP() << why;                                                                       \
    HOST_SKIP_UNLESS_READY(name, module)

// Something mounted at dir (an absolute path), by /proc/self/mountinfo.
bool mounted_at(const std::string &dir) {
    std::ifstream f("/proc/self/mountinfo");
    std::string id, parent, dev, root, point;
    std::string rest;
    while (f >> id >> parent >> dev >> root >> point) {
        std::getline(f, rest);
        if (point == dir)
            return true;
    }
    return false;
}

// The fusermount3 processes that watch the mount at dir (their last
// argument) to unmount it once orvik-run is gone.
std::vector<pid_t> unmount_helpers(const std::string &dir) {
    std::vector<pid_t> pids;
    DIR *d = ::opendir("/proc");
    while (dirent *e = d ? ::readdir(d) : nullptr) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        std::vector<std::string> argv;
        for (size_t at = 0; at < cmdline.size();) {
            size_t end = cmdline.find('\0', at);
            if (end == std::string::npos)
                end = cmdline.size();
            argv.push_back(cmdline.substr(at, end - at));
            at = end + 1;
        }
        if (!argv.empty() && argv[0].find("fusermount3") != std::string::npos && argv.back() == dir)
            pids.push_back(pid);
    }
    if (d)
        ::closedir(d);
    return pids;
}

// Kills pid with SIGKILL once `seconds` pass, unless it goes out of scope
// first: a hung orvik-run (and with it every call blocked in its mount,
// which then fails with ENOTCONN) cannot hang the test.
class Deadline {
  public:
    Deadline(pid_t pid, int seconds)
        : t_([this, pid, seconds] {
              std::unique_lock<std::mutex> lk(m_);
              if (!cv_.wait_for(lk, std::chrono::seconds(seconds), [this] { return done_; })) {
                  fired_ = true;
                  ::kill(pid, SIGKILL);
              }
          }) {}
    ~Deadline() {
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
    }
    bool fired() const { return fired_; }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread t_;
};

// The whole output of a shell command.
std::string shell(const std::string &cmd) {
    std::string out;
    if (FILE *p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// What another user (nobody: 65534, no groups) gets from opening path
// with flags and reading it: "errno N" or "read <text>".
std::string as_nobody(const std::string &path, int flags) {
    int p[2];
    if (::pipe(p) != 0)
        return "pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        std::string r;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            r = "cannot become nobody";
        } else {
            int fd = ::open(path.c_str(), flags | O_NONBLOCK);
            if (fd < 0) {
                r = "errno " + std::to_string(errno);
            } else {
                char buf[64];
                ssize_t n = ::read(fd, buf, sizeof buf);
                r = n < 0 ? "read errno " + std::to_string(errno)
                          : "read " + std::string(buf, size_t(n));
            }
        }
        (void)!::write(p[1], r.data(), r.size());
        _exit(0);
    }
    ::close(p[1]);
    std::string r;
    char buf[256];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
        r.append(buf, size_t(n));
    ::close(p[0]);
    int st;
    ::waitpid(pid, &st, 0);
    return r;
}

std::string errno_text(int e) {
    return "errno " + std::to_string(e);
}

// A mount point of its own, and a FIFO that holds a command back.
struct Place {
    TempDir tmp;
    std::string dir = tmp.path + "/m";
    std::string fifo = tmp.path + "/go";
    std::string files = dir + "/vantrel/orvik";
    Place() {
        // Other users must reach the mount point: the modes that refuse
        // them are to be the module's.
        ::chmod(tmp.path.c_str(), 0755);
        ::mkdir(dir.c_str(), 0755);
        ::mkfifo(fifo.c_str(), 0600);
    }
    // A shell command that waits for poke(), then runs hello.
    std::string held_hello() const { return "read x < " + fifo + "; exec " + example("hello"); }
    // Lets the held command go (waiting up to 10 s for it to open the FIFO).
    void poke() const { poke_fifo(fifo, 10, "go\n"); }
};

// What the tests compare of a line: all but times and ids.
std::string shape(const Line &l) {
    return std::string(l.entry ? "entry " : "return ") + l.comm + " " + std::to_string(l.indent) +
           " " + l.rest;
}
std::vector<std::string> shapes(const std::string &out, std::vector<std::string> *others) {
    std::vector<std::string> s;
    for (auto &l : trace_lines(out, others))
        s.push_back(shape(l));
    return s;
}

// --mount: while orvik-run traces, its module's files are there for
// anyone, with the module's modes and owners, .cmd busy, dropped live.
TEST(OrvikRunMount, TheFilesAreThereWhileASessionRuns) {
    SKIP_UNLESS_MOUNTS("hello", module);
    Place at;
    OrvikProcess run({"--mount", at.dir, "-m", module, "-c", at.held_hello()});
    Deadline deadline(run.pid(), 120);
    ASSERT_TRUE(poll_until([&] { return exists(at.files + "/dropped"); }, 30)) << run.finish().err;

    EXPECT_EQ(shell("cat " + at.files + "/dropped"), "0\n");
    EXPECT_EQ(shell("ls -A " + at.files), ".cmd\ndropped\ntrace0\n");
    struct Want {
        const char *name;
        mode_t mode;
    } files[] = {{".cmd", S_IFREG | 0600}, {"trace0", S_IFREG | 0400}, {"dropped", S_IFREG | 0444}};
    for (auto &f : files) {
        SCOPED_TRACE(f.name);
        struct stat st;
        ASSERT_EQ(::stat((at.files + "/" + f.name).c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_mode, f.mode);
        EXPECT_EQ(st.st_uid, ::getuid()); // the user who loaded the module
        EXPECT_EQ(st.st_gid, ::getgid());
    }
    // orvik-run holds .cmd: one controller at a time.
    errno = 0;
    EXPECT_EQ(::open((at.files + "/.cmd").c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
    // The module's modes, checked against another user's ids.
    struct Other {
        const char *name;
        int flags;
        std::string got;
    } others[] = {
        {".cmd", O_RDWR, errno_text(EACCES)},      {".cmd", O_RDONLY, errno_text(EACCES)},
        {"trace0", O_RDONLY, errno_text(EACCES)},  {"dropped", O_RDONLY, "read 0\n"},
        {"dropped", O_WRONLY, errno_text(EACCES)},
    };
    for (auto &o : others)
        EXPECT_EQ(as_nobody(at.files + "/" + o.name, o.flags), o.got) << o.name;
    // The tree is the module's: nothing is made, removed or re-moded here.
    EXPECT_NE(::mkdir((at.files + "/x").c_str(), 0755), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::chmod((at.files + "/dropped").c_str(), 0666), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::unlink((at.files + "/dropped").c_str()), 0);
    EXPECT_EQ(errno, EPERM);

    // A second reader of trace0 takes lines from orvik-run's output: every
    // line reaches exactly one of the two.
    int trace = ::open((at.files + "/trace0").c_str(), O_RDONLY);
    ASSERT_GE(trace, 0) << std::strerror(errno);
    at.poke();
    std::string mine;
    char buf[65536];
    int read_errno = 0;
    for (;;) {
        pollfd p = {trace, POLLIN, 0};
        ::poll(&p, 1, 20);
        ssize_t n = ::read(trace, buf, sizeof buf);
        if (n < 0) {
            read_errno = errno; // orvik-run has unmounted
            break;
        }
        mine.append(buf, size_t(n));
    }
    ::close(trace);
    // A read made once the mount is gone fails with ENOTCONN; one that was
    // under way at that moment, with ECONNABORTED (the kernel ends the
    // calls it still waits on so).
    EXPECT_TRUE(read_errno == ENOTCONN || read_errno == ECONNABORTED) << std::strerror(read_errno);
    Result r = run.finish();
    ASSERT_FALSE(deadline.fired());
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> rest;
    std::vector<std::string> got = shapes(mine + r.out, &rest);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got.size(), 2u) << mine << "|" << r.out;
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "end of tracing"), 1) << mine << "|" << r.out;
    EXPECT_FALSE(mounted_at(at.dir)) << "still mounted after orvik-run ended";
}

// --serve: the example client, written from docs/protocol.md alone, traces
// hello as orvik-run itself does (times and ids aside).
TEST(OrvikRunServe, TheExampleClientTracesHelloAsOrvikRunDoes) {
    SKIP_UNLESS_MOUNTS("hello", module);
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no python3 to run examples/controller.py";
    Result own = orvik_run({"-m", module, "--", example("hello")});
    ASSERT_EQ(own.code, 0) << own.err;

    Place at;
    // The client runs orvik-run --serve itself (as a user would).
    RunSetup py;
    py.argv = {"/usr/bin/python3", CONTROLLER_PY, "--run", "--orvik-run", orvik_run_path(), at.dir};
    for (auto &a : with_test_options({"-m", module, "--", example("hello")}))
        py.argv.push_back(a);
    OrvikProcess client({}, py);
    Deadline deadline(client.pid(), 120);
    Result r = client.finish();
    ASSERT_FALSE(deadline.fired());
    EXPECT_EQ(r.code, 0) << r.err;

    std::vector<std::string> own_rest, client_rest;
    std::vector<std::string> want = shapes(own.out, &own_rest);
    std::vector<std::string> got = shapes(r.out, &client_rest);
    ASSERT_EQ(want.size(), 2u) << own.out;
    EXPECT_EQ(got, want) << r.out;
    EXPECT_EQ(client_rest, own_rest) << r.out;
    EXPECT_NE(r.err.find("orvik-run: kernel: orvik: vantrel: "), std::string::npos) << r.err;
    EXPECT_FALSE(mounted_at(at.dir));
}

// A controller of our own on a served tree.
class Served : public ::testing::Test {
  protected:
    void serve(const std::string &module, const std::vector<std::string> &what) {
        std::vector<std::string> args = {"--serve", at.dir, "-m", module};
        args.insert(args.end(), what.begin(), what.end());
        run = std::make_unique<OrvikProcess>(args);
        deadline = std::make_unique<Deadline>(run->pid(), 120);
        ASSERT_TRUE(poll_until([&] { return exists(at.files + "/.cmd"); }, 30))
            << run->finish().err;
        cmd = ::open((at.files + "/.cmd").c_str(), O_RDWR);
        ASSERT_GE(cmd, 0) << std::strerror(errno);
        uint32_t type = 99;
        ASSERT_EQ(read_msg(&type), 4);
        ASSERT_EQ(type, TRANSPORT);
    }
    // The pid orvik-run printed for its command.
    pid_t command_pid() {
        const std::string key = "orvik-run: command pid ";
        auto line = [&](const Result &r) {
            size_t k = r.err.find(key);
            return k != std::string::npos && r.err.find('\n', k) != std::string::npos;
        };
        if (!run->read_while(line, 30))
            return -1;
        return pid_t(
            std::atoi(run->so_far().err.c_str() + run->so_far().err.find(key) + key.size()));
    }
    // One write: its result, or -errno.
    long send(uint32_t type, const std::string &payload = "") {
        std::string m(reinterpret_cast<const char *>(&type), 4);
        m += payload;
        long n = ::write(cmd, m.data(), m.size());
        return n < 0 ? -errno : n;
    }
    long send_raw(const std::string &bytes) {
        long n = ::write(cmd, bytes.data(), bytes.size());
        return n < 0 ? -errno : n;
    }
    // One read of .cmd: its length, or -errno; the message's type and payload.
    long read_msg(uint32_t *type, std::string *payload = nullptr) {
        char buf[4 + 256];
        long n = ::read(cmd, buf, sizeof buf);
        if (n < 0)
            return -errno;
        if (n >= 4)
            std::memcpy(type, buf, 4);
        if (payload && n >= 4)
            payload->assign(buf + 4, size_t(n - 4));
        return n;
    }
    // Reads messages until one of `type` (blocking); false at an error.
    bool read_until_type(uint32_t want, std::string *payload = nullptr) {
        for (;;) {
            uint32_t type;
            std::string p;
            if (read_msg(&type, &p) < 4)
                return false;
            if (type == OOB_DATA)
                oob += p.c_str();
            if (type == want) {
                if (payload)
                    *payload = p;
                return true;
            }
        }
    }
    Result end() {
        if (cmd >= 0)
            ::close(cmd);
        cmd = -1;
        Result r = run->finish();
        EXPECT_FALSE(deadline->fired()) << "orvik-run did not end in time";
        deadline.reset();
        EXPECT_FALSE(mounted_at(at.dir)) << "still mounted after orvik-run ended";
        return r;
    }
    void TearDown() override {
        if (cmd >= 0)
            ::close(cmd);
        deadline.reset();
    }

    Place at;
    std::unique_ptr<OrvikProcess> run;
    std::unique_ptr<Deadline> deadline;
    int cmd = -1;
    std::string oob;
};

std::string start_record(int32_t target) {
    int32_t st[2] = {target, 0};
    return std::string(reinterpret_cast<const char *>(st), 8);
}

// --pin: a process the command makes once its controller ended the
// session (EXIT answered: no engine follows the command any more) is let
// go at once, and with the command's own CPUs, not the one the command
// was pinned to and it inherited.
TEST_F(Served, APinnedCommandsChildLetGoAfterTheExitHasItsCpusBack) {
    SKIP_UNLESS_MOUNTS("tick", module);
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) < 2)
        GTEST_SKIP() << "one CPU here: a pinned command has all it had";
    std::string own = status_field(::getpid(), "Cpus_allowed_list");
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string fifo = dir.path + "/go", pidfile = dir.path + "/pid";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    serve(module, {"--pin", "-c",
                   "read go <" + shell_quote(fifo) + "; sleep 60 & echo $! >" +
                       shell_quote(pidfile) + "; wait"});
    pid_t pid = command_pid();
    ASSERT_GT(pid, 0) << run->so_far().err;
    EXPECT_EQ(send(START, start_record(pid)), 8);
    ASSERT_TRUE(read_until_type(START)) << oob;
    ASSERT_TRUE(poll_until([&] { return status_field(pid, "Cpus_allowed_list") != own; }, 30));
    EXPECT_EQ(send(EXIT), 0);
    ASSERT_TRUE(read_until_type(EXIT)) << oob;
    ASSERT_TRUE(poke_fifo(fifo, 30));
    pid_t child = 0;
    ASSERT_TRUE(poll_until(
        [&] { return (child = pid_t(std::atol(read_file(pidfile).c_str()))) > 0; }, 30));
    EXPECT_TRUE(poll_until([&] { return untraced(child); }, 30));
    EXPECT_EQ(status_field(child, "Cpus_allowed_list"), own);
    ::kill(child, SIGKILL);
    Result r = end();
    EXPECT_EQ(r.code, 0) << r.err;
}

// The files behave through the mount as the module defines them: one
// whole message per read and per write, a read that waits (and ends with
// EINTR on a signal, or EAGAIN when non-blocking), poll on trace0.
TEST_F(Served, AControllerOfItsOwn) {
    SKIP_UNLESS_MOUNTS("hello", module);
    serve(module, {"--", example("hello")});
    pid_t pid = command_pid();
    ASSERT_GT(pid, 0) << run->so_far().err;

    errno = 0;
    EXPECT_EQ(::open((at.files + "/.cmd").c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(as_nobody(at.files + "/.cmd", O_RDWR), errno_text(EACCES));
    EXPECT_EQ(as_nobody(at.files + "/dropped", O_RDONLY), "read 0\n");

    // .cmd has no poll of its own: always ready, as the kernel's default.
    pollfd p = {cmd, POLLIN | POLLOUT, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents, POLLIN | POLLOUT);

    // Nothing queued: a blocking read waits, without holding up anyone
    // else's requests, and a signal ends it.
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0); // no SA_RESTART
    std::atomic<long> n{1};
    std::thread reader([&] {
        uint32_t t;
        n = read_msg(&t);
    });
    ::usleep(200000);
    EXPECT_EQ(n.load(), 1) << "the read did not wait";
    EXPECT_EQ(shell("cat " + at.files + "/dropped"), "0\n");
    EXPECT_EQ(as_nobody(at.files + "/dropped", O_RDONLY), "read 0\n");
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    reader.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(n.load(), -EINTR);
    uint32_t type;
    // ... and a non-blocking one fails at once.
    ASSERT_EQ(::fcntl(cmd, F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(read_msg(&type), -EAGAIN);
    ASSERT_EQ(::fcntl(cmd, F_SETFL, 0), 0);

    int trace = ::open((at.files + "/trace0").c_str(), O_RDONLY);
    ASSERT_GE(trace, 0) << std::strerror(errno);
    pollfd t = {trace, POLLIN, 0};
    EXPECT_EQ(::poll(&t, 1, 0), 0) << "trace0 readable before anything ran";

    // START: the write takes 8 payload bytes; the answer (12 bytes) comes
    // through a read that was waiting for it; hello is let go.
    EXPECT_EQ(send(START, start_record(pid)), 8);
    std::string answer;
    ASSERT_TRUE(read_until_type(START, &answer)) << oob;
    EXPECT_EQ(answer, start_record(pid)); // the target echoed, res 0

    // A poll of trace0 waits until hello's lines are there.
    EXPECT_EQ(::poll(&t, 1, 30000), 1);
    EXPECT_TRUE(t.revents & POLLIN);
    ASSERT_TRUE(poll_until([&] { return !alive(pid); }, 30));
    std::string trace_text;
    auto drain = [&] {
        char buf[65536];
        for (ssize_t k; (k = ::read(trace, buf, sizeof buf)) > 0;)
            trace_text.append(buf, size_t(k));
    };
    drain();
    // EXIT, its answer, then the rest of the trace.
    EXPECT_EQ(send(EXIT), 0);
    ASSERT_TRUE(read_until_type(EXIT)) << oob;
    drain();
    ::close(trace);
    Result r = end();
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> rest;
    std::vector<std::string> lines = shapes(trace_text, &rest);
    EXPECT_EQ(lines.size(), 2u) << trace_text;
    EXPECT_EQ(rest, std::vector<std::string>{"end of tracing"}) << trace_text;
    EXPECT_EQ(oob, "");
}

// --serve with -a: a controller's START with target 0 traces every process
// of the machine that runs the program, started by whoever (here the test
// itself, after the START), and orvik-run starts nothing of its own.
TEST_F(Served, TheWholeMachineForAControllerOfItsOwn) {
    SKIP_UNLESS_MOUNTS("hello", module);
    if (!has_cap(CAP_SYS_ADMIN))
        GTEST_SKIP() << "-a needs CAP_SYS_ADMIN";
    // A copy of its own: -a would trace every other test's hello too.
    auto [hello, own_module] = own_copy("hello");
    ASSERT_FALSE(own_module.empty()) << "orvik-build failed for " << hello;
    serve(own_module, {"-a"});
    EXPECT_EQ(send(START, start_record(0)), 8);
    std::string answer;
    ASSERT_TRUE(read_until_type(START, &answer)) << oob;
    EXPECT_EQ(answer, start_record(0));
    std::vector<pid_t> ran;
    for (int i = 0; i < 2; ++i) {
        SpawnSetup quiet;
        quiet.null_out = true;
        pid_t pid = spawn({hello}, quiet);
        ASSERT_GT(pid, 0);
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        ran.push_back(pid);
    }
    int trace = ::open((at.files + "/trace0").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(trace, 0) << std::strerror(errno);
    std::string text;
    auto drain = [&] {
        char buf[65536];
        for (ssize_t k; (k = ::read(trace, buf, sizeof buf)) > 0;)
            text.append(buf, size_t(k));
    };
    std::vector<std::string> rest;
    ASSERT_TRUE(poll_until(
        [&] {
            drain();
            return trace_lines(text, &rest).size() >= 4;
        },
        30))
        << text << (run->read_until("", 2), run->so_far().err);
    EXPECT_EQ(send(EXIT), 0);
    ASSERT_TRUE(read_until_type(EXIT)) << oob;
    drain();
    ::close(trace);
    Result r = end();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("command pid"), std::string::npos) << r.err;
    rest.clear();
    std::vector<Line> lines = trace_lines(text, &rest);
    ASSERT_EQ(lines.size(), 4u) << text;
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(lines[i].tid, ran[i / 2]) << text;
    EXPECT_EQ(rest, std::vector<std::string>{"end of tracing"}) << text;
}

// dropped through the mount is the module's live count: a controller that
// does not read trace0 while a program prints more than the relay buffer
// holds sees it rise, and EXIT reports the same number of lost writes.
TEST_F(Served, DroppedReadsTheLiveCount) {
    SKIP_UNLESS_MOUNTS("recurse", module);
    serve(module, {"-b", "1", "--", example("recurse"), "8000"});
    pid_t pid = command_pid();
    ASSERT_GT(pid, 0) << run->so_far().err;
    int dropped = ::open((at.files + "/dropped").c_str(), O_RDONLY);
    ASSERT_GE(dropped, 0) << std::strerror(errno);
    auto count = [&] {
        char buf[32] = {};
        ssize_t k = ::pread(dropped, buf, sizeof buf - 1, 0);
        return k > 0 && buf[k - 1] == '\n' ? std::atol(buf) : -1;
    };
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(send(START, start_record(pid)), 8);
    ASSERT_TRUE(read_until_type(START)) << oob;
    ASSERT_TRUE(poll_until([&] { return !alive(pid); }, 60));
    long refused = count();
    EXPECT_GT(refused, 0);
    EXPECT_EQ(count(), refused); // nothing is written any more
    EXPECT_EQ(send(EXIT), 0);
    ASSERT_TRUE(read_until_type(EXIT)) << oob;
    // The end probe's line found the buffer full too.
    EXPECT_EQ(count(), refused + 1);
    EXPECT_EQ(oob, "WARNING: There were " + std::to_string(refused + 1) + " transport failures.\n");
    ::close(dropped);
    Result r = end();
    EXPECT_EQ(r.code, 0) << r.err;
}

// Malformed messages written through the mount get the module's results,
// and the kernel-log lines (on orvik-run's standard error) of those that
// have one.
TEST_F(Served, MalformedMessagesGetTheModulesResults) {
    SKIP_UNLESS_MOUNTS("hello", module);
    serve(module, {"--", example("hello")});
    auto le32 = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    struct Case {
        const char *what;
        std::string bytes;
        long result; // -errno for a failure
    } cases[] = {
        {"3 bytes", std::string("\0\0\0", 3), 0},
        {"short START", le32(START) + std::string(4, '\0'), 0},
        {"unknown type 99", le32(99), -EINVAL},
        {"type 15, one past the last", le32(15), -EINVAL},
        {"VNT_TRANSPORT, which only the module sends", le32(TRANSPORT), -EINVAL},
        {"VNT_BULK", le32(BULK) + "xyz", -EINVAL},
        {"VNT_READY with a payload", le32(READY) + "abc", 3},
        {"RELOCATION of 263 bytes", le32(RELOCATION) + std::string(263, 'r'), 263},
        {"short TZINFO", le32(TZINFO) + std::string(10, '\0'), 0},
        // A message is taken whole or not at all: a write the mount would
        // hand over in pieces is refused, and no piece reaches the module.
        {"VNT_READY of 4096 bytes", le32(READY) + std::string(4092, 'r'), 4092},
        {"VNT_READY of 4097 bytes", le32(READY) + std::string(4093, 'r'), -EMSGSIZE},
        {"VNT_READY of 2 MiB", le32(READY) + std::string((2 << 20) - 4, 'r'), -EMSGSIZE},
        {"RELOCATION of 2 MiB", le32(RELOCATION) + std::string((2 << 20) - 4, 'r'), -EMSGSIZE},
    };
    for (auto &c : cases)
        EXPECT_EQ(send_raw(c.bytes), c.result) << c.what;
    // A read too small for the next message loses it (and says so).
    EXPECT_EQ(send(EXIT), 0);
    char small[3];
    EXPECT_EQ(::read(cmd, small, sizeof small), -1);
    EXPECT_EQ(errno, EFAULT);
    // The EXIT answer was that message: nothing else is queued.
    ASSERT_EQ(::fcntl(cmd, F_SETFL, O_NONBLOCK), 0);
    uint32_t type;
    EXPECT_EQ(read_msg(&type), -EAGAIN);
    Result r = end();
    // Never started: the command was killed before it ran.
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("orvik-run: the session was not started by a controller"),
              std::string::npos)
        << r.err;
    for (const char *line :
         {"_vnt_ctl_write_cmd:", "invalid command type 99\n", "invalid command type 15\n",
          "invalid command type 4\n", "VNT_RELOCATE message size mismatch (264 vs 263)\n",
          "Supplied buffer too small. count:3 len:4\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << " not in:\n" << r.err;
    EXPECT_EQ(r.err.find("invalid command type 7"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("(264 vs 10"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Hello"), std::string::npos);
}

// SIGTERM: orvik-run ends the session itself. A controller that has .cmd
// open gets the EXIT answer and the rest of the trace, and orvik-run waits
// (2 s at most) for it to close .cmd (after that its files fail); without
// one, orvik-run takes .cmd once the mount is gone. The command, let go by
// the START, runs on untraced to its end.
enum class Holder { ReadsAndCloses, HoldsOn, Nobody };
const char *name(Holder h) {
    return h == Holder::ReadsAndCloses ? "ReadsTheAnswerAndCloses"
           : h == Holder::HoldsOn      ? "HoldsCmdReadingNothing"
                                       : "NobodyHasCmdOpen";
}
void PrintTo(Holder h, std::ostream *os) {
    *os << name(h);
}
class ServedSignal : public Served, public ::testing::WithParamInterface<Holder> {};

TEST_P(ServedSignal, EndsTheSessionFromOrvikRunsSide) {
    SKIP_UNLESS_MOUNTS("hello", module);
    serve(module, {"-c", at.held_hello()});
    pid_t pid = command_pid();
    ASSERT_GT(pid, 0) << run->so_far().err;
    int trace = ::open((at.files + "/trace0").c_str(), O_RDONLY);
    ASSERT_GE(trace, 0) << std::strerror(errno);
    EXPECT_EQ(send(START, start_record(pid)), 8);
    ASSERT_TRUE(read_until_type(START)) << oob;
    switch (GetParam()) {
    case Holder::Nobody:
        ::close(trace);
        ::close(cmd);
        cmd = -1;
        ::usleep(100000);
        ::kill(run->pid(), SIGTERM);
        break;
    case Holder::HoldsOn: {
        ::kill(run->pid(), SIGTERM);
        ::sleep(3);
        uint32_t type;
        EXPECT_EQ(read_msg(&type), -ENOTCONN);
        ::close(trace);
        break;
    }
    case Holder::ReadsAndCloses: {
        std::atomic<bool> answered{false};
        std::thread reader([&] {
            // Waits (nothing is queued) for the EXIT answer; a
            // VNT_REQUEST_EXIT may come first, while the session stops.
            answered = read_until_type(EXIT);
        });
        ::usleep(200000);
        ::kill(run->pid(), SIGTERM);
        reader.join();
        EXPECT_TRUE(answered.load());
        char buf[4096];
        ssize_t n = ::read(trace, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "end of tracing\n");
        ::close(trace);
        break;
    }
    }
    EXPECT_TRUE(poll_until([&] { return !mounted_at(at.dir); }, 30)) << "still mounted";
    at.poke(); // the command goes on, untraced
    Result r = end();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Hello, world!"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Controllers, ServedSignal,
                         ::testing::Values(Holder::ReadsAndCloses, Holder::HoldsOn, Holder::Nobody),
                         [](const ::testing::TestParamInfo<Holder> &i) {
                             return std::string(name(i.param));
                         });

// A killed orvik-run leaves no mount that the next one at the same place
// cannot clear: fusermount3 takes it away, and where that is gone too the
// next orvik-run finds it stale, clears it and says so.
TEST(OrvikRunMount, AKilledOrvikRunLeavesNoMountTheNextCannotClear) {
    SKIP_UNLESS_MOUNTS("hello", module);
    struct Case {
        const char *option;
        bool kill_helper; // fusermount3's unmounting helper goes too
    } cases[] = {{"--mount", false}, {"--mount", true}, {"--serve", true}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.option) + (c.kill_helper ? ", fusermount3 killed too" : ""));
        Place at;
        {
            OrvikProcess run({c.option, at.dir, "-m", module, "-c", at.held_hello()});
            Deadline deadline(run.pid(), 120);
            ASSERT_TRUE(poll_until([&] { return exists(at.files + "/dropped"); }, 30))
                << run.finish().err;
            if (c.kill_helper)
                for (pid_t helper : unmount_helpers(at.dir))
                    ::kill(helper, SIGKILL);
            ::kill(run.pid(), SIGKILL);
            at.poke(); // the command runs on; it holds orvik-run's output until it ends
            run.finish();
        }
        struct stat st;
        if (c.kill_helper) {
            EXPECT_NE(::stat(at.dir.c_str(), &st), 0);
            EXPECT_EQ(errno, ENOTCONN) << "not a stale mount";
        } else {
            EXPECT_TRUE(poll_until([&] { return !mounted_at(at.dir); }, 10)) << "still mounted";
        }
        OrvikProcess next({"--mount", at.dir, "-m", module, "--", example("hello")});
        Deadline deadline(next.pid(), 120);
        Result r = next.finish();
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("cleared a stale mount") != std::string::npos, c.kill_helper) << r.err;
        std::vector<std::string> rest;
        EXPECT_EQ(shapes(r.out, &rest).size(), 2u) << r.out;
        EXPECT_FALSE(mounted_at(at.dir));
    }
}

// Where nothing is mounted, before anything runs: a directory that is
// not there, a file, and the live mount of another orvik-run (not taken
// over).
TEST(OrvikRunMount, PlacesThatAreRefused) {
    SKIP_UNLESS_MOUNTS("hello", module);
    Place at;
    OrvikProcess first({"--mount", at.dir, "-m", module, "-c", at.held_hello()});
    Deadline deadline(first.pid(), 120);
    ASSERT_TRUE(poll_until([&] { return exists(at.files + "/dropped"); }, 30))
        << first.finish().err;
    std::string file = at.tmp.path + "/file";
    ::close(::open(file.c_str(), O_WRONLY | O_CREAT, 0644));
    struct Case {
        std::string dir;
        std::string error;
    } cases[] = {
        {at.tmp.path + "/none", at.tmp.path + "/none: No such file or directory"},
        {file, file + ": Not a directory"},
        {at.dir, at.dir + ": the module's files of another orvik-run are mounted there"},
    };
    for (auto &c : cases)
        for (const char *option : {"--mount", "--serve"}) {
            Result r = orvik_run({option, c.dir, "-m", module, "--", example("hello")});
            EXPECT_EQ(r.code, 1) << option << " " << c.dir;
            EXPECT_EQ(r.err, "orvik-run: " + c.error + "\n") << option;
        }
    at.poke();
    Result r = first.finish();
    EXPECT_EQ(r.code, 0) << r.err;
}

// Built without FUSE, orvik-run refuses --mount and --serve with a reason.
TEST(OrvikRunMount, RefusedWhereBuiltWithoutFuse) {
    if (!BUILT)
        GTEST_SKIP() << "orvik-run and the examples are not built here";
    if (FUSE_BUILT)
        GTEST_SKIP() << "orvik-run is built with FUSE here";
    for (const char *option : {"--mount", "--serve"}) {
        Result r = orvik_run({option, "/tmp", "--", example("hello")});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(std::string("orvik-run: ") + option +
                             " needs FUSE, and this orvik-run was built without it"),
                  std::string::npos)
            << r.err;
    }
}

} // namespace
