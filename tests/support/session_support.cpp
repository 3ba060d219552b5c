/*
 * Runs a whole tracing session on the simulated machine and collects the relay stream in `out`. A
 * test loads the module, which also attaches the controller, then starts it, delivers probe hits
 * and stops. Controller steps run under the controller task's identity, while hits and returns go
 * to the machine for a given task and CPU. Nested calls share a stack pointer per pid, lowered by
 * enter and raised again by leave, so the two must pair up. The line builders give the text that
 * such calls should have left in `out`.
 */
#include "session_support.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>

#include "generated/target.h"
#include "kernel/debugfs.h"
#include "kernel/sched.h"
#include "runtime/sym.h"
#include "runtime/transport/transport.h"

namespace orvik_test {

const std::string PP_CALL = std::string("process(\"") + TARGET +
                            "\").function(\"main@/opt/orvik/examples/hello.c:3\").call";
const std::string PP_RETURN = std::string("process(\"") + TARGET +
                              "\").function(\"main@/opt/orvik/examples/hello.c:3\").return";

Session::Session(int cpus) : h(cpus), procs(h.machine()) {
    // The callback holds `this`, so the Session must stay at one address while the controller can
    // deliver data.
    ctl.on_data = [this](const char *d, size_t n) { out.append(d, n); };
    // Every image of the target holds the build id the module expects.
    const orvik::_vnt_module *m = orvik::_vnt_modules[0];
    procs.image_bytes(orvik::vnt_target_path, m->build_id_offset,
                      std::vector<unsigned char>(m->build_id_bits,
                                                 m->build_id_bits + m->build_id_len));
}

Session::~Session() {
    kernel::AsTask as(h.controller());
    // Also runs after stop() has called finish(), so finish() has to bear a second call.
    ctl.finish();
}

int Session::load(int bufsize_mb) {
    orvik::_vnt_bufsize = bufsize_mb;
    if (int rc = h.init_static())
        return rc;
    kernel::AsTask as(h.controller());
    // init_static has already brought the module in, so the controller takes it over by name
    // instead of loading it.
    ctl.adopt("orvik");
    return ctl.attach();
}

int Session::load_file(const char *path) {
    kernel::AsTask as(h.controller());
    if (int rc = ctl.load(path))
        return rc;
    return ctl.attach();
}

int Session::start(pid_t target) {
    kernel::AsTask as(h.controller());
    return ctl.start(target, [this] { h.machine().tick(1); });
}

void Session::pump() {
    kernel::AsTask as(h.controller());
    ctl.pump();
}

void Session::await_exit_request(int rounds) {
    kernel::AsTask as(h.controller());
    // The condition is tested before the tick, so a request that is already there costs no round.
    for (int i = 0; i < rounds && !ctl.report().exit_requested; ++i) {
        h.machine().tick(1);
        ctl.pump();
    }
}

int Session::stop(int rounds) {
    kernel::AsTask as(h.controller());
    ctl.stop();
    // The round limit is tested first, so there are at most `rounds` pumps; time moves only after
    // a pump that returned true.
    for (int i = 0; i < rounds && ctl.pump(); ++i)
        h.machine().tick(1);
    ctl.drain();
    return ctl.finish();
}

kernel::task_struct *Session::run_target(kernel::task_struct *parent, int cpu) {
    kernel::task_struct *child = procs.fork(parent, 0, cpu);
    procs.exec(child, orvik::vnt_target_path, cpu);
    return child;
}

void Session::enter_main(kernel::task_struct *t, int cpu) { enter(t, MAIN, cpu); }

void Session::main_once(kernel::task_struct *t, long ret, unsigned long ns, int cpu) {
    kernel::pt_regs regs{};
    regs.ip = uint32_t(MAIN);
    regs.sp = 0xbfff8000;
    h.machine().hit(t, MAIN, regs, 0x08048450, 0xbfff8000, cpu);
    if (ns)
        h.machine().advance_ns(ns);
    // The return has popped the four-byte return address: the hit at 0xbfff8000 comes back with sp
    // 0xbfff8004.
    regs.sp += 4;
    regs.ax = uint32_t(ret);
    h.machine().ret(t, regs, cpu);
}

void Session::return_main(kernel::task_struct *t, long ret, int cpu) { leave(t, ret, cpu); }

void Session::enter(kernel::task_struct *t, unsigned long addr, int cpu) {
    kernel::pt_regs regs{};
    regs.ip = uint32_t(addr);
    unsigned long &sp = stack_pointer(t);
    // Each nested call gets a frame of its own, 64 bytes lower: the first is at 0xbfff7fc0, a
    // second inside it at 0xbfff7f80.
    sp -= 64;
    regs.sp = uint32_t(sp);
    h.machine().hit(t, addr, regs, 0x08048450, sp, cpu);
}

unsigned long &Session::stack_pointer(kernel::task_struct *t) {
    // try_emplace sets the starting value only for a pid not seen before; the reference stays good
    // when other pids are added, as map nodes do not move.
    return sp_.try_emplace(t->pid, 0xbfff8000ul).first->second;
}

void Session::leave(kernel::task_struct *t, long ret, int cpu) {
    kernel::pt_regs regs{};
    unsigned long &sp = stack_pointer(t);
    regs.ax = uint32_t(ret);
    // Uses the frame that enter set up, before it is given back: after one enter, sp is
    // 0xbfff7fc0, the return is reported at 0xbfff7fc4, and the stored value goes back to
    // 0xbfff8000.
    regs.sp = uint32_t(sp + 4);
    regs.ip = 0x08048450;
    h.machine().ret(t, regs, cpu);
    sp += 64;
}

void Session::call_main(kernel::task_struct *t, long ret, unsigned long us, int cpu) {
    enter_main(t, cpu);
    h.machine().advance_ns(us * 1000);
    return_main(t, ret, cpu);
}

std::string Session::entry_line(kernel::task_struct *t, long us, int depth) {
    char head[64];
    std::snprintf(head, sizeof head, "%6ld %s(%d):", us, t->comm, t->pid);
    // One space always follows the colon, on top of one per level of depth, so depth 2 puts three
    // spaces before the probe point.
    return "USER, " + std::string(head) + std::string(size_t(depth), ' ') + " " + PP_CALL + " \n";
}

std::string Session::return_line(kernel::task_struct *t, long us, const std::string &ret,
                                 int depth) {
    char head[64];
    std::snprintf(head, sizeof head, "%6ld %s(%d):", us, t->comm, t->pid);
    return "USER " + std::string(head) + std::string(size_t(depth), ' ') + " main return=" + ret +
           "\n";
}

void expect_nothing_left(int unload_rc, long leaked) {
    EXPECT_EQ(unload_rc, 0);
    EXPECT_EQ(leaked, 0);
    EXPECT_TRUE(kernel::debugfs_list("").empty());
}

void expect_lines_within(const std::string &part, const std::string &whole) {
    std::istringstream lines(part);
    // The newline is put back for the search, so a line cut short does not pass as the beginning
    // of a longer one.
    for (std::string l; std::getline(lines, l);)
        EXPECT_NE(whole.find(l + "\n"), std::string::npos) << l;
}

} // namespace orvik_test
