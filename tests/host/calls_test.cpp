// The open calls of a thread and the returns that end them (host/calls.h),
// without a process: the world's part (entries, returns landing at their
// return sites or passing their function's exits) played by the tests on
// stacks of their own making. Then the pops of a function's returns read
// from its code (host/exits.h), on hand-assembled functions.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "host/calls.h"
#include "host/exits.h"

namespace {

using host::Calls;
using host::Pops;

std::shared_ptr<const Pops> pops(std::vector<uint16_t> n, bool unknown = false) {
    auto p = std::make_shared<Pops>();
    for (uint16_t v : n)
        p->add(v);
    p->unknown = unknown;
    return p;
}

Calls::Call call(uint32_t slot, uint32_t ret, uint32_t callee,
                 std::shared_ptr<const Pops> how = nullptr, unsigned instances = 1) {
    Calls::Call c;
    c.slot = slot;
    c.ret = ret;
    c.callee = callee;
    c.instances = instances;
    c.pops = std::move(how);
    return c;
}

// What a return leaves: landing at `ret`, the stack pointer past the slot
// and the `pop` bytes more its ret popped.
uint32_t sp_after(uint32_t slot, uint32_t pop = 0) {
    return slot + 4 + pop;
}

constexpr uint32_t F = 0x8049100, G = 0x8049200, MAIN = 0x8049300;
constexpr uint32_t IN_MAIN = 0x8049320, IN_F = 0x8049140; // return sites

// main calls f, which calls g: each return ends its own call, innermost
// first, and only a return that lands where the call's return address
// points with the stack pointer just past its slot.
TEST(Calls, NestedCallsReturnInnermostFirst) {
    Calls c;
    c.open(call(0xbffff000, IN_MAIN, F));
    c.open(call(0xbfffefd0, IN_F, G));
    EXPECT_EQ(c.returning(IN_F, sp_after(0xbfffefd0) + 4), std::nullopt); // popped too much
    EXPECT_EQ(c.returning(IN_MAIN, sp_after(0xbfffefd0)), std::nullopt);  // elsewhere
    EXPECT_EQ(c.returning(IN_F, sp_after(0xbfffefd0)), 0xbfffefd0u);
    EXPECT_EQ(c.close(0xbfffefd0)->callee, G);
    EXPECT_EQ(c.returning(IN_F, sp_after(0xbfffefd0)), std::nullopt); // that call is over
    EXPECT_EQ(c.returning(IN_MAIN, sp_after(0xbffff000)), 0xbffff000u);
    c.close(0xbffff000);
    EXPECT_TRUE(c.empty());
}

// `ret $N` pops N bytes more than the return address: a struct's hidden
// pointer (4), a stdcall function's arguments. The return is the call's
// only where its function has such a ret; a function whose exits are not
// all known may pop anything.
TEST(Calls, ARetThatPopsMoreMatchesItsFunctionsOwnForms) {
    const uint32_t slot = 0xbffff000;
    const struct {
        const char *what;
        std::shared_ptr<const Pops> how;
        uint32_t pop;
        bool ends;
    } cases[] = {
        {"ret, from a function of ret only (no pops known)", nullptr, 0, true},
        {"ret $4 from a function of ret only", nullptr, 4, false},
        {"ret $4, a struct returned", pops({4}), 4, true},
        {"ret, where the function has only ret $4", pops({4}), 0, false},
        {"ret $12, stdcall with three arguments", pops({12}), 12, true},
        {"ret $8 where the function has ret $12", pops({12}), 8, false},
        {"either of a function's two forms", pops({0, 8}), 8, true},
        {"the largest", pops({0xffff}), 0xffff, true},
        {"anything from one not all known", pops({}, true), 40, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Calls c;
        c.open(call(slot, IN_MAIN, F, k.how));
        EXPECT_EQ(c.returning(IN_MAIN, sp_after(slot, k.pop)),
                  k.ends ? std::optional<uint32_t>(slot) : std::nullopt);
    }
}

// A recursion returns through its innermost call: f(3) called from main,
// then f(2), f(1), f(0) from one site in f, each returning a struct.
TEST(Calls, RecursionReturnsThroughTheInnermostCall) {
    Calls c;
    auto four = pops({4});
    c.open(call(0xbffff000, IN_MAIN, F, four));
    for (uint32_t d = 1; d <= 3; ++d)
        c.open(call(0xbffff000 - 0x30 * d, IN_F, F, four));
    for (uint32_t d = 3; d >= 1; --d) {
        uint32_t slot = 0xbffff000 - 0x30 * d;
        ASSERT_EQ(c.returning(IN_F, sp_after(slot, 4)), slot) << d;
        c.close(slot);
    }
    EXPECT_EQ(c.returning(IN_MAIN, sp_after(0xbffff000, 4)), 0xbffff000u);
}

// Calls left open by a longjmp never return. A new call whose return
// address sits in the same slot replaces the old one (its world closes it
// at the entry: no tail call, the same function again), and only the call
// that really returns ends: once.
TEST(Calls, ACallLeftOpenByLongjmpIsNotTheOneThatReturns) {
    Calls c;
    const uint32_t slot = 0xbfffe000;
    c.open(call(slot, IN_MAIN, F));
    // longjmp out of f; later f again, from the same place.
    EXPECT_FALSE(c.tail(slot, F, IN_MAIN, [](uint32_t) { return std::optional<uint32_t>(MAIN); }));
    ASSERT_TRUE(c.close(slot));
    c.open(call(slot, IN_MAIN, F, nullptr, 1));
    EXPECT_EQ(c.returning(IN_MAIN, sp_after(slot)), slot);
    EXPECT_EQ(c.close(slot)->instances, 1u);
    EXPECT_EQ(c.returning(IN_MAIN, sp_after(slot)), std::nullopt);
}

// Left behind below a live call of the same site: an inner call of a
// recursion that a longjmp abandoned (below), or an old call whose slot
// the live call's arguments now cover (above it, under the stack pointer
// its ret $4 leaves). Neither the innermost call nor the nearest below the
// stack pointer is the one that returned: the one whose own ret pops to
// exactly there is.
TEST(Calls, LeftBehindCallsNearTheReturningOneDoNotEndIt) {
    auto four = pops({4});
    const uint32_t live = 0xbfffd000;
    for (uint32_t stale : {live - 0x40, live - 4, live + 4}) {
        SCOPED_TRACE(stale > live ? "above" : "below");
        Calls c;
        c.open(call(live, IN_F, F, four));
        c.open(call(stale, IN_F, F, four));
        EXPECT_EQ(c.returning(IN_F, sp_after(live, 4)), live);
    }
}

// Coroutines: two stacks, each with a call of f from the same site open;
// they return out of order, each through its own. A return on one stack
// never ends the other's call, whose slot lies elsewhere.
TEST(Calls, CoroutinesReturnOutOfOrder) {
    const uint32_t high = 0xbfff0000, low = 0xbffe8000; // within 64 KB of each other
    for (bool high_first : {true, false}) {
        SCOPED_TRACE(high_first ? "the higher stack's call returns first"
                                : "the lower stack's call returns first");
        Calls c;
        c.open(call(high, IN_MAIN, F));
        c.open(call(low, IN_MAIN, F));
        uint32_t first = high_first ? high : low, second = high_first ? low : high;
        ASSERT_EQ(c.returning(IN_MAIN, sp_after(first)), first);
        c.close(first);
        // A return landing at the site on the first stack (from a call not
        // traced) is not the other stack's.
        EXPECT_EQ(c.returning(IN_MAIN, sp_after(first)), std::nullopt);
        EXPECT_EQ(c.returning(IN_MAIN, sp_after(second)), second);
    }
}

// f's last act is a jump to g (a tail call): g's entry finds f's return
// address still in the slot, and the instruction before it a direct call
// of f. g's instances join f's call and both return through that slot,
// by g's ret $12. Anything else is a new call.
TEST(Calls, ATailCallReturnsWithTheCallItJumpedOutOf) {
    const uint32_t slot = 0xbfffc000;
    auto direct_call_of = [](uint32_t target) {
        return [target](uint32_t ret) {
            EXPECT_EQ(ret, IN_MAIN);
            return std::optional<uint32_t>(target);
        };
    };
    auto no_direct_call = [](uint32_t) { return std::optional<uint32_t>(); };
    {
        Calls c;
        c.open(call(slot, IN_MAIN, F, pops({12})));
        EXPECT_TRUE(c.tail(slot, G, IN_MAIN, direct_call_of(F)));
        EXPECT_FALSE(c.tail(slot, F, IN_MAIN, direct_call_of(F)));   // f again: a new call
        EXPECT_FALSE(c.tail(slot, G, IN_MAIN, direct_call_of(MAIN))); // the call was of another
        EXPECT_FALSE(c.tail(slot, G, IN_MAIN, no_direct_call));       // through a pointer
        EXPECT_FALSE(c.tail(slot, G, IN_F, direct_call_of(F)));       // another return address
        EXPECT_FALSE(c.tail(slot + 4, G, IN_MAIN, direct_call_of(F))); // no call there
    }
    Calls c;
    c.open(call(slot, IN_MAIN, F)); // f itself has only ret
    c.join(slot, 2, pops({12}));
    EXPECT_EQ(c.returning(IN_MAIN, sp_after(slot, 12)), slot);
    EXPECT_EQ(c.returning(IN_MAIN, sp_after(slot)), slot); // f's own ret, had it come
    EXPECT_EQ(c.close(slot)->instances, 3u);
}

// f may leave through a pointer (`jmp *%eax`, a method table's dispatch)
// and was called through one, as g may have been: any other function
// entered with f's return address still in its slot is where f went, and
// returns with f's call; f again is a new call.
TEST(Calls, AJumpThroughAPointerIsATailCallWhereverItGoes) {
    const uint32_t slot = 0xbfffb000;
    auto away = std::make_shared<Pops>(Pops{{0}, true, true, {}});
    auto no_direct_call = [](uint32_t) { return std::optional<uint32_t>(); };
    Calls c;
    c.open(call(slot, IN_MAIN, F, away));
    EXPECT_TRUE(c.tail(slot, G, IN_MAIN, no_direct_call));
    EXPECT_FALSE(c.tail(slot, F, IN_MAIN, no_direct_call));   // f again
    EXPECT_FALSE(c.tail(slot, G, IN_F, no_direct_call));      // another return address
    EXPECT_FALSE(c.tail(slot - 4, G, IN_MAIN, no_direct_call)); // no call there
    // f jumps to G directly (Pops::jumps_to), whoever called it.
    auto to_g = std::make_shared<Pops>(Pops{{0}, false, false, {G}});
    Calls e;
    e.open(call(slot, IN_MAIN, F, to_g));
    EXPECT_TRUE(e.tail(slot, G, IN_MAIN, no_direct_call));
    EXPECT_FALSE(e.tail(slot, MAIN, IN_MAIN, no_direct_call)); // not where f jumps
    // Unknown pops alone (code that does not decode) make no tail call.
    Calls d;
    d.open(call(slot, IN_MAIN, F, pops({0}, true)));
    EXPECT_FALSE(d.tail(slot, G, IN_MAIN, no_direct_call));
    // Joined, g's returns end f's call; and what g jumps to next joins too.
    c.join(slot, 1, pops({4}));
    EXPECT_TRUE(c.tail(slot, MAIN, IN_MAIN, no_direct_call));
    EXPECT_EQ(c.returning(IN_MAIN, sp_after(slot, 4)), slot);
}

// An exit knows the slot its ret pops (the stack pointer there): the call
// in that slot ends if it returns where the slot's address points.
TEST(Calls, AnExitEndsTheCallInItsSlot) {
    Calls c;
    const uint32_t slot = 0xbfffb000;
    c.open(call(slot, IN_MAIN, F));
    c.set_at_exits(slot, true);
    EXPECT_TRUE(c.at(slot)->at_exits);
    EXPECT_EQ(c.exiting(slot + 4, IN_MAIN), std::nullopt);
    EXPECT_EQ(c.exiting(slot, IN_F), std::nullopt);
    EXPECT_EQ(c.exiting(slot, IN_MAIN), slot);
    std::vector<Calls::Call> all = c.clear();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].at_exits);
    EXPECT_TRUE(c.empty());
}

