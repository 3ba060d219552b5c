// -x: taking a running process is all its threads or none. One that cannot
// be seized (another tracer holds it) leaves every other thread as it was:
// untraced (TracerPid 0) and running, while the world that tried lives on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <set>

#include "host/world.h"
#include "host_support.h"

namespace {

using namespace host_test;

std::set<pid_t> threads_of(pid_t pid) {
    std::set<pid_t> tids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (pid_t tid = pid_t(std::atol(e->d_name)); tid > 0)
                tids.insert(tid);
        ::closedir(d);
    }
    return tids;
}

TEST(AttachProcess, OneThreadThatCannotBeSeizedLeavesEveryThreadUntraced) {
    HOST_SKIP_UNLESS_TRACEABLE(example("spin"));
    // spin 0 3: the main thread and three more, looping until killed.
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string prog = example("spin");
        ::execl(prog.c_str(), prog.c_str(), "0", "3", (char *)nullptr);
        _exit(127);
    }
    ASSERT_TRUE(poll_until([&] { return threads_of(pid).size() == 4; }, 30));
    std::set<pid_t> tids = threads_of(pid);
    pid_t held = *tids.rbegin();
    ASSERT_NE(held, pid);
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, held, nullptr, nullptr), 0) << std::strerror(errno);
    {
        host::World world;
        std::string why;
        EXPECT_LT(world.attach(pid, &why), 0);
        EXPECT_NE(why.find("already traced by process " + std::to_string(::getpid())),
                  std::string::npos)
            << why;
        EXPECT_EQ(world.traced_threads(), 0u);
        // While the world that tried is still there.
        for (pid_t tid : tids) {
            SCOPED_TRACE(tid);
            EXPECT_EQ(status_field(tid, "TracerPid"),
                      tid == held ? std::to_string(::getpid()) : "0");
            if (tid != held) {
                EXPECT_EQ(status_field(tid, "State").substr(0, 1), "R");
            }
        }
    }
    // The thread we hold dies as our tracee: we reap it, then the rest.
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(held, &st, __WALL);
    ::waitpid(pid, &st, 0);
}

} // namespace
