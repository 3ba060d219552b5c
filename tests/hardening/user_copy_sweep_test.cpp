// Every user copy of a whole conversation on .cmd, the relay file and
// dropped faults in turn: the call that met it fails with -EFAULT (a
// control read drops its one message; a relay read consumes nothing), the
// conversation goes on to the EXIT answer, and the module unloads with
// nothing left behind.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>

#include "harness.h"
#include "kernel/debugfs.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "runtime/sym.h"
#include "runtime/transport/control.h"
#include "session_support.h"
#include "sim/process.h"

namespace {

using kernel::task_struct;
using orvik_test::Msg;

constexpr uint32_t START = orvik::VNT_START, EXIT = orvik::VNT_EXIT, OOB = orvik::VNT_OOB_DATA,
                   TRANSPORT = orvik::VNT_TRANSPORT, RELOCATION = orvik::VNT_RELOCATION,
                   REQUEST_EXIT = orvik::VNT_REQUEST_EXIT, TZINFO = orvik::VNT_TZINFO;

struct Outcome {
    std::vector<uint32_t> types; // control messages read, in order
    std::vector<std::string> oob;
    std::string out;     // the relay stream
    std::string dropped; // the dropped file
    int start_res = 99;
    std::string faulted; // the step whose call met the fault
    long faulted_rc = 0;
    unsigned long calls = 0, failed = 0;
    int unload_rc = 0;
    long leaked = 0;
};

// The controller's side, by hand, so that every call's result is seen.
class Conversation {
  public:
    Conversation(orvik_test::Harness &h, Outcome &o) : h_(h), o_(o) {}

    // Runs one call of the step `name`; notes it when it met the fault.
    long call(const char *name, const std::function<long()> &fn) {
        unsigned long before = kernel::user_copy_faults().failed();
        long rc = fn();
        if (kernel::user_copy_faults().failed() > before) {
            o_.faulted = name;
            o_.faulted_rc = rc;
        }
        return rc;
    }
    // A write the module refused with -EFAULT is sent again.
    long send(const char *name, uint32_t type, const void *p, size_t n) {
        long rc = call(name, [&] { return h_.send(cmd, type, p, n); });
        if (rc == -EFAULT)
            rc = h_.send(cmd, type, p, n);
        return rc;
    }
    // Reads every queued message; true once one of type `until` came.
    bool read_msgs(uint32_t until) {
        bool seen = false;
        for (;;) {
            Msg m;
            long n = call("control read", [&] { return h_.read_msg(cmd, &m, 300); });
            if (n == -EFAULT)
                continue; // that message is gone; the queue goes on
            if (n < 4)
                return seen;
            o_.types.push_back(m.type);
            if (m.type == OOB)
                o_.oob.push_back(orvik_test::text(m));
            if (m.type == START && m.payload.size() >= 8)
                std::memcpy(&o_.start_res, m.payload.data() + 4, 4);
            seen = seen || m.type == until;
        }
    }
    void read_relay() {
        char buf[100]; // small reads, so that a sub-buffer takes several
        for (;;) {
            long n = call("relay read", [&] { return h_.read(relay, buf, sizeof buf); });
            if (n == -EFAULT)
                continue;
            if (n <= 0)
                return;
            o_.out.append(buf, size_t(n));
        }
    }
    // Reads and ticks until a message of type `until`, a bounded while.
    void await(uint32_t until) {
        for (int i = 0; i < 50; ++i) {
            bool seen = read_msgs(until);
            read_relay();
            if (seen)
                return;
            h_.machine().tick(1);
        }
    }

    int cmd = -1, relay = -1;

