// The pieces of the host world that need no process: what a wait status
// means, what the emulated first instructions do, and that a tracee
// address stays one.
#include <gtest/gtest.h>

#include <map>

#include <csignal>
#include <cstring>
#include <vector>
#include <sys/ptrace.h>
#include <type_traits>

#include "host/emulate.h"
#include "host/remote_ptr.h"
#include "host/wait_status.h"

namespace {

using host::WaitStatus;

// Statuses as the kernel encodes them.
constexpr int exited(int code) {
    // Only the low byte of the code survives, in bits 8 to 15. The low seven bits stay zero, which
    // marks a normal exit: exited(42) gives 0x2a00.
    return (code & 0xff) << 8;
}
constexpr int killed(int sig) {
    // The signal sits in the low seven bits. Bit 7 is left clear because it is the core dump flag,
    // which the "core dump" row ors in itself.
    return sig & 0x7f;
}
constexpr int stopped(int sig, int event = 0) {
    // A low byte of 0x7f marks a stop, the signal goes above it and a ptrace event from bit 16 up.
    // The signal is not masked, so SIGTRAP | 0x80 passes through whole and gives 0x857f.
    return (event << 16) | (sig << 8) | 0x7f;
}

// One raw status and what each accessor must answer for it. Accessors that do not apply have fixed
// answers too: -1 for the exit code, 0 for the signals and the event.
struct StatusCase {
    const char *what;
    int status;
    WaitStatus::Type type;
    int exit_code, fatal_sig, stop_sig, event;
};

TEST(WaitStatus, ClassifiesWhatWaitpidReturned) {
    // Neighbouring rows differ in one part of the status. SIGSTOP alone is a signal stop, but with
    // PTRACE_EVENT_STOP it is a group stop; SIGTRAP with that same event is an interrupt, reported
    // as an event with no stop signal.
    const StatusCase cases[] = {
        {"exit 0", exited(0), WaitStatus::EXIT, 0, 0, 0, 0},
        {"exit 42", exited(42), WaitStatus::EXIT, 42, 0, 0, 0},
        {"killed", killed(SIGKILL), WaitStatus::FATAL_SIGNAL, -1, SIGKILL, 0, 0},
        {"core dump", killed(SIGSEGV) | 0x80, WaitStatus::FATAL_SIGNAL, -1, SIGSEGV, 0, 0},
        {"breakpoint", stopped(SIGTRAP), WaitStatus::SIGNAL_STOP, -1, 0, SIGTRAP, 0},
        {"segv", stopped(SIGSEGV), WaitStatus::SIGNAL_STOP, -1, 0, SIGSEGV, 0},
        {"sigstop delivery", stopped(SIGSTOP), WaitStatus::SIGNAL_STOP, -1, 0, SIGSTOP, 0},
        {"group stop", stopped(SIGSTOP, PTRACE_EVENT_STOP), WaitStatus::GROUP_STOP, -1, 0, SIGSTOP,
         0},
        {"group stop tstp", stopped(SIGTSTP, PTRACE_EVENT_STOP), WaitStatus::GROUP_STOP, -1, 0,
         SIGTSTP, 0},
        {"interrupt", stopped(SIGTRAP, PTRACE_EVENT_STOP), WaitStatus::PTRACE_EVENT, -1, 0, 0,
         PTRACE_EVENT_STOP},
        {"syscall", stopped(SIGTRAP | 0x80), WaitStatus::SYSCALL_STOP, -1, 0, 0, 0},
        {"fork", stopped(SIGTRAP, PTRACE_EVENT_FORK), WaitStatus::PTRACE_EVENT, -1, 0, 0,
         PTRACE_EVENT_FORK},
        {"vfork", stopped(SIGTRAP, PTRACE_EVENT_VFORK), WaitStatus::PTRACE_EVENT, -1, 0, 0,
         PTRACE_EVENT_VFORK},
        {"clone", stopped(SIGTRAP, PTRACE_EVENT_CLONE), WaitStatus::PTRACE_EVENT, -1, 0, 0,
         PTRACE_EVENT_CLONE},
        {"exec", stopped(SIGTRAP, PTRACE_EVENT_EXEC), WaitStatus::PTRACE_EVENT, -1, 0, 0,
         PTRACE_EVENT_EXEC},
        {"exit event", stopped(SIGTRAP, PTRACE_EVENT_EXIT), WaitStatus::PTRACE_EVENT, -1, 0, 0,
         PTRACE_EVENT_EXIT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WaitStatus w(c.status);
        EXPECT_EQ(w.type(), c.type) << host::wait_type_name(w.type());
        EXPECT_EQ(w.exit_code(), c.exit_code);
        EXPECT_EQ(w.fatal_sig(), c.fatal_sig);
        EXPECT_EQ(w.stop_sig(), c.stop_sig);
        EXPECT_EQ(w.ptrace_event(), c.event);
        // Group stop rows expect event 0 although their raw status carries PTRACE_EVENT_STOP, so
        // this must be false for them and true for the "interrupt" row alone.
        EXPECT_EQ(w.interrupt_stop(), c.event == PTRACE_EVENT_STOP);
        EXPECT_EQ(w.dead(), c.type == WaitStatus::EXIT || c.type == WaitStatus::FATAL_SIGNAL);
    }
}

// A tracee address never becomes one of ours, nor one of ours a tracee
// address, and it cannot be dereferenced; a bare number needs the explicit
// constructor.
template <typename P> constexpr bool dereferenceable = requires(P p) { *p; };
// The operator is named as a member call because a plain arrow expression would need a member of
// the pointee to select.
template <typename P> constexpr bool has_arrow = requires(P p) { p.operator->(); };
using tracee_word = host::remote_ptr<uint32_t>;
static_assert(!std::is_convertible_v<tracee_word, uint32_t *>);
// Convertibility covers implicit conversions only; constructibility also rules out an explicit
// cast, so both are checked in each direction.
static_assert(!std::is_constructible_v<uint32_t *, tracee_word>);
static_assert(!std::is_convertible_v<uint32_t *, tracee_word>);
static_assert(!std::is_constructible_v<tracee_word, uint32_t *>);
// Only the implicit conversion is ruled out here, since the explicit constructor from a number
// must keep working, as the next test uses it.
static_assert(!std::is_convertible_v<uint32_t, tracee_word>);
static_assert(!dereferenceable<tracee_word> && !has_arrow<tracee_word>);

TEST(RemotePtr, StepsInElements) {
    // Steps scale by the four-byte element: 0x1000 + 2 is 0x1008 and 0x1000 - 1 is 0xffc. After
    // remote_code the same address steps in bytes, so + 3 gives 0x1003.
    host::remote_ptr<uint32_t> p(0x1000);
    EXPECT_EQ((p + 2).addr(), 0x1008u);
    EXPECT_EQ((p - 1).addr(), 0xffcu);
    EXPECT_EQ(host::remote_code(p).addr(), 0x1000u);
    EXPECT_EQ((host::remote_code(p) + 3).addr(), 0x1003u);
    EXPECT_TRUE(host::remote_ptr<char>().null());
}

// Registers every case starts from.
kernel::pt_regs base() {
    // Value initialisation zeroes the fields not set below, so two calls give equal registers to
    // compare.
    kernel::pt_regs r{};
    r.ax = 0xa0;
    r.cx = 0xc0;
    r.dx = 0xd0;
    r.bx = 0xb0;
    r.sp = 0xffd0;
    // Tied to FakeMemory: the word at this address is what leave pops, and the one 8 below it is
    // what the load from -0x8(%ebp) finds.
    r.bp = 0xbbbb;
    r.si = 0x51;
    r.di = 0xd1;
    r.ip = 0x8049156;
    // Zero, parity and interrupt flags set, plus the always-set bit 1. Starting with zero and
    // parity set shows whether arithmetic clears them and whether other instructions leave them
    // alone.
    r.flags = 0x246;
    return r;
}

struct InsnCase {
    const char *what;
    std::vector<uint8_t> bytes;
    // Length of the first instruction only; bytes may hold more, as in the "push %ebp" row, where
    // 1 of 3 is consumed.
    size_t len; // 0: not emulated
    // Expected changes from base() besides ip += len.
    void (*expect)(kernel::pt_regs &r);
    bool store;
    // Compared only when store is true.
    uint32_t store_addr, store_value;
};

// Memory the cases see: words at a few stack addresses; a store to
// 0x8048000 (text) is refused, as a store to read-only memory is.
struct FakeMemory {
    std::map<uint32_t, uint32_t> words{{0xbbbb, 0x1234}, {0xbbb3, 0x77}};
    // Address and value of each accepted store, in order. Stores do not update words, so a later
    // load would not see them.
    std::vector<std::pair<uint32_t, uint32_t>> stores;
    // Both callbacks capture this, so the object must outlive the returned access and stay where
    // it is.
    host::MemAccess access() {
        return {[this](uint32_t a, void *b, size_t n) {
                    auto it = words.find(a);
                    // Only whole words at exactly the listed addresses can be read; anything else
                    // fails like an unmapped page, as the load from 0xffd0 does.
                    if (n != 4 || it == words.end())
                        return false;
                    std::memcpy(b, &it->second, 4);
                    return true;
                },
                [this](uint32_t a, const void *b, size_t n) {
                    if (n != 4 || a == 0x8048000)
                        return false;
                    uint32_t v;
                    std::memcpy(&v, b, 4);
                    stores.push_back({a, v});
                    return true;
                }};
    }
};

TEST(Emulate, InstructionsAtEntriesAndReturnSites) {
    // Flags worked through: 0xa0 + 0xffffffff leaves 0x9f with a carry out and even parity, so
    // 0x207; 0xd0 - 1 leaves 0xcf with a borrow from bit 4, so 0x216. "push %esp" stores the value
    // from before the decrement, 0xffd0. "leave" loads bp from 0xbbbb and puts sp just above it,
    // at 0xbbbf.
    const InsnCase cases[] = {
        {"push %ebp", {0x55, 0x89, 0xe5}, 1, [](kernel::pt_regs &r) { r.sp -= 4; }, true, 0xffcc, 0xbbbb},
        {"push %ebx", {0x53}, 1, [](kernel::pt_regs &r) { r.sp -= 4; }, true, 0xffcc, 0xb0},
        {"push %esp", {0x54}, 1, [](kernel::pt_regs &r) { r.sp -= 4; }, true, 0xffcc, 0xffd0},
        {"push $0", {0x6a, 0x00}, 2, [](kernel::pt_regs &r) { r.sp -= 4; }, true, 0xffcc, 0},
        {"push $-1", {0x6a, 0xff}, 2, [](kernel::pt_regs &r) { r.sp -= 4; }, true, 0xffcc, 0xffffffff},
        {"push $imm32", {0x68, 0x78, 0x56, 0x34, 0x12}, 5, [](kernel::pt_regs &r) { r.sp -= 4; }, true,
         0xffcc, 0x12345678},
        {"mov %esp,%ebp (89)", {0x89, 0xe5}, 2, [](kernel::pt_regs &r) { r.bp = r.sp; }, false, 0, 0},
        {"mov %esp,%ebp (8b)", {0x8b, 0xec}, 2, [](kernel::pt_regs &r) { r.bp = r.sp; }, false, 0, 0},
        {"lea 0x4(%esp),%ecx", {0x8d, 0x4c, 0x24, 0x04}, 4, [](kernel::pt_regs &r) { r.cx = 0xffd4; },
         false, 0, 0},
        {"lea -0x8(%esp),%eax", {0x8d, 0x44, 0x24, 0xf8}, 4, [](kernel::pt_regs &r) { r.ax = 0xffc8; },
         false, 0, 0},
        {"lea 0x100(%esp),%edx", {0x8d, 0x94, 0x24, 0x00, 0x01, 0x00, 0x00}, 7,
         [](kernel::pt_regs &r) { r.dx = 0x100d0; }, false, 0, 0},
        {"lea 0x10(%ebx),%esi", {0x8d, 0x73, 0x10}, 3, [](kernel::pt_regs &r) { r.si = 0xc0; }, false, 0,
         0},
        {"endbr32", {0xf3, 0x0f, 0x1e, 0xfb, 0x55}, 4, [](kernel::pt_regs &) {}, false, 0, 0},
        {"nop", {0x90}, 1, [](kernel::pt_regs &) {}, false, 0, 0},
        {"mov $imm32,%eax", {0xb8, 0x78, 0x56, 0x34, 0x12}, 5,
         [](kernel::pt_regs &r) { r.ax = 0x12345678; }, false, 0, 0},
        // Return sites: stack adjustments with their flags, stores of the
        // result, leave.
        {"add $0x10,%esp", {0x83, 0xc4, 0x10}, 3,
         [](kernel::pt_regs &r) { r.sp = 0xffe0, r.flags = 0x202; }, false, 0, 0},
        {"sub $0x10,%esp", {0x83, 0xec, 0x10}, 3,
         [](kernel::pt_regs &r) { r.sp = 0xffc0, r.flags = 0x206; }, false, 0, 0},
        {"sub $0xd0,%edx (zero)", {0x81, 0xea, 0xd0, 0x00, 0x00, 0x00}, 6,
         [](kernel::pt_regs &r) { r.dx = 0, r.flags = 0x246; }, false, 0, 0},
        {"sub $1,%edx (half borrow)", {0x83, 0xea, 0x01}, 3,
         [](kernel::pt_regs &r) { r.dx = 0xcf, r.flags = 0x216; }, false, 0, 0},
        {"add $-1,%eax (carry)", {0x83, 0xc0, 0xff}, 3,
         [](kernel::pt_regs &r) { r.ax = 0x9f, r.flags = 0x207; }, false, 0, 0},
        {"mov %eax,-0xc(%ebp)", {0x89, 0x45, 0xf4}, 3, [](kernel::pt_regs &) {}, true, 0xbbaf, 0xa0},
        {"mov -0x8(%ebp),%eax", {0x8b, 0x45, 0xf8}, 3, [](kernel::pt_regs &r) { r.ax = 0x77; }, false,
         0, 0},
        {"leave", {0xc9}, 1, [](kernel::pt_regs &r) { r.sp = 0xbbbf, r.bp = 0x1234; }, false, 0, 0},
        // Memory that would fault, other operations, indexes, truncated
        // text: not taken.
        {"store to text", {0x89, 0x05, 0x00, 0x80, 0x04, 0x08}, 0, nullptr, false, 0, 0},
        {"load from nowhere", {0x8b, 0x04, 0x24}, 0, nullptr, false, 0, 0},
        {"and $-16,%esp", {0x83, 0xe4, 0xf0}, 0, nullptr, false, 0, 0},
        {"push -0x4(%ecx)", {0xff, 0x71, 0xfc}, 0, nullptr, false, 0, 0},
        {"pushf", {0x9c}, 0, nullptr, false, 0, 0},
        {"lea (%eax,%ebx,2),%ecx", {0x8d, 0x0c, 0x58}, 0, nullptr, false, 0, 0},
        {"ret", {0xc3}, 0, nullptr, false, 0, 0},
        {"call rel32", {0xe8, 0, 0, 0, 0}, 0, nullptr, false, 0, 0},
        {"lea cut short", {0x8d, 0x4c, 0x24}, 0, nullptr, false, 0, 0},
        {"endbr32 cut short", {0xf3, 0x0f, 0x1e}, 0, nullptr, false, 0, 0},
        {"add cut short", {0x83, 0xc4}, 0, nullptr, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kernel::pt_regs r = base();
        // Fresh for each row, so the store count below belongs to this instruction alone.
        FakeMemory mem;
        host::MemAccess access = mem.access();
        size_t len = host::emulate_insn(c.bytes.data(), c.bytes.size(), &r, &access);
        ASSERT_EQ(len, c.len);
        // For a refused row this stays equal to base(), so the comparison below also proves that a
        // refusal changed no register.
        kernel::pt_regs want = base();
        if (len) {
            // With null registers and no memory access the call must still report the same length.
            // Refused rows skip this block, as their expect is null.
            EXPECT_EQ(host::emulate_insn(c.bytes.data(), c.bytes.size(), nullptr), c.len);
            c.expect(want);
            want.ip += uint32_t(len);
        }
        // Comparing the whole structure catches a change to a register the row does not mention.
        EXPECT_EQ(std::memcmp(&r, &want, sizeof r), 0)
            << std::hex << "sp " << r.sp << " flags " << r.flags << " ax " << r.ax;
        // Fatal on mismatch because the lines below index stores[0]. Rows without a store must
        // have recorded none.
        ASSERT_EQ(mem.stores.size(), c.store ? 1u : 0u);
        if (c.store) {
            EXPECT_EQ(mem.stores[0].first, c.store_addr);
            EXPECT_EQ(mem.stores[0].second, c.store_value);
        }
    }
}

// The ModRM and SIB forms of a memory operand, as the processor reads
// them: base + disp8/disp32, an SIB byte with no index (index field 100,
// whatever its scale) and with no base either (base 101 under mod 00:
// disp32 alone), [disp32] straight from ModRM, addresses that wrap. Each
// case loads (mov to a register), stores, or computes (lea) the address;
// the memory answers every read with a word made from its address, so a
// wrong address gives a wrong value. An index register is refused.
TEST(Emulate, AddressingFormsAsTheProcessorReadsThem) {
    auto word = [](uint32_t a) { return a * 2654435761u + 1; };
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        size_t len;       // 0: not emulated
        char kind;        // 'l' load into `reg`, 's' store of `reg`, 'a' lea into `reg`
        unsigned reg;     // i386 number of the register operand
        uint32_t addr;    // the operand's address from base()
    } cases[] = {
        {"mov 0x12345678,%eax (SIB, no base, no index)", {0x8b, 0x04, 0x25, 0x78, 0x56, 0x34, 0x12}, 7, 'l', 0, 0x12345678},
        {"mov 0x12345678,%ecx (SIB, scale 2, no index)", {0x8b, 0x0c, 0x65, 0x78, 0x56, 0x34, 0x12}, 7, 'l', 1, 0x12345678},
        {"mov %edi,0x8050000 (SIB, no base, no index)", {0x89, 0x3c, 0x25, 0x00, 0x00, 0x05, 0x08}, 7, 's', 7, 0x8050000},
        {"lea 0x1000,%edx (SIB, no base, no index)", {0x8d, 0x14, 0x25, 0x00, 0x10, 0x00, 0x00}, 7, 'a', 2, 0x1000},
        {"mov 0x8050004,%ebx (ModRM disp32)", {0x8b, 0x1d, 0x04, 0x00, 0x05, 0x08}, 6, 'l', 3, 0x8050004},
        {"mov (%esp),%eax", {0x8b, 0x04, 0x24}, 3, 'l', 0, 0xffd0},
        {"mov 0x8(%esp),%esi", {0x8b, 0x74, 0x24, 0x08}, 4, 'l', 6, 0xffd8},
        {"mov 0x8(%esp),%esi (SIB, scale 2, no index)", {0x8b, 0x74, 0x64, 0x08}, 4, 'l', 6, 0xffd8},
        {"mov -0x100(%esp),%eax (disp32)", {0x8b, 0x84, 0x24, 0x00, 0xff, 0xff, 0xff}, 7, 'l', 0, 0xfed0},
        {"mov 0x0(%ebp),%eax (ModRM)", {0x8b, 0x45, 0x00}, 3, 'l', 0, 0xbbbb},
        {"mov 0x8(%ebp),%eax (SIB base, disp8)", {0x8b, 0x44, 0x25, 0x08}, 4, 'l', 0, 0xbbc3},
        {"mov 0x10000(%ebp),%eax (SIB base, disp32)", {0x8b, 0x84, 0x25, 0x00, 0x00, 0x01, 0x00}, 7, 'l', 0, 0x1bbbb},
        {"mov (%ebx),%eax", {0x8b, 0x03}, 2, 'l', 0, 0xb0},
        {"mov -0x4(%ebx),%ecx", {0x8b, 0x4b, 0xfc}, 3, 'l', 1, 0xac},
        {"mov (%ebx),%ecx (SIB base)", {0x8b, 0x0c, 0x23}, 3, 'l', 1, 0xb0},
        {"mov 0x10(%eax),%edx (disp32)", {0x8b, 0x90, 0x10, 0x00, 0x00, 0x00}, 6, 'l', 2, 0xb0},
        {"mov %eax,-0xb1(%ebx) (wraps)", {0x89, 0x83, 0x4f, 0xff, 0xff, 0xff}, 6, 's', 0, 0xffffffff},
        {"lea -0x8(%ebp),%esp", {0x8d, 0x65, 0xf8}, 3, 'a', 4, 0xbbb3},
        {"lea 0x0(%esi),%esi (SIB, scale 8, no index)", {0x8d, 0x74, 0xe6, 0x00}, 4, 'a', 6, 0x51},
        {"mov (%esp,%ebx),%eax (an index)", {0x8b, 0x04, 0x1c}, 0, 'l', 0, 0},
        {"mov 0x0(,%eax,4),%eax (an index, no base)", {0x8b, 0x04, 0x85, 0, 0, 0, 0}, 0, 'l', 0, 0},
        {"mov 0x0(%ebp,%esi,1),%eax (an index)", {0x8b, 0x44, 0x35, 0x00}, 0, 'l', 0, 0},
        {"lea (%eax),%eax as a register (no memory)", {0x8d, 0xc0}, 0, 'a', 0, 0},
        {"SIB disp32 cut short", {0x8b, 0x04, 0x25, 0x78, 0x56, 0x34}, 0, 'l', 0, 0},
        {"ModRM disp32 cut short", {0x8b, 0x05, 0x78, 0x56, 0x34}, 0, 'l', 0, 0},
        {"SIB cut short", {0x8b, 0x04}, 0, 'l', 0, 0},
    };
    uint32_t kernel::pt_regs::*const regs[] = {&kernel::pt_regs::ax, &kernel::pt_regs::cx,
                                               &kernel::pt_regs::dx, &kernel::pt_regs::bx,
                                               &kernel::pt_regs::sp, &kernel::pt_regs::bp,
                                               &kernel::pt_regs::si, &kernel::pt_regs::di};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<uint32_t, uint32_t>> loads, stores;
        host::MemAccess mem{[&](uint32_t a, void *b, size_t n) {
                                uint32_t v = word(a);
                                std::memcpy(b, &v, 4);
                                loads.push_back({a, v});
                                return n == 4;
                            },
                            [&](uint32_t a, const void *b, size_t n) {
                                uint32_t v;
                                std::memcpy(&v, b, 4);
                                stores.push_back({a, v});
                                return n == 4;
                            }};
        kernel::pt_regs r = base();
        size_t len = host::emulate_insn(c.bytes.data(), c.bytes.size(), &r, &mem);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(host::emulate_insn(c.bytes.data(), c.bytes.size(), nullptr), c.len);
        if (len != c.len)
            continue;
        kernel::pt_regs want = base();
        if (c.len) {
            want.ip += uint32_t(c.len);
            if (c.kind == 'l')
                want.*regs[c.reg] = word(c.addr);
            if (c.kind == 'a')
                want.*regs[c.reg] = c.addr;
        }
        EXPECT_EQ(std::memcmp(&r, &want, sizeof r), 0)
            << std::hex << "ax " << r.ax << " cx " << r.cx << " dx " << r.dx << " bx " << r.bx
            << " sp " << r.sp << " bp " << r.bp << " si " << r.si << " di " << r.di;
        using Words = std::vector<std::pair<uint32_t, uint32_t>>;
        Words want_loads, want_stores;
        if (c.len && c.kind == 'l')
            want_loads.push_back({c.addr, word(c.addr)});
        if (c.len && c.kind == 's')
            want_stores.push_back({c.addr, base().*regs[c.reg]});
        EXPECT_EQ(loads, want_loads);
        EXPECT_EQ(stores, want_stores);
    }
}

} // namespace