// ---------------------------------------------------------------------
// Pops read from code.

// Hand-assembled functions by address.
struct Code {
    std::map<uint32_t, std::vector<uint8_t>> functions;
    host::FindFunction find() const {
        return [this](uint32_t addr) -> std::optional<host::FunctionCode> {
            for (auto &[start, bytes] : functions)
                if (addr >= start && addr < start + bytes.size())
                    return host::FunctionCode{start, uint32_t(start + bytes.size()), bytes};
            return std::nullopt;
        };
    }
};

std::vector<uint8_t> jmp_to(uint32_t from, uint32_t to) { // e9 rel32 at `from`
    uint32_t rel = to - (from + 5);
    return {0xe9, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16), uint8_t(rel >> 24)};
}

template <typename... V> std::vector<uint8_t> cat(V... parts) {
    std::vector<uint8_t> all;
    (all.insert(all.end(), parts.begin(), parts.end()), ...);
    return all;
}

TEST(ExitPops, FromEveryReturnOfTheFunctionAndThoseItJumpsTo) {
    if (!host::exits_decodable())
        GTEST_SKIP() << "built without a decoder (Capstone)";
    const std::vector<uint8_t> prologue = {0x55, 0x89, 0xe5};              // push %ebp; mov %esp,%ebp
    const std::vector<uint8_t> ret = {0xc3}, ret4 = {0xc2, 0x04, 0x00},    // ret; ret $4
        ret12 = {0xc2, 0x0c, 0x00}, leave = {0xc9};                         // ret $12; leave
    const std::vector<uint8_t> test_je = {0x85, 0xc0, 0x74, 0x03};        // test %eax,%eax; je +3
    const std::vector<uint8_t> jmp_eax = {0xff, 0xe0};                     // jmp *%eax
    const std::vector<uint8_t> switch_table = {0xff, 0x24, 0x85, 0x00, 0x90, 0x04, 0x08}; // jmp *0x8049000(,%eax,4)
    const struct {
        const char *what;
        Code code;
        Pops want;
    } cases[] = {
        {"one ret", {{{F, cat(prologue, leave, ret)}}}, {{0}, false, false, {}}},
        {"a struct returned", {{{F, cat(prologue, leave, ret4)}}}, {{4}, false, false, {}}},
        {"two forms", {{{F, cat(prologue, test_je, leave, ret, leave, ret12)}}}, {{0, 12}, false, false, {}}},
        {"a tail jump to a stdcall function",
         {{{F, cat(prologue, leave, jmp_to(F + 4, G))}, {G, cat(ret12)}}},
         {{12}, false, false, {G}}},
        {"its part out of line, reached by a conditional jump, returns",
         {{{F, {0x85, 0xc0, 0x0f, 0x84, 0xf8, 0x00, 0x00, 0x00, 0xc3}}, // je F+0x100
           {F + 0x100, cat(ret4)}}},
         {{0, 4}, false, false, {F + 0x100}}},
        {"tail jumps back and forth",
         {{{F, cat(test_je, jmp_to(F + 4, G), ret)}, {G, cat(test_je, jmp_to(G + 4, F), ret4)}}},
         {{0, 4}, false, false, {F, G}}},
        {"a switch through a table", {{{F, cat(switch_table, ret)}}}, {{0}, false, false, {}}},
        {"a jump through a register", {{{F, cat(test_je, jmp_eax, ret)}}}, {{0}, true, true, {F + 7}}},
        {"a jump through a method table",
         {{{F, cat(test_je, std::vector<uint8_t>{0xff, 0x60, 0x0c}, ret)}}}, // jmp *12(%eax)
         {{0}, true, true, {}}},
        {"a jump to code no function holds", {{{F, cat(test_je, jmp_to(F + 4, G), ret)}}},
         {{0}, true, false, {G}}},
        {"bytes that do not decode", {{{F, {0xc3, 0xff, 0xff}}}}, {{0}, true, false, {}}},
        {"no code at all", {}, {{}, true, false, {}}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Pops got = host::exit_pops(F, k.code.find());
        EXPECT_EQ(got.n, k.want.n);
        EXPECT_EQ(got.unknown, k.want.unknown);
        EXPECT_EQ(got.jumps_away, k.want.jumps_away);
        EXPECT_EQ(got.jumps_to, k.want.jumps_to);
    }
}

TEST(ExitPops, TheRetThatEndsAnExit) {
    if (!host::exits_decodable())
        GTEST_SKIP() << "built without a decoder (Capstone)";
    const struct {
        std::vector<uint8_t> code;
        std::optional<uint16_t> pop;
    } cases[] = {
        {{0xc3}, 0},
        {{0x8b, 0x44, 0x24, 0x04, 0xc2, 0x08, 0x00}, 8}, // mov 4(%esp),%eax; ret $8
        {{0x5d, 0xc2, 0x04, 0x00, 0xc3}, 4},             // the first ret: pop %ebp; ret $4
        {{0xf3, 0xc3}, 0},                               // rep ret
        {{0x89, 0xc0, 0x90}, std::nullopt},              // no ret
    };
    for (const auto &k : cases)
        EXPECT_EQ(host::first_ret_pop(k.code.data(), k.code.size(), F), k.pop)
            << ::testing::PrintToString(k.code);
}

} // namespace