  private:
    orvik_test::Harness &h_;
    Outcome &o_;
};

Outcome run(unsigned long nth) {
    orvik_test::Session s;
    orvik_test::Harness &h = s.h;
    sim::Processes &procs = s.procs;
    task_struct *sh = procs.spawn("sh", "/bin/sh");
    Outcome o;
    long live_before = kernel::get_alloc_stats().live_count;
    EXPECT_EQ(h.load(), 0);
    if (nth)
        kernel::user_copy_faults().arm(nth);
    else
        kernel::user_copy_faults().reset();

    Conversation c(h, o);
    c.cmd = h.open_cmd(O_NONBLOCK);
    c.relay = h.open(h.dir() + "/trace0", O_RDONLY | O_NONBLOCK);
    c.read_msgs(TRANSPORT);
    char tz[72] = {};
    int64_t gmtoff = 3600;
    std::memcpy(tz, &gmtoff, 8);
    std::strcpy(tz + 8, "CET");
    c.send("TZINFO", TZINFO, tz, sizeof tz);
    char reloc[264] = {};
    std::strcpy(reloc, "kernel");
    std::strcpy(reloc + 128, "_stext");
    c.send("RELOCATION", RELOCATION, reloc, sizeof reloc);
    int32_t st[2] = {0, 0};
    c.send("START", START, st, sizeof st);
    c.await(START);

    // The target runs main three times on two CPUs.
    task_struct *hello = procs.fork(sh);
    procs.exec(hello, orvik_test::TARGET);
    for (int i = 0; i < 3; ++i)
        s.main_once(hello, i, 1000, i % 2);
    procs.exit(hello);
    c.await(START); // warnings and errors, relay data so far

    c.send("EXIT", EXIT, nullptr, 0);
    c.await(EXIT);
    c.read_relay();
    int dropped = h.open(h.dir() + "/dropped", O_RDONLY);
    char buf[4];
    for (long n;
         (n = c.call("dropped read", [&] { return h.read(dropped, buf, sizeof buf); })) != 0;)
        if (n > 0)
            o.dropped.append(buf, size_t(n));
        else if (n != -EFAULT)
            break;
    h.close(dropped);
    o.calls = kernel::user_copy_faults().calls();
    o.failed = kernel::user_copy_faults().failed();
    kernel::user_copy_faults().disarm();
    h.close(c.relay);
    h.close(c.cmd);
    o.unload_rc = h.unload();
    o.leaked = kernel::get_alloc_stats().live_count - live_before;
    return o;
}

TEST(UserCopySweep, EveryCopyOfTheConversationFaultsInTurn) {
    const Outcome clean = run(0);
    ASSERT_EQ(clean.start_res, 0);
    ASSERT_EQ(clean.types, (std::vector<uint32_t>{TRANSPORT, START, EXIT}));
    ASSERT_NE(clean.out.find("main return=0x2"), std::string::npos) << clean.out;
    ASSERT_EQ(clean.dropped, "0\n");
    ASSERT_GT(clean.calls, 10u);

    std::map<std::string, int> by_step;
    for (unsigned long n = 1; n <= clean.calls; ++n) {
        SCOPED_TRACE(testing::Message() << "user copy " << n);
        kernel::klog_clear();
        Outcome o = run(n);
        // Ticks spent waiting for a lost EXIT answer bring the request
        // that follows every EXIT of a started session.
        if (o.types.size() > 1 && o.types.back() == REQUEST_EXIT && o.types.end()[-2] != EXIT)
            o.types.pop_back();
        ASSERT_EQ(o.failed, 1u);
        by_step[o.faulted.empty() ? "module" : o.faulted]++;
        orvik_test::expect_nothing_left(o.unload_rc, o.leaked);
        if (o.faulted == "control read") {
            // One message dropped, reported in the kernel log only.
            EXPECT_EQ(o.faulted_rc, -EFAULT);
            EXPECT_NE(kernel::klog_text().find("Supplied buffer too small. count:300 len:"),
                      std::string::npos);
            bool one_dropped = false;
            for (size_t i = 0; i < clean.types.size(); ++i) {
                std::vector<uint32_t> t = clean.types;
                t.erase(t.begin() + long(i));
                one_dropped = one_dropped || t == o.types;
            }
            EXPECT_TRUE(one_dropped) << testing::PrintToString(o.types);
            EXPECT_EQ(o.out, clean.out);
        } else if (o.faulted == "RELOCATION") {
            // Its payload copy fails silently; the write is taken.
            EXPECT_TRUE(o.faulted_rc == -EFAULT || o.faulted_rc == 264) << o.faulted_rc;
            EXPECT_EQ(o.types, clean.types);
            EXPECT_EQ(o.out, clean.out);
        } else if (!o.faulted.empty()) {
            // A refused write sent again, or a read done again: nothing lost.
            EXPECT_EQ(o.faulted_rc, -EFAULT) << o.faulted;
            EXPECT_EQ(o.types, clean.types) << o.faulted;
            EXPECT_EQ(o.oob, clean.oob) << o.faulted;
            EXPECT_EQ(o.out, clean.out) << o.faulted;
            EXPECT_EQ(o.dropped, "0\n");
        } else {
            // The module's own read of the found process's build id: a
            // mismatch at that byte, found as 0 with the read's -EFAULT;
            // the process gets no probe (one skip for the process) and
            // the session ends from the module's side.
            ASSERT_EQ(o.oob.size(), 2u);
            std::smatch b;
            ASSERT_TRUE(std::regex_match(o.oob[0], b,
                                         std::regex("ERROR: Build-id mismatch: \"hello\" vs. "
                                                    "\"hello\" byte ([0-9]+) \\(0x[0-9a-f]{2} vs "
                                                    "0x00\\) rc 0 -14\n")))
                << o.oob[0];
            const orvik::_vnt_module *m = orvik::_vnt_modules[0];
            char expected[8];
            std::snprintf(expected, sizeof expected, "0x%02x", m->build_id_bits[std::stoi(b[1])]);
            EXPECT_NE(o.oob[0].find(expected), std::string::npos);
            EXPECT_EQ(o.oob[1], "WARNING: Number of errors: 0, skipped probes: 1\n");
            EXPECT_EQ(o.types,
                      (std::vector<uint32_t>{TRANSPORT, START, OOB, REQUEST_EXIT, OOB, EXIT}));
            EXPECT_EQ(o.out, "end of tracing\n");
        }
    }
    std::printf("user copies in the conversation: %lu (fault points covered)\n", clean.calls);
    for (auto &[step, count] : by_step)
        std::printf("  %s: %d\n", step.c_str(), count);
}

} // namespace
