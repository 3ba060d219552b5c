// The analysis and relocation behind inline probes: what may be replaced by
// a jump, the relocated code read back with Capstone, function extents from
// symbols and frame information, and patched functions run in a 32-bit
// program (patch_cases.c, patch_cases.S).
#include <gtest/gtest.h>

#if defined(ORVIK_HOST_INLINE_PROBES) && ORVIK_HOST_INLINE_PROBES

#include <capstone/capstone.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "host/patch/patch.h"
#include "host_support.h"

// Takes code bytes through planning, relocation and execution, and judges the results by a
// separate decoding. Bytes come from tables or from a CodeFile, go to plan or plan_one, and come
// back as a Plan or a reason for refusal; relocate then writes the code for a chosen destination.
// expect_runs_like is the shared checker for that output. The last tests start the 32-bit helper,
// whose first two lines must be read before patches can be built for its addresses, and whose
// results arrive once its input is closed. Tests on built programs exist only when
// ORVIK_PATCH_CASES_DIR is defined.
extern char **environ;

namespace {

using namespace host::patch;

// ---- Capstone's view, independent of the library's -------------------------

struct Dis {
    uint32_t addr = 0;
    uint8_t size = 0;
    unsigned id = 0;
    std::string text;  // mnemonic and operands
    std::string ops;   // operands
    std::vector<uint8_t> bytes;
    bool relative = false; // a relative branch; `imm` is its target
    bool indirect = false; // an operand other than an immediate on a jmp/call
    // The first operand of an instruction when it is an immediate, so it holds a pushed value as
    // well as a branch target. In sub esp, 0x18 the first operand is a register and this stays
    // empty.
    std::optional<uint32_t> imm;
};

// Decodes up to max instructions and stops at the first bytes that do not decode, without
// reporting it. A caller that needs the whole buffer decoded has to compare the summed sizes with
// n, as expect_runs_like does.
std::vector<Dis> disassemble(const uint8_t *code, size_t n, uint32_t addr,
                             size_t max = SIZE_MAX) {
    csh h;
    EXPECT_EQ(cs_open(CS_ARCH_X86, CS_MODE_32, &h), CS_ERR_OK);
    // Detail has to be on before cs_malloc, which allocates room for operands and groups only when
    // it is; the group and operand reads below depend on both.
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn *in = cs_malloc(h);
    std::vector<Dis> out;
    const uint8_t *p = code;
    uint64_t at = addr;
    while (n && out.size() < max && cs_disasm_iter(h, &p, &n, &at, in)) {
        Dis d;
        d.addr = static_cast<uint32_t>(in->address);
        d.size = static_cast<uint8_t>(in->size);
        d.id = in->id;
        d.ops = in->op_str;
        d.text = std::string(in->mnemonic) + (d.ops.empty() ? "" : " " + d.ops);
        d.bytes.assign(in->bytes, in->bytes + in->size);
        d.relative = cs_insn_group(h, in, CS_GRP_BRANCH_RELATIVE);
        const cs_x86 &x = in->detail->x86;
        if (x.op_count >= 1 && x.operands[0].type == X86_OP_IMM)
            d.imm = static_cast<uint32_t>(x.operands[0].imm);
        d.indirect = (in->id == X86_INS_JMP || in->id == X86_INS_CALL) && !d.imm;
        out.push_back(std::move(d));
    }
    cs_free(in, 1);
    cs_close(&h);
    return out;
}

std::string texts(const std::vector<Dis> &v) {
    std::string s;
    for (const Dis &d : v)
        s += (s.empty() ? "" : "; ") + d.text;
    return s;
}

std::string displaced_text(const Plan &p) {
    return texts(disassemble(p.bytes.data(), p.length, p.addr));
}

// What relocation must do with `o`, judged from Capstone's decoding.
Op expected_op(const Dis &o) {
    // Relative branches are sorted first, since a direct and an indirect call share one
    // instruction id and differ only in this flag. Ids not named in the switch are taken to be
    // conditional jumps.
    if (o.relative) {
        switch (o.id) {
        case X86_INS_JMP: return Op::jmp;
        case X86_INS_CALL: return Op::call;
        case X86_INS_LOOP: case X86_INS_LOOPE: case X86_INS_LOOPNE: case X86_INS_JECXZ:
            return Op::loop;
        default: return Op::jcc;
        }
    }
    // An indirect call cannot be copied, because it would push a return address in the relocated
    // code. An indirect jump or a ret pushes nothing and has no relative target, so both fall
    // through to copy.
    if (o.id == X86_INS_CALL)
        return Op::call_indirect;
    return Op::copy;
}

// Reads relocate(p, dest) back and checks that it does what the displaced
// instructions do at p.addr: the same instructions with the same targets,
// calls pushing the original return address, and a jump back to
// p.resume(). Returns the decoded relocated code.
std::vector<Dis> expect_runs_like(const Plan &p, uint32_t dest) {
    SCOPED_TRACE(displaced_text(p));
    Relocated r = relocate(p, dest);
    EXPECT_EQ(r.code.size(), relocated_size(p));
    EXPECT_LE(r.code.size(), RELOCATED_MAX);
    std::vector<Dis> got = disassemble(r.code.data(), r.code.size(), dest);
    size_t decoded = 0;
    for (const Dis &d : got)
        decoded += d.size;
    // A shortfall means that decoding stopped early, as disassemble itself gives no error.
    EXPECT_EQ(decoded, r.code.size()) << "relocated code does not decode: " << texts(got);
    std::vector<Dis> orig = disassemble(p.bytes.data(), p.length, p.addr);
    EXPECT_EQ(orig.size(), p.count);
    if (decoded != r.code.size() || orig.size() != p.count)
        return got;

    size_t j = 0;
    // Hands out the decoded instructions in order. Past the end it gives an empty Dis, so that the
    // comparisons fail instead of reading outside the vector.
    auto next = [&]() -> const Dis & {
        static const Dis none;
        return j < got.size() ? got[j++] : none;
    };
    for (size_t k = 0; k < p.count; ++k) {
        const Dis &o = orig[k];
        SCOPED_TRACE(o.text);
        EXPECT_EQ(p.insns[k].addr, o.addr);
        EXPECT_EQ(p.insns[k].size, o.size);
        EXPECT_EQ(p.insns[k].op, expected_op(o));
        if (j >= got.size()) {
            ADD_FAILURE() << "relocated code ends early: " << texts(got);
            return got;
        }
        // starts[k] is the offset at which the code for displaced instruction k begins. For loop
        // followed by add it is 0 and then 9: two bytes of loop, two of short jmp and five of long
        // jmp come before the add.
        EXPECT_EQ(got[j].addr, dest + r.starts[k]);
        // The return address the original call would have pushed: a five-byte call at 0x8049004
        // gives 0x8049009, wherever the relocated copy lies.
        const uint32_t ret = o.addr + o.size;
        switch (expected_op(o)) {
        case Op::copy:
            EXPECT_EQ(next().bytes, o.bytes);
            break;
        case Op::jmp: {
            const Dis &d = next();
            EXPECT_EQ(d.id, X86_INS_JMP);
            EXPECT_EQ(d.imm, o.imm);
            break;
        }
        case Op::jcc: {
            const Dis &d = next();
            EXPECT_EQ(d.id, o.id);
            // Six bytes is the 0f 8x form with a 32-bit offset. A two-byte jcc reaches only about
            // 128 bytes either way, too little from a distant destination.
            EXPECT_EQ(d.size, 6u);
            EXPECT_EQ(d.imm, o.imm);
            break;
        }
        case Op::call: {
            // Declarators are initialised from left to right, so push takes the first instruction
            // and jmp the second. The called function then returns straight to the original code,
            // to the instruction after the call.
            const Dis &push = next(), &jmp = next();
            EXPECT_EQ(push.id, X86_INS_PUSH);
            EXPECT_EQ(push.imm, ret);
            EXPECT_EQ(jmp.id, X86_INS_JMP);
            EXPECT_EQ(jmp.imm, o.imm);
            break;
        }
        case Op::call_indirect: {
            const Dis &push = next(), &jmp = next();
            EXPECT_EQ(push.id, X86_INS_PUSH);
            EXPECT_EQ(push.imm, ret);
            EXPECT_EQ(jmp.id, X86_INS_JMP);
            EXPECT_TRUE(jmp.indirect);
            // The push has already lowered esp by 4, so an operand based on esp needs 4 added and
            // its text differs: [esp] becomes [esp + 4]. RelocatedForms checks such operands
            // exactly.
            if (o.ops.find("esp") == std::string::npos) {
                EXPECT_EQ(jmp.ops, o.ops);
            }
            break;
        }
        case Op::loop: {
            // loop and jecxz exist only with an 8-bit offset, so they cannot reach the target from
            // afar. The relocated one hops to taken, a long jump to the real target, and when it
            // does not branch, skip carries control over taken to the next instruction.
            const Dis &op = next(), &skip = next(), &taken = next();
            EXPECT_EQ(op.id, o.id);
            EXPECT_EQ(op.imm, taken.addr);
            EXPECT_EQ(skip.id, X86_INS_JMP);
            EXPECT_EQ(skip.imm, taken.addr + taken.size);
            EXPECT_EQ(taken.id, X86_INS_JMP);
            EXPECT_EQ(taken.imm, o.imm);
            break;
        }
        }
    }
    // The jump back is expected even after a displaced jmp, ret or call, where control does not
    // reach it.
    const Dis &back = next();
    EXPECT_EQ(back.id, X86_INS_JMP);
    EXPECT_EQ(back.imm, p.resume());
    EXPECT_EQ(j, got.size()) << texts(got);
    return got;
}

// Places relocated code lands in the tests: far above and below the code.
constexpr uint32_t DESTS[] = {0x5a000000, 0x00010000};

// ---- Hand-written byte sequences ---------------------------------------------

constexpr uint32_t BASE = 0x08049000;

// One function and one probed offset. A non-null displaced means that planning must succeed with
// that text; otherwise why must occur in the refusal.
struct ByteCase {
    const char *name;
    std::vector<uint8_t> code; // the whole function, at BASE
    uint32_t at;               // offset of the probed address
    const char *displaced;     // the displaced instructions, or null when refused
    const char *why;           // a part of the refusal
};

std::ostream &operator<<(std::ostream &os, const ByteCase &c) { return os << c.name; }

const ByteCase BYTE_CASES[] = {
    // Prologues.
    {"frame_pointer", {0x55, 0x89, 0xe5, 0x83, 0xec, 0x18, 0xc9, 0xc3}, 0,
     "push ebp; mov ebp, esp; sub esp, 0x18", nullptr},
    {"main_realigns_stack",
     {0x8d, 0x4c, 0x24, 0x04, 0x83, 0xe4, 0xf0, 0xff, 0x71, 0xfc, 0x55, 0x89, 0xe5, 0xc9, 0xc3}, 0,
     "lea ecx, [esp + 4]; and esp, 0xfffffff0", nullptr},
    {"endbr32", {0xf3, 0x0f, 0x1e, 0xfb, 0x55, 0x89, 0xe5, 0x5d, 0xc3}, 0, "endbr32; push ebp",
     nullptr},
    {"get_pc_thunk_first",
     {0xe8, 0x10, 0x00, 0x00, 0x00, 0x05, 0x00, 0x10, 0x00, 0x00, 0xc3}, 0, "call 0x8049015",
     nullptr},
    {"jcc_rel8", {0x85, 0xc0, 0x74, 0x03, 0x40, 0x40, 0x40, 0xc3}, 0,
     "test eax, eax; je 0x8049007; inc eax", nullptr},
    {"jmp_rel8_last", {0x8b, 0x44, 0x24, 0x04, 0xeb, 0x01, 0x90, 0xc3}, 0,
     "mov eax, dword ptr [esp + 4]; jmp 0x8049007", nullptr},
    {"jcc_rel32", {0x85, 0xc0, 0x0f, 0x84, 0x02, 0x00, 0x00, 0x00, 0x40, 0x40, 0xc3}, 0,
     "test eax, eax; je 0x804900a", nullptr},
    {"call_last", {0x8b, 0x44, 0x24, 0x04, 0xe8, 0x02, 0x00, 0x00, 0x00, 0xd1, 0xe0, 0x40, 0xc3},
     0, "mov eax, dword ptr [esp + 4]; call 0x804900b", nullptr},
    {"get_pc_idiom", {0xe8, 0x00, 0x00, 0x00, 0x00, 0x58, 0xc3}, 0, "call 0x8049005", nullptr},
    {"indirect_call_last", {0x8b, 0x44, 0x24, 0x04, 0xff, 0xd0, 0xc3}, 0,
     "mov eax, dword ptr [esp + 4]; call eax", nullptr},
    {"loop", {0x40, 0x40, 0xe2, 0xfc, 0x05, 0x00, 0x10, 0x00, 0x00, 0xc3}, 2,
     "loop 0x8049000; add eax, 0x1000", nullptr},
    {"jecxz", {0xe3, 0x06, 0xb8, 0x01, 0x00, 0x00, 0x00, 0xc3, 0x31, 0xc0, 0xc3}, 0,
     "jecxz 0x8049008; mov eax, 1", nullptr},
    {"ret_last", {0x8b, 0x44, 0x24, 0x04, 0xc3}, 0, "mov eax, dword ptr [esp + 4]; ret", nullptr},
    {"branch_to_probed_address", {0x40, 0x3b, 0x44, 0x24, 0x04, 0x7c, 0xf9, 0xc3}, 0,
     "inc eax; cmp eax, dword ptr [esp + 4]", nullptr},
    {"return_site",
     {0x55, 0x89, 0xe5, 0xe8, 0x00, 0x10, 0x00, 0x00, 0x83, 0xc4, 0x10, 0x89, 0x45, 0xf4, 0xc9, 0xc3},
     8, "add esp, 0x10; mov dword ptr [ebp - 0xc], eax", nullptr},

    // Refusals.
    {"shorter_than_a_jump", {0x31, 0xc0, 0xc3}, 0, nullptr, "ends"},
    {"ends_within_a_jump", {0x55, 0x89, 0xe5, 0x31, 0xc0, 0x5d, 0xc3}, 3, nullptr, "ends"},
    {"first_bytes_are_a_branch_target",
     {0x31, 0xc0, 0x40, 0x3b, 0x44, 0x24, 0x04, 0x7c, 0xf9, 0xc3}, 0, nullptr, "lands inside"},
    {"later_branch_into_the_range",
     {0x55, 0x89, 0xe5, 0x83, 0xec, 0x18, 0x85, 0xc0, 0x74, 0xf9, 0xc9, 0xc3}, 0, nullptr,
     "branch at 0x8049008 lands inside"},
    {"call_into_the_range", {0x8b, 0x44, 0x24, 0x04, 0x90, 0xe8, 0xf9, 0xff, 0xff, 0xff, 0xc3}, 0,
     nullptr, "lands inside"},
    {"xbegin_into_the_range",
     {0x8b, 0x44, 0x24, 0x04, 0x90, 0xc7, 0xf8, 0xf6, 0xff, 0xff, 0xff, 0x0f, 0x01, 0xd5, 0xc3}, 0,
     nullptr, "branch at 0x8049005 lands inside"},
    {"jump_table", {0x8b, 0x44, 0x24, 0x04, 0x90, 0xff, 0x24, 0x85, 0x00, 0x20, 0x00, 0x00}, 0,
     nullptr, "indirect jump at 0x8049005"},
    {"indirect_call_not_last", {0xff, 0xd2, 0x89, 0xc3, 0x90, 0xc3}, 0, nullptr,
     "call at 0x8049000 is not the last"},
    {"ret_not_last", {0x31, 0xc0, 0xc3, 0x31, 0xc0, 0xc3}, 0, nullptr, "ret at 0x8049002 is not"},
    {"jmp_not_last", {0xeb, 0x03, 0x90, 0x90, 0x90, 0xc3}, 0, nullptr, "jmp at 0x8049000 is not"},
    {"int3", {0xcc, 0x55, 0x89, 0xe5, 0x5d, 0xc3}, 0, nullptr, "int3 at 0x8049000 cannot run"},
    {"int_0x80", {0x31, 0xc0, 0xcd, 0x80, 0x90, 0xc3}, 0, nullptr, "int at 0x8049002 cannot run"},
    {"sysenter", {0x31, 0xc0, 0x0f, 0x34, 0x90, 0xc3}, 0, nullptr, "sysenter"},
    {"hlt", {0x90, 0xf4, 0x90, 0x90, 0x90, 0xc3}, 0, nullptr, "hlt"},
    {"ud2", {0x90, 0x0f, 0x0b, 0x90, 0x90, 0xc3}, 0, nullptr, "ud2"},
    {"far_jump", {0x90, 0xea, 0x00, 0x00, 0x00, 0x00, 0x23, 0x00, 0xc3}, 0, nullptr,
     "indirect jump"},
    {"jump_with_size_prefix", {0x55, 0x89, 0xe5, 0x66, 0xe9, 0x00, 0x00, 0x5d, 0xc3}, 0, nullptr,
     "size prefix"},
    {"undecodable_byte_later", {0x55, 0x89, 0xe5, 0x83, 0xec, 0x18, 0xc9, 0xc3, 0xff, 0xff}, 0,
     nullptr, "cannot decode at 0x8049008"},
    {"last_instruction_crosses_the_end", {0x55, 0x89, 0xe5, 0x83, 0xec, 0x18, 0xb8, 0x01, 0x00}, 0,
     nullptr, "cannot decode at 0x8049006"},
    {"not_an_instruction_boundary", {0xb8, 0x01, 0x00, 0x00, 0x00, 0x90, 0x90, 0xc3}, 1, nullptr,
     "not an instruction boundary"},
};

class HostPatchBytes : public ::testing::TestWithParam<ByteCase> {};

TEST_P(HostPatchBytes, PlansOrRefuses) {
    const ByteCase &c = GetParam();
    Extent f{BASE, BASE + static_cast<uint32_t>(c.code.size())};
    // Planning reads the whole function, because a branch anywhere in it may land in the displaced
    // bytes.
    EXPECT_EQ(plan_bytes(f), f);
    Planned r = plan(c.code.data(), f, BASE + c.at);
    if (!c.displaced) {
        ASSERT_FALSE(r.ok()) << "planned: " << displaced_text(r.plan);
        EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
        return;
    }
    ASSERT_TRUE(r.ok()) << r.why;
    const Plan &p = r.plan;
    EXPECT_EQ(p.addr, BASE + c.at);
    EXPECT_GE(p.length, JUMP_SIZE);
    EXPECT_EQ(0, memcmp(p.bytes.data(), c.code.data() + c.at, p.length));
    EXPECT_EQ(displaced_text(p), c.displaced);
    // inside leaves out both ends. A branch to the first byte meets the jump and one to resume()
    // meets untouched code; an address between them would fall within the jump or in leftover
    // bytes behind it.
    EXPECT_FALSE(p.inside(p.addr));
    EXPECT_TRUE(p.inside(p.addr + 1));
    EXPECT_FALSE(p.inside(p.resume()));
    for (uint32_t dest : DESTS)
        expect_runs_like(p, dest);
}

// Test names may hold only letters, digits and underscores and must differ, so a new case needs a
// unique name of that form.
INSTANTIATE_TEST_SUITE_P(Cases, HostPatchBytes, ::testing::ValuesIn(BYTE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HostPatchBytes, OutsideTheFunctionIsRefused) {
    const uint8_t code[] = {0x55, 0x89, 0xe5, 0x83, 0xec, 0x18, 0xc9, 0xc3};
    Planned r = plan(code, {BASE, BASE + 8}, BASE + 8);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.why.find("outside the function"), std::string::npos) << r.why;
}

// The rewritten forms, byte by byte where decoding back cannot tell.
TEST(HostPatchBytes, RelocatedForms) {
    struct Case {
        const char *name;
        std::vector<uint8_t> code;
        const char *relocated; // at 0x5a000000
    };
    // Operands based on esp grow by 4 to make up for the pushed return address: -8 becomes -4, and
    // 0x7c becomes 0x80, which no longer fits a signed byte and needs the 32-bit form. The pushed
    // value is the address after the original call, such as 0x8049000 + 2 + 3 = 0x8049005 for the
    // call through [esp].
    const Case cases[] = {
        {"jcc rel8 becomes rel32", {0x85, 0xc0, 0x74, 0x03, 0x40, 0x40, 0x40, 0xc3},
         "test eax, eax; je 0x8049007; inc eax; jmp 0x8049005"},
        {"call becomes push and jmp",
         {0x8b, 0x44, 0x24, 0x04, 0xe8, 0x02, 0x00, 0x00, 0x00, 0xd1, 0xe0, 0x40, 0xc3},
         "mov eax, dword ptr [esp + 4]; push 0x8049009; jmp 0x804900b; jmp 0x8049009"},
        {"get-pc idiom", {0xe8, 0x00, 0x00, 0x00, 0x00, 0x58, 0xc3},
         "push 0x8049005; jmp 0x8049005; jmp 0x8049005"},
        {"call *(%esp) reads past the push",
         {0x89, 0xc1, 0xff, 0x14, 0x24, 0x83, 0xc4, 0x04, 0xc3},
         "mov ecx, eax; push 0x8049005; jmp dword ptr [esp + 4]; jmp 0x8049005"},
        {"call *0x7c(%esp) needs a 32-bit displacement",
         {0x89, 0xc1, 0xff, 0x54, 0x24, 0x7c, 0xc3},
         "mov ecx, eax; push 0x8049006; jmp dword ptr [esp + 0x80]; jmp 0x8049006"},
        {"call *-8(%esp,%ecx,4)", {0x89, 0xc1, 0xff, 0x54, 0x8c, 0xf8, 0xc3},
         "mov ecx, eax; push 0x8049006; jmp dword ptr [esp + ecx*4 - 4]; jmp 0x8049006"},
        {"call *%gs:0x10 keeps its prefix",
         {0x90, 0x90, 0x65, 0xff, 0x15, 0x10, 0x00, 0x00, 0x00, 0xc3},
         "nop; nop; push 0x8049009; jmp dword ptr gs:[0x10]; jmp 0x8049009"},
        {"loop through a trampoline", {0x40, 0x40, 0xe2, 0xfc, 0x05, 0x00, 0x10, 0x00, 0x00, 0xc3},
         "loop 0x5a000004; jmp 0x5a000009; jmp 0x8049000; add eax, 0x1000; jmp 0x8049009"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Extent f{BASE, BASE + static_cast<uint32_t>(c.code.size())};
        // The one case that starts with inc eax (0x40) is the loop, which is probed at offset 2,
        // where its loop instruction stands; the others are probed at their first byte.
        uint32_t at = c.code[0] == 0x40 ? BASE + 2 : BASE;
        Planned r = plan(c.code.data(), f, at);
        ASSERT_TRUE(r.ok()) << r.why;
        std::vector<Dis> got = expect_runs_like(r.plan, 0x5a000000);
        EXPECT_EQ(texts(got), c.relocated);
    }
}

// ---- One instruction out of line --------------------------------------------

struct OneCase {
    const char *name;
    std::vector<uint8_t> code;
    const char *why; // null: relocatable
};

std::ostream &operator<<(std::ostream &os, const OneCase &c) { return os << c.name; }

// A single instruction needs no room for a jump, so even a one-byte ret is accepted. call esp is
// refused: pushing the return address changes esp before the jump would read it, and a register
// operand has no displacement to correct. truncated holds three of the five bytes of a mov to eax.
const OneCase ONE_CASES[] = {
    {"push_ebp", {0x55, 0x89, 0xe5}, nullptr},
    {"ret", {0xc3}, nullptr},
    {"indirect_jump", {0xff, 0xe0}, nullptr},
    {"call", {0xe8, 0x10, 0x00, 0x00, 0x00}, nullptr},
    {"indirect_call", {0xff, 0x54, 0x24, 0x08}, nullptr},
    {"jmp_rel8", {0xeb, 0x10}, nullptr},
    {"jcc_rel8", {0x7c, 0xf0}, nullptr},
    {"jecxz", {0xe3, 0x05}, nullptr},
    {"movs_with_rep", {0xf3, 0xa5}, nullptr},
    {"int3", {0xcc}, "cannot run elsewhere"},
    {"int_0x80", {0xcd, 0x80}, "cannot run elsewhere"},
    {"call_esp", {0xff, 0xd4}, "cannot run elsewhere"},
    {"jcxz", {0x67, 0xe3, 0x05}, "prefixed"},
    {"truncated", {0xb8, 0x01, 0x00}, "cannot decode"},
};

class HostPatchOne : public ::testing::TestWithParam<OneCase> {};

TEST_P(HostPatchOne, PlansOrRefuses) {
    const OneCase &c = GetParam();
    EXPECT_EQ(plan_one_bytes(BASE), (Extent{BASE, BASE + static_cast<uint32_t>(INSN_MAX)}));
    Planned r = plan_one(c.code.data(), c.code.size(), BASE);
    if (c.why) {
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
        return;
    }
    ASSERT_TRUE(r.ok()) << r.why;
    EXPECT_EQ(r.plan.count, 1u);
    // Some cases carry bytes of further instructions, so decoding stops after one: 55 89 e5 must
    // give a length of 1. at(0) throws if nothing decodes.
    EXPECT_EQ(r.plan.length, disassemble(c.code.data(), c.code.size(), BASE, 1).at(0).size);
    for (uint32_t dest : DESTS)
        expect_runs_like(r.plan, dest);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostPatchOne, ::testing::ValuesIn(ONE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HostPatchOne, BytesStopAtTheFunctionsEnd) {
    EXPECT_EQ(plan_one_bytes(BASE + 4, Extent{BASE, BASE + 8}), (Extent{BASE + 4, BASE + 8}));
    EXPECT_EQ(plan_one_bytes(0xfffffff8), (Extent{0xfffffff8, 0xffffffff}));
}

// ---- Relocation at its limits ------------------------------------------------

// The relocated form of the one instruction `code` at BASE, but for the
// jump back.
std::vector<uint8_t> relocated_alone(const std::vector<uint8_t> &code, std::string *why) {
    Planned r = plan_one(code.data(), code.size(), BASE);
    if (!r.ok()) {
        *why = r.why;
        return {};
    }
    Relocated rel = relocate(r.plan, DESTS[0]);
    EXPECT_TRUE(rel.ok);
    EXPECT_LE(rel.code.size(), RELOCATED_MAX);
    if (rel.code.size() < JUMP_SIZE)
        return {};
    return std::vector<uint8_t>(rel.code.begin(), rel.code.end() - long(JUMP_SIZE));
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> push_of(uint32_t v) {
    return {0x68, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// `call *0x7c(%esp)` behind 0 to 11 %ds prefixes (15 bytes at most): the
// jump it becomes needs a 4-byte displacement, 3 bytes more; the prefixes
// that make it longer than 15 bytes are the repeated ones, dropped.
TEST(HostPatchRelocation, PrefixedIndirectCallsFitAnInstruction) {
    for (size_t n = 0; n <= 11; ++n) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> code(n, 0x3e);
        code.insert(code.end(), {0xff, 0x54, 0x24, 0x7c});
        std::string why;
        std::vector<uint8_t> got = relocated_alone(code, &why);
        ASSERT_TRUE(why.empty()) << why;
        std::vector<uint8_t> jmp(n + 7 <= INSN_MAX ? n : 1, 0x3e);
        jmp.insert(jmp.end(), {0xff, 0xa4, 0x24, 0x80, 0x00, 0x00, 0x00});
        EXPECT_EQ(got, cat(push_of(BASE + uint32_t(code.size())), jmp));
        EXPECT_EQ(disassemble(got.data(), got.size(), DESTS[0]).size(), 2u);
    }
}

TEST(HostPatchRelocation, Prefixes) {
    struct Case {
        const char *name;
        std::vector<uint8_t> code;
        std::vector<uint8_t> jmp; // the relocated form after its push; empty: copied
        const char *why;          // refused
    };
    const Case cases[] = {
        // The last of each prefix byte stays, in their order: the last
        // segment override (the one in effect) stays the last.
        {"repeated overrides",
         {0x2e, 0x3e, 0x2e, 0x3e, 0x2e, 0x3e, 0x2e, 0x3e, 0x2e, 0xff, 0x54, 0x24, 0x7c},
         {0x3e, 0x2e, 0xff, 0xa4, 0x24, 0x80, 0x00, 0x00, 0x00}, nullptr},
        // Seven different ones fit as they are.
        {"seven kinds",
         {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0xf2, 0xff, 0x54, 0x24, 0x7c},
         {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0xf2, 0xff, 0xa4, 0x24, 0x80, 0x00, 0x00, 0x00},
         nullptr},
        // 15 bytes whose jump keeps the length: as they are.
        {"thirteen and call *%eax",
         {0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0xff, 0xd0},
         {0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0xff, 0xe0},
         nullptr},
        {"fourteen and a nop",
         {0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x90},
         {}, nullptr},
        // Sixteen bytes are no instruction.
        {"fifteen and a nop",
         {0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e,
          0x90},
         {}, "cannot decode"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        std::vector<uint8_t> got = relocated_alone(c.code, &why);
        if (c.why) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            continue;
        }
        ASSERT_TRUE(why.empty()) << why;
        if (c.jmp.empty())
            EXPECT_EQ(got, c.code);
        else
            EXPECT_EQ(got, cat(push_of(BASE + uint32_t(c.code.size())), c.jmp));
    }
}

// The displacement of `call *d(%esp)` grows by 4 as the processor adds
// addresses: modulo 2^32, in a byte when it fits one.
TEST(HostPatchRelocation, EspDisplacementsWrap) {
    struct Case {
        std::vector<uint8_t> code;
        std::vector<uint8_t> jmp;
    };
    const Case cases[] = {
        {{0xff, 0x14, 0x24}, {0xff, 0x64, 0x24, 0x04}},                   // (%esp)
        {{0xff, 0x54, 0x24, 0x7b}, {0xff, 0x64, 0x24, 0x7f}},             // 0x7b
        {{0xff, 0x54, 0x24, 0xfc}, {0xff, 0x64, 0x24, 0x00}},             // -4
        {{0xff, 0x54, 0x24, 0x80}, {0xff, 0x64, 0x24, 0x84}},             // -0x80
        {{0xff, 0x94, 0x24, 0x7c, 0xff, 0xff, 0xff}, {0xff, 0x64, 0x24, 0x80}}, // -0x84
        {{0xff, 0x94, 0x24, 0xfc, 0xff, 0xff, 0x7f},
         {0xff, 0xa4, 0x24, 0x00, 0x00, 0x00, 0x80}},                     // 0x7ffffffc
        {{0xff, 0x94, 0x24, 0xff, 0xff, 0xff, 0x7f},
         {0xff, 0xa4, 0x24, 0x03, 0x00, 0x00, 0x80}},                     // 0x7fffffff
        {{0xff, 0x94, 0x24, 0xfe, 0xff, 0xff, 0xff},
         {0xff, 0x64, 0x24, 0x02}},                                       // -2 in four bytes
        {{0xff, 0x94, 0x8c, 0xff, 0xff, 0xff, 0x7f},
         {0xff, 0xa4, 0x8c, 0x03, 0x00, 0x00, 0x80}},                     // (%esp,%ecx,4)
    };
    for (const Case &c : cases) {
        std::string why;
        std::vector<uint8_t> got = relocated_alone(c.code, &why);
        ASSERT_TRUE(why.empty()) << why;
        EXPECT_EQ(got, cat(push_of(BASE + uint32_t(c.code.size())), c.jmp))
            << texts(disassemble(c.code.data(), c.code.size(), BASE));
    }
}

// The most a plan displaces and the longest code it relocates to: two
// loops (4 bytes) before a 15-byte indirect call.
TEST(HostPatchRelocation, TheWorstCaseFitsTheBounds) {
    std::vector<uint8_t> code = {0xe2, 0xfe, 0xe2, 0xfc};
    code.insert(code.end(), 8, 0x3e);
    code.insert(code.end(), {0xff, 0x94, 0x24, 0x00, 0x01, 0x00, 0x00, 0xc3});
    Extent f{BASE, BASE + uint32_t(code.size())};
    Planned r = plan(code.data(), f, BASE);
    ASSERT_TRUE(r.ok()) << r.why;
    EXPECT_EQ(r.plan.length, DISPLACED_MAX);
    EXPECT_EQ(r.plan.count, 3u);
    EXPECT_EQ(relocated_size(r.plan), 2 * 9 + 5 + INSN_MAX + JUMP_SIZE);
    EXPECT_LE(relocated_size(r.plan), RELOCATED_MAX);
    expect_runs_like(r.plan, DESTS[0]);
}

// ---- The whole image: arrivals from anywhere in it ---------------------------

constexpr uint32_t DATA = 0x0804c000;
constexpr uint32_t GOT = DATA + 0x100;

// Hand-written text at BASE and data at DATA, with its symbols, frames
// and landing pads, as an index sees an image.
struct Image {
    std::vector<uint8_t> text, data;
    std::vector<uint32_t> symbols, pads, labels; // labels: of symbols, the compiler's .L
    std::vector<Extent> functions;

    uint32_t here() const { return BASE + uint32_t(text.size()); }
    Image &put(std::initializer_list<uint8_t> b) {
        text.insert(text.end(), b);
        return *this;
    }
    Image &put32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            text.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    // op rel32 to target (e8 call, e9 jmp; 0f 8x jcc with two opcode bytes).
    Image &rel32(std::initializer_list<uint8_t> op, uint32_t target) {
        put(op);
        return put32(target - (here() + 4));
    }
    Image &rel8(uint8_t op, uint32_t target) {
        return put({op, uint8_t(target - (here() + 2))});
    }
    Image &pad_to(uint32_t align, uint8_t fill = 0xcc) {
        while (text.size() % align)
            text.push_back(fill);
        return *this;
    }
    Image &function(uint32_t start) {
        functions.push_back({start, here()});
        return *this;
    }
    void data32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            data.push_back(uint8_t(v >> (8 * i)));
    }
    std::unique_ptr<Index> index() const {
        Index::Source src;
        src.sections = {{BASE, text.data(), uint32_t(text.size()), true}};
        if (!data.empty())
            src.sections.push_back({DATA, data.data(), uint32_t(data.size()), false});
        src.symbols = symbols;
        src.functions = functions;
        src.landing_pads = pads;
        src.labels = labels;
        src.got = GOT;
        return std::make_unique<Index>(src);
    }
    Planned plan_at(uint32_t addr) const {
        auto ix = index();
        for (const Extent &f : functions)
            if (f.contains(addr))
                return plan(text.data() + (f.start - BASE), f, addr, ix.get(), 0);
        return {Plan{}, "no function"};
    }
};

// f(x) = x + 3 at BASE: mov 4(%esp),%eax; inc %eax; add $2,%eax; ret. A jump
// over its first bytes displaces the mov and the inc (BASE + 4); then
// int3 padding to BASE + 16, where the neighbour `g` starts.
Image with_f() {
    Image m;
    m.put({0x8b, 0x44, 0x24, 0x04, 0x40, 0x83, 0xc0, 0x02, 0xc3}).function(BASE).pad_to(16);
    return m;
}
constexpr uint32_t INSIDE = BASE + 4, G = BASE + 16;

// gcc's switch of position-independent -O2 code, its GOT register (%ebx)
// set in the prologue, before a branch lands (the join at L):
//   push %ebx; call thunk; add $GOT-ret,%ebx; mov 8(%esp),%ecx
//   test %ecx,%ecx; je L; <on_path>; L: cmp $1,%ecx; ja out
//   mov d(%ebx,%ecx,4),%eax; add %ebx,%eax; jmp *%eax; out: pop %ebx; ret
// with a table of two entries: out, and `second`.
constexpr uint32_t PIC_JOIN = G + 21, PIC_OUT = G + 37;
void pic_switch(Image &m, uint8_t on_path, uint32_t second) {
    const uint32_t thunk = BASE + 0x40;
    m.put({0x53}).rel32({0xe8}, thunk);
    const uint32_t ret = m.here();
    m.put({0x81, 0xc3}).put32(GOT - ret);
    m.put({0x8b, 0x4c, 0x24, 0x08, 0x85, 0xc9}).rel8(0x74, PIC_JOIN).put({on_path});
    m.put({0x83, 0xf9, 0x01}).rel8(0x77, PIC_OUT);
    m.put({0x8b, 0x84, 0x8b}).put32(DATA - GOT);
    m.put({0x01, 0xd8, 0xff, 0xe0, 0x5b, 0xc3}).function(G).pad_to(0x40);
    m.put({0x8b, 0x1c, 0x24, 0xc3}).function(thunk); // the thunk of %ebx
    m.data32(PIC_OUT - GOT);
    m.data32(second - GOT);
}

// A PIC switch in a loop whose case is a symbol of its own (gcc leaves the
// .L labels of a PIC table's cases in the symbol table), so that the sweep
// splits the function there and the case's way back to the loop's head
// comes from another run:
//   push %ebx; call thunk; add $GOT-ret,%ebx; mov 8(%esp),%ecx
//   test %ecx,%ecx; je L; dec %ecx
//   L: cmp $1,%ecx; ja out; mov d(%ebx,%ecx,4),%eax; add %ebx,%eax; jmp *%eax
//   C: <in_case>; jmp L; out: pop %ebx; ret
// with a table of two entries: C and out. `label`: C's symbol is a .L one.
constexpr uint32_t LOOP_HEAD = G + 21, LOOP_CASE = G + 37;
void pic_loop(Image &m, uint8_t in_case, bool label) {
    const uint32_t thunk = BASE + 0x40, out = G + 40;
    m.put({0x53}).rel32({0xe8}, thunk);
    const uint32_t ret = m.here();
    m.put({0x81, 0xc3}).put32(GOT - ret);
    m.put({0x8b, 0x4c, 0x24, 0x08, 0x85, 0xc9}).rel8(0x74, LOOP_HEAD).put({0x49});
    m.put({0x83, 0xf9, 0x01}).rel8(0x77, out);
    m.put({0x8b, 0x84, 0x8b}).put32(DATA - GOT);
    m.put({0x01, 0xd8, 0xff, 0xe0, in_case}).rel8(0xeb, LOOP_HEAD);
    m.put({0x5b, 0xc3}).function(G).pad_to(0x40);
    m.put({0x8b, 0x1c, 0x24, 0xc3}).function(thunk);
    m.symbols.push_back(LOOP_CASE);
    if (label)
        m.labels.push_back(LOOP_CASE);
    m.data32(LOOP_CASE - GOT);
    m.data32(out - GOT);
}

// The bounded_join cases' code in g, the second way to the join given;
// its table: two entries, then one inside f.
void bounded_join(Image &m, std::initializer_list<uint8_t> second) {
    const uint32_t out = G + 27;
    m.put({0x8b, 0x4c, 0x24, 0x04, 0x85, 0xc9, 0x78, 0x0c, 0x83, 0xf9, 0x01, 0x77, 0x0e});
    m.put({0xff, 0x24, 0x8d}).put32(DATA).put({0xf7, 0xd9}).put(second).put({0xc3}).function(G);
    m.data32(out);
    m.data32(out);
    m.data32(INSIDE);
}

// mov 4(%esp),%eax; <compare>; ja out; movzbl %al,%eax;
// jmp *DATA(,%eax,4); out: ret, in g; its table: two entries, then one
// inside f.
void byte_bounded(Image &m, std::initializer_list<uint8_t> compare) {
    m.put({0x8b, 0x44, 0x24, 0x04}).put(compare).put({0x77, 0x0a, 0x0f, 0xb6, 0xc0});
    m.put({0xff, 0x24, 0x85}).put32(DATA).put({0xc3}).function(G);
    m.data32(G + 18);
    m.data32(G + 18);
    m.data32(INSIDE);
}

// push %ebx; call 1f; 1: pop %ebx; add $GOT-1b,%ebx; mov 8(%esp),%ecx;
// cmp $1,%ecx; ja out; mov d(%ebx,%ecx,4),%eax; add %ebx,%eax; jmp *%eax;
// out: pop %ebx; ret in g, and with `entered` a neighbour's jump to 1.
void call_pop_switch(Image &m, bool entered) {
    const uint32_t pop = G + 6, out = G + 33;
    m.put({0x53, 0xe8, 0, 0, 0, 0, 0x5b, 0x81, 0xc3}).put32(GOT - pop);
    m.put({0x8b, 0x4c, 0x24, 0x08, 0x83, 0xf9, 0x01, 0x77, 0x0b, 0x8b, 0x84, 0x8b}).put32(DATA - GOT);
    m.put({0x01, 0xd8, 0xff, 0xe0, 0x5b, 0xc3}).function(G).pad_to(8);
    if (entered) {
        const uint32_t h = m.here();
        m.rel32({0xe9}, pop).function(h);
    }
    m.data32(out - GOT);
    m.data32(out - GOT);
    m.data32(INSIDE - GOT);
}

struct IndexCase {
    const char *name;
    void (*build)(Image &m); // g and the rest, after f
    uint32_t at;             // where the plan is made
    const char *why;         // a part of the refusal; null: planned
};

std::ostream &operator<<(std::ostream &os, const IndexCase &c) { return os << c.name; }

const IndexCase INDEX_CASES[] = {
    {"rel8_from_a_neighbour",
     [](Image &m) { m.put({0x8b, 0x44, 0x24, 0x04}).rel8(0xeb, INSIDE).function(G); }, BASE,
     "branch at 0x8049014 lands inside"},
    {"rel32_from_a_neighbour", [](Image &m) { m.rel32({0xe9}, INSIDE).function(G); }, BASE,
     "branch at 0x8049010 lands inside"},
    {"jcc_rel32_from_a_neighbour",
     [](Image &m) { m.put({0x85, 0xc0}).rel32({0x0f, 0x85}, INSIDE).put({0xc3}).function(G); },
     BASE, "branch at 0x8049012 lands inside"},
    {"loop_from_a_neighbour",
     [](Image &m) { m.put({0x90}).rel8(0xe2, INSIDE).put({0xc3}).function(G); }, BASE,
     "branch at 0x8049011 lands inside"},
    {"call_from_a_neighbour", [](Image &m) { m.rel32({0xe8}, INSIDE).put({0xc3}).function(G); },
     BASE, "branch at 0x8049010 lands inside"},
    // A transaction whose abort goes there.
    {"xbegin_from_a_neighbour",
     [](Image &m) { m.rel32({0xc7, 0xf8}, INSIDE).put({0x0f, 0x01, 0xd5, 0xc3}).function(G); },
     BASE, "branch at 0x8049010 lands inside"},
    {"jump_from_a_neighbour_to_the_start", [](Image &m) { m.rel32({0xe9}, BASE).function(G); },
     BASE, nullptr},
    {"jump_from_a_neighbour_to_the_resume_address",
     [](Image &m) { m.rel8(0xeb, BASE + 5).function(G); }, BASE, nullptr},
    // jmp *DATA(,%ecx,4), its table in data, %ecx bounded by an and (two
    // entries).
    {"table_entry_inside",
     [](Image &m) {
         m.put({0x8b, 0x4c, 0x24, 0x04, 0x83, 0xe1, 0x01, 0xff, 0x24, 0x8d}).put32(DATA);
         m.put({0xc3}).function(G);
         m.data32(G + 14);
         m.data32(INSIDE);
     },
     BASE, "jump table of 0x8049017 leads inside, to 0x8049004"},
    // Bounded by a compare and the ja past it: cmp $1,%ecx; ja 1f.
    {"table_bounded_by_a_compare",
     [](Image &m) {
         m.put({0x8b, 0x4c, 0x24, 0x04, 0x83, 0xf9, 0x01, 0x77, 0x07, 0xff, 0x24, 0x8d}).put32(DATA);
         m.put({0xc3}).function(G);
         m.data32(G + 16);
         m.data32(INSIDE);
     },
     BASE, "jump table of 0x8049019 leads inside, to 0x8049004"},
    // The same table read through the GOT: call of a thunk, add of the GOT
    // offset, the entry loaded relative to the GOT and the GOT added.
    {"pic_table_entry_inside",
     [](Image &m) {
         const uint32_t thunk = BASE + 0x40;
         m.rel32({0xe8}, thunk);
         const uint32_t ret = m.here();
         m.put({0x05}).put32(GOT - ret);                           // add $GOT-ret, %eax
         m.put({0x8b, 0x4c, 0x24, 0x04, 0x83, 0xe1, 0x01});        // mov 4(%esp),%ecx; and $1
         m.put({0x8b, 0x94, 0x88}).put32(DATA - GOT);              // mov d(%eax,%ecx,4), %edx
         m.put({0x01, 0xc2, 0xff, 0xe2}).function(G).pad_to(0x40); // add %eax,%edx; jmp *%edx
         m.put({0x8b, 0x04, 0x24, 0xc3}).function(thunk);          // the thunk of %eax
         m.data32(G - GOT);
         m.data32(INSIDE - GOT);
     },
     BASE, "jump table of 0x804902a leads inside, to 0x8049004"},
    // The same with the entry added to the GOT register straight from the
    // table (add d(%eax,%ecx,4),%eax; jmp *%eax), as gcc makes a switch of
    // position-independent code: read, leading inside; and read whole.
    {"pic_table_added_entry_inside",
     [](Image &m) {
         const uint32_t thunk = BASE + 0x40;
         m.rel32({0xe8}, thunk);
         const uint32_t ret = m.here();
         m.put({0x05}).put32(GOT - ret);                           // add $GOT-ret, %eax
         m.put({0x8b, 0x4c, 0x24, 0x04, 0x83, 0xe1, 0x01});        // mov 4(%esp),%ecx; and $1
         m.put({0x03, 0x84, 0x88}).put32(DATA - GOT);              // add d(%eax,%ecx,4), %eax
         m.put({0xff, 0xe0}).function(G).pad_to(0x40);             // jmp *%eax
         m.put({0x8b, 0x04, 0x24, 0xc3}).function(thunk);          // the thunk of %eax
         m.data32(G - GOT);
         m.data32(INSIDE - GOT);
     },
     BASE, "jump table of 0x8049028 leads inside, to 0x8049004"},
    {"pic_table_added_read_whole",
     [](Image &m) {
         const uint32_t thunk = BASE + 0x40;
         m.rel32({0xe8}, thunk);
         const uint32_t ret = m.here();
         m.put({0x05}).put32(GOT - ret);
         m.put({0x8b, 0x4c, 0x24, 0x04, 0x83, 0xe1, 0x01});
         m.put({0x03, 0x84, 0x88}).put32(DATA - GOT);
         m.put({0xff, 0xe0, 0x40, 0xc3}).function(G).pad_to(0x40); // jmp *%eax; inc; ret
         m.put({0x8b, 0x04, 0x24, 0xc3}).function(thunk);
         m.data32(G + 26 - GOT);
         m.data32(G + 27 - GOT);
     },
     G, nullptr},
    // The GOT register set before a join, written nowhere else but on the
    // way out (pop; ret): it holds the GOT at the jump on every path, its
    // table is read (whole, and leading inside).
    {"pic_table_after_a_join_read_whole",
     [](Image &m) { pic_switch(m, 0x49, PIC_OUT + 1); }, // dec %ecx on the path
     G, nullptr},
    {"pic_table_after_a_join_entry_inside",
     [](Image &m) { pic_switch(m, 0x49, INSIDE); }, BASE,
     "jump table of 0x8049033 leads inside, to 0x8049004"},
    // Written again on one of the paths to the join (dec %ebx): not known.
    {"pic_register_written_on_a_path",
     [](Image &m) { pic_switch(m, 0x4b, PIC_OUT + 1); }, G, "its targets are unknown"},
    {"pic_register_written_on_a_path_elsewhere",
     [](Image &m) { pic_switch(m, 0x4b, INSIDE); }, BASE, nullptr},
    // A branch from another function to the join, its %ebx anything: not
    // known either.
    {"pic_join_entered_from_outside",
     [](Image &m) {
         pic_switch(m, 0x49, PIC_OUT + 1);
         m.pad_to(8);
         const uint32_t h = BASE + uint32_t(m.text.size());
         m.rel32({0xe9}, PIC_JOIN).function(h);
     },
     G, "indirect jump at 0x8049033 (its targets are unknown)"},
    // The case's label splits the function; its way back to the loop's
    // head is the function's own, and the label no way in from elsewhere:
    // %ebx holds the GOT at the head on every path (dec %ecx in the case).
    {"pic_table_in_a_loop_split_by_a_label",
     [](Image &m) { pic_loop(m, 0x49, true); }, G, nullptr},
    // Any other symbol there may be a way in with %ebx anything.
    {"pic_table_in_a_loop_split_by_a_symbol",
     [](Image &m) { pic_loop(m, 0x49, false); }, G, "its targets are unknown"},
    // The case writes %ebx (dec %ebx) before the way back.
    {"pic_register_written_in_another_run",
     [](Image &m) { pic_loop(m, 0x4b, true); }, G, "its targets are unknown"},
    // A branch from another function to the label.
    {"pic_label_entered_from_outside",
     [](Image &m) {
         pic_loop(m, 0x49, true);
         m.pad_to(8);
         const uint32_t h = BASE + uint32_t(m.text.size());
         m.rel32({0xe9}, LOOP_CASE).function(h);
     },
     G, "its targets are unknown"},
    // A table read whole: the function with the jump plans.
    {"table_read_whole",
     [](Image &m) {
         m.put({0x8b, 0x4c, 0x24, 0x04, 0x83, 0xe1, 0x01, 0x8b, 0x44, 0x24, 0x08, 0xff, 0x24, 0x8d});
         m.put32(DATA).put({0x40, 0xc3}).function(G);
         m.data32(G + 18);
         m.data32(G + 19);
     },
     G, nullptr},
    // Bounded by a compare of memory and the ja past it, the index loaded
    // from that memory through a copy of the compare's base (mov %eax,%esi;
    // cmpl $1,0x24(%eax); ja out; mov 0x24(%esi),%edx; jmp *DATA(,%edx,4)):
    // two entries; the word after them, inside f, is no entry.
    {"table_bounded_through_a_copy_of_the_base",
     [](Image &m) {
         m.put({0x8b, 0x44, 0x24, 0x04, 0x89, 0xc6, 0x83, 0x78, 0x24, 0x01, 0x77, 0x0a});
         m.put({0x8b, 0x56, 0x24, 0xff, 0x24, 0x95}).put32(DATA).put({0xc3}).function(G);
         m.data32(G + 22);
         m.data32(G + 22);
         m.data32(INSIDE);
     },
     BASE, nullptr},
    // Two ways to one jump, each with its own bound (the join forgets
    // what the registers hold): mov 4(%esp),%ecx; test %ecx,%ecx; js 2f;
    // cmp $1,%ecx; ja out; 1: jmp *DATA(,%ecx,4); 2: neg %ecx; <second>;
    // out: ret, the second way `cmp $1,%ecx; jbe 1b`: two entries on both.
    {"table_bounded_on_both_ways_to_a_join",
     [](Image &m) { bounded_join(m, {0x83, 0xf9, 0x01, 0x76, 0xf2}); }, BASE, nullptr},
    // A looser bound on the second way (cmp $2): three entries.
    {"table_bounded_looser_on_one_way",
     [](Image &m) { bounded_join(m, {0x83, 0xf9, 0x02, 0x76, 0xf2}); }, BASE,
     "jump table of 0x804901d leads inside, to 0x8049004"},
    // No bound on the second way (nop; nop; nop; jmp 1b): the entries
    // past the first way's bound may be taken too.
    {"table_bounded_on_one_way_only",
     [](Image &m) { bounded_join(m, {0x90, 0x90, 0x90, 0xeb, 0xf2}); }, BASE,
     "jump table of 0x804901d leads inside, to 0x8049004"},
    {"table_bounded_on_one_way_only_unknown",
     [](Image &m) { bounded_join(m, {0x90, 0x90, 0x90, 0xeb, 0xf2}); }, G,
     "its targets are unknown"},
    // A compare of the index's low byte, the ja past it and its zero
    // extension (cmp $1,%al; ja out; movzbl %al,%eax; jmp *DATA(,%eax,4)):
    // two entries. Without the compare the extension's 256 is all that is
    // known, more than the table has: the words that point into the text
    // still arrive.
    {"table_bounded_by_a_byte_compare",
     [](Image &m) { byte_bounded(m, {0x3c, 0x01}); }, BASE, nullptr},
    {"table_bounded_by_a_byte_compare_read_whole",
     [](Image &m) { byte_bounded(m, {0x3c, 0x01}); }, G, nullptr},
    {"table_of_a_zero_extension_alone",
     [](Image &m) { byte_bounded(m, {0x90, 0x90}); }, BASE,
     "jump table of 0x804901b leads inside, to 0x8049004"},
    // clang's get-pc: call 1f; 1: pop %ebx; add $GOT-1b,%ebx, then the
    // switch: its table read through the GOT (two entries, then one inside
    // f). Not when something else arrives at the pop, its stack's top
    // anything.
    {"pic_table_after_a_call_and_pop", [](Image &m) { call_pop_switch(m, false); }, G, nullptr},
    {"pic_table_after_a_call_and_pop_entered",
     [](Image &m) { call_pop_switch(m, true); }, G, "its targets are unknown"},
    // The compare and its ja apart, a load into another register between
    // them (cmp $1,%ecx; mov 8(%esp),%eax; ja out; jmp *DATA(,%ecx,4)):
    // still two entries. A load into the compared register itself ends
    // the bound.
    {"table_bound_across_a_load",
     [](Image &m) {
         m.put({0x8b, 0x4c, 0x24, 0x04, 0x83, 0xf9, 0x01, 0x8b, 0x44, 0x24, 0x08, 0x77, 0x07});
         m.put({0xff, 0x24, 0x8d}).put32(DATA).put({0xc3}).function(G);
         m.data32(G + 20);
         m.data32(G + 20);
         m.data32(INSIDE);
     },
     BASE, nullptr},
    {"table_bound_lost_to_a_load_of_it",
     [](Image &m) {
         m.put({0x8b, 0x4c, 0x24, 0x04, 0x83, 0xf9, 0x01, 0x8b, 0x4c, 0x24, 0x08, 0x77, 0x07});
         m.put({0xff, 0x24, 0x8d}).put32(DATA).put({0xc3}).function(G);
         m.data32(G + 20);
         m.data32(G + 20);
         m.data32(INSIDE);
     },
     BASE, "jump table of 0x804901d leads inside, to 0x8049004"},
    // The index bounded before the call of a get-pc thunk, which writes
    // its own register only: cmp $1,%ecx; ja out; call thunk; add
    // $GOT-ret,%eax; mov d(%eax,%ecx,4),%edx; add %eax,%edx; jmp *%edx.
    {"pic_table_bounded_before_the_thunk",
     [](Image &m) {
         const uint32_t thunk = BASE + 0x40, out = G + 30;
         m.put({0x8b, 0x4c, 0x24, 0x04, 0x83, 0xf9, 0x01, 0x77, 0x15}).rel32({0xe8}, thunk);
         const uint32_t ret = m.here();
         m.put({0x05}).put32(GOT - ret).put({0x8b, 0x94, 0x88}).put32(DATA - GOT);
         m.put({0x01, 0xc2, 0xff, 0xe2, 0xc3}).function(G).pad_to(0x40);
         m.put({0x8b, 0x04, 0x24, 0xc3}).function(thunk);
         m.data32(out - GOT);
         m.data32(out - GOT);
         m.data32(INSIDE - GOT);
     },
     BASE, nullptr},
    // The compare's base register written before the load (cmpl
    // $1,0x24(%esi); ja out; mov 8(%esp),%esi; mov 0x24(%esi),%edx): other
    // memory, no bound, and the word inside f may be an entry.
    {"table_bound_of_other_memory",
     [](Image &m) {
         m.put({0x8b, 0x74, 0x24, 0x04, 0x83, 0x7e, 0x24, 0x01, 0x77, 0x0e, 0x8b, 0x74, 0x24, 0x08});
         m.put({0x8b, 0x56, 0x24, 0xff, 0x24, 0x95}).put32(DATA).put({0xc3}).function(G);
         m.data32(G + 24);
         m.data32(G + 24);
         m.data32(INSIDE);
     },
     BASE, "jump table of 0x8049021 leads inside, to 0x8049004"},
    // The same without a bound on the index: how many entries it has is
    // not known (the words after them may be another table's).
    {"table_without_a_bound",
     [](Image &m) {
         m.put({0x8b, 0x4c, 0x24, 0x04, 0x8b, 0x44, 0x24, 0x08, 0xff, 0x24, 0x8d});
         m.put32(DATA).put({0x40, 0xc3}).function(G);
         m.data32(G + 15);
         m.data32(G + 16);
     },
     G, "its targets are unknown"},
    // ... and those of its entries that point into the text still arrive
    // there, for the other functions.
    {"unbounded_table_entry_inside",
     [](Image &m) {
         m.put({0x8b, 0x4c, 0x24, 0x04, 0x8b, 0x44, 0x24, 0x08, 0xff, 0x24, 0x8d});
         m.put32(DATA).put({0x40, 0xc3}).function(G);
         m.data32(G + 15);
         m.data32(INSIDE);
     },
     BASE, "jump table of 0x8049018 leads inside, to 0x8049004"},
    // jmp *%eax: where it goes is not known; so is the function with it,
    // and not its neighbour.
    {"computed_jump", [](Image &m) { m.put({0x8b, 0x44, 0x24, 0x04, 0x90, 0xff, 0xe0}).function(G); },
     G, "indirect jump at 0x8049015 (its targets are unknown)"},
    {"computed_jump_elsewhere",
     [](Image &m) { m.put({0x8b, 0x44, 0x24, 0x04, 0x90, 0xff, 0xe0}).function(G); }, BASE,
     nullptr},
    // After the frame's pops, through a register loaded without an index:
    // a tail call through a pointer (to a function's entry).
    {"tail_call_through_a_pointer",
     [](Image &m) { m.put({0x53, 0x8b, 0x44, 0x24, 0x08, 0x8b, 0x40, 0x10, 0x5b, 0xff, 0xe0}).function(G); },
     G, nullptr},
    // A table whose entries are no addresses in the text: nothing read.
    {"table_of_no_code",
     [](Image &m) {
         m.put({0x8b, 0x4c, 0x24, 0x04, 0x83, 0xe1, 0x01, 0xff, 0x24, 0x8d}).put32(DATA).function(G);
         m.data32(0x12345678);
         m.data32(0x12345678);
     },
     G, "its targets are unknown"},
    {"symbol_inside", [](Image &m) { m.symbols.push_back(INSIDE); }, BASE,
     "symbol at 0x8049004 inside"},
    {"frame_starts_inside", [](Image &m) { m.functions.push_back({INSIDE, BASE + 9}); }, BASE,
     "frame description starts inside, at 0x8049004"},
    {"landing_pad_inside", [](Image &m) { m.pads.push_back(INSIDE); }, BASE,
     "exception landing pad at 0x8049004 inside"},
    // Bytes that do not decode (ff ff) may hold any branch: the pattern of
    // a jmp rel8 after them counts.
    {"undecodable_bytes_after",
     [](Image &m) { m.put({0xff, 0xff}).rel8(0xeb, INSIDE).function(G); }, BASE,
     "bytes at 0x8049012 that do not decode may branch inside"},
    // ... and of a jump through a table at an absolute address.
    {"undecodable_bytes_before_a_table",
     [](Image &m) {
         m.put({0xff, 0xff, 0x83, 0xe1, 0x01, 0xff, 0x24, 0x8d}).put32(DATA).put({0xc3}).function(G);
         m.data32(G);
         m.data32(INSIDE);
     },
     BASE, "jump table of 0x8049015 leads inside, to 0x8049004"},
};

class HostPatchIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(HostPatchIndex, PlansOrRefuses) {
    const IndexCase &c = GetParam();
    Image m = with_f();
    c.build(m);
    Planned r = m.plan_at(c.at);
    if (c.why) {
        ASSERT_FALSE(r.ok()) << "planned: " << displaced_text(r.plan);
        EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
        return;
    }
    ASSERT_TRUE(r.ok()) << r.why;
    expect_runs_like(r.plan, DESTS[0]);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostPatchIndex, ::testing::ValuesIn(INDEX_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// What the sweep counts of with_f and a neighbour with a table.
TEST(HostPatchIndex, CountsWhatItFound) {
    Image m = with_f();
    const IndexCase *table = nullptr;
    for (const IndexCase &c : INDEX_CASES)
        if (std::string(c.name) == "table_entry_inside")
            table = &c;
    ASSERT_TRUE(table);
    table->build(m);
    auto ix = m.index();
    Index::Counts n = ix->counts();
    EXPECT_EQ(n.tables, 1u);
    EXPECT_EQ(n.table_entries, 2u);
    EXPECT_EQ(n.unknown_jumps, 0u);
    EXPECT_EQ(n.undecoded_bytes, 0u);
    EXPECT_EQ(n.padding_bytes, 7u); // f's int3s
    std::vector<Index::Arrival> in = ix->arrivals_in(INSIDE, INSIDE + 1);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].why, Index::Why::table);
    EXPECT_EQ(in[0].from, G + 7);
}

// ---- A function's patches together --------------------------------------

// regparm a*b+c at -O2 (imul %edx,%eax; push %ebx; pop %ebx; add %ecx,%eax;
// ret), then alignment padding to BASE + 16: a jump over its first five
// bytes leaves three for the exit, which needs five.
Image mix_reg() {
    Image m;
    m.put({0x0f, 0xaf, 0xc2, 0x53, 0x5b, 0x01, 0xc8, 0xc3}).function(BASE);
    m.put({0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00, 0x90});
    return m;
}

std::string covers_text(const Plan &p) {
    std::string s;
    for (const Extent &e : p.covers()) {
        char b[40];
        snprintf(b, sizeof b, "%s[%#x, %#x)", s.empty() ? "" : " ", e.start, e.end);
        s += b;
    }
    return s;
}

void expect_apart(const FunctionPlan &fp) {
    std::vector<Plan> all = fp.exits;
    all.push_back(fp.entry.plan);
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            for (const Extent &e : all[j].covers())
                EXPECT_FALSE(all[i].meets(e)) << covers_text(all[i]) << " / " << covers_text(all[j]);
}

TEST(HostPatchFunction, EntryAndExitsNeverMeet) {
    Image m = mix_reg();
    auto ix = m.index();
    const Extent f = m.functions[0];
    PlanOptions exits;
    exits.exits = true;

    // A jump over the entry would meet the exit: a short one leaves room.
    FunctionPlan fp = plan_function(m.text.data(), f, BASE, ix.get(), 0, exits);
    ASSERT_TRUE(fp.entry.ok()) << fp.entry.why;
    EXPECT_EQ(fp.entry.plan.tactic, Tactic::short_jump);
    EXPECT_EQ(displaced_text(fp.entry.plan), "imul eax, edx");
    EXPECT_EQ(fp.entry.plan.pad, BASE + 8);
    ASSERT_EQ(fp.exits.size(), 1u) << fp.no_exits;
    EXPECT_EQ(fp.exits[0].addr, BASE + 3);
    EXPECT_EQ(displaced_text(fp.exits[0]), "push ebx; pop ebx; add eax, ecx; ret");
    expect_apart(fp);

    // Without short jumps, and without an index (no padding known): the
    // jump, and no exit.
    PlanOptions no_short = exits;
    no_short.short_jumps = false;
    for (const Index *index : {static_cast<const Index *>(ix.get()), static_cast<const Index *>(nullptr)}) {
        FunctionPlan j = plan_function(m.text.data(), f, BASE, index,
                                       0, index ? no_short : exits);
        ASSERT_TRUE(j.entry.ok()) << j.entry.why;
        EXPECT_EQ(j.entry.plan.tactic, Tactic::jump);
        EXPECT_EQ(displaced_text(j.entry.plan), "imul eax, edx; push ebx; pop ebx");
        EXPECT_TRUE(j.exits.empty());
        EXPECT_EQ(j.no_exits, "the exit at 0x8049003 meets another patch");
    }

    // Bytes another patch holds are not taken either.
    FunctionPlan t = plan_function(m.text.data(), f, BASE, ix.get(), 0, exits,
                                   {{BASE + 7, BASE + 8}});
    ASSERT_TRUE(t.entry.ok()) << t.entry.why;
    EXPECT_TRUE(t.exits.empty());
    FunctionPlan e = plan_function(m.text.data(), f, BASE, ix.get(), 0, exits, {{BASE + 1, BASE + 2}});
    EXPECT_FALSE(e.entry.ok());
    EXPECT_EQ(e.entry.why.rfind("the jump at 0x8049000 meets another patch", 0), 0u) << e.entry.why;
}

// A switch through a table read whole keeps the returns in the function:
// its exits can be patched, unless an entry leads out of it.
TEST(HostPatchFunction, ExitsOfASwitch) {
    for (bool out : {false, true}) {
        SCOPED_TRACE(out);
        Image m;
        // mov 4(%esp),%ecx; and $1,%ecx; jmp *DATA(,%ecx,4)
        m.put({0x8b, 0x4c, 0x24, 0x04, 0x83, 0xe1, 0x01, 0xff, 0x24, 0x8d}).put32(DATA);
        const uint32_t one = m.here();
        m.put({0x90, 0x83, 0xc0, 0x10, 0xc3}); // nop; add $0x10,%eax; ret
        const uint32_t two = m.here();
        m.put({0x90, 0x83, 0xc0, 0x20, 0xc3}).function(BASE).pad_to(16);
        const uint32_t away = m.here();
        m.put({0xc3}).function(away);
        m.data32(one);
        m.data32(out ? away : two);
        auto ix = m.index();
        PlanOptions exits;
        exits.exits = true;
        FunctionPlan fp = plan_function(m.text.data(), m.functions[0], BASE, ix.get(), 0, exits);
        ASSERT_TRUE(fp.entry.ok()) << fp.entry.why;
        EXPECT_EQ(displaced_text(fp.entry.plan), "mov ecx, dword ptr [esp + 4]; and ecx, 1");
        if (out) {
            EXPECT_TRUE(fp.exits.empty());
            EXPECT_EQ(fp.no_exits, "jmp at 0x8049007 may leave the function");
            continue;
        }
        ASSERT_EQ(fp.exits.size(), 2u) << fp.no_exits;
        EXPECT_EQ(fp.exits[0].addr, one);
        EXPECT_EQ(fp.exits[1].addr, two);
        expect_apart(fp);
    }
}

// An exit's stub records the exit only: one that would start at a call's
// return address (where that call's return site may be wanted) is none.
TEST(HostPatchFunction, NoExitAtAReturnAddress) {
    Image m;
    const uint32_t callee = BASE + 16;
    m.put({0x53}).rel32({0xe8}, callee).put({0x83, 0xc4, 0x1c, 0x5b, 0xc3}).function(BASE);
    m.pad_to(16).put({0xc3}).function(callee);
    auto ix = m.index();
    PlanOptions exits;
    exits.exits = true;
    for (const Index *index : {static_cast<const Index *>(ix.get()), static_cast<const Index *>(nullptr)}) {
        FunctionPlan fp = plan_function(m.text.data(), m.functions[0], BASE, index, 0, exits);
        ASSERT_TRUE(fp.entry.ok()) << fp.entry.why;
        EXPECT_TRUE(fp.exits.empty());
        EXPECT_EQ(fp.no_exits, "the exit at 0x8049006 is a return address");
    }
}

// Two bytes: xor %eax,%eax; ret. The short jump takes the first five dead
// bytes within reach that no other patch holds.
TEST(HostPatchFunction, ShortJumpsIntoDeadBytes) {
    struct Case {
        const char *name;
        std::vector<uint8_t> after;     // after the function, from BASE + 3
        std::vector<Extent> taken;
        uint32_t pad;                   // 0: refused
    };
    std::vector<uint8_t> cc(13, 0xcc);
    std::vector<uint8_t> far(200, 0x40); // 200 x inc %eax
    far.push_back(0xc3);
    far.resize(far.size() + 12, 0xcc); // padding from BASE + 0xcc to BASE + 0xd8... to 16
    const Case cases[] = {
        {"int3_padding", cc, {}, BASE + 3},
        {"nop_padding", {0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00, 0x8d, 0x74, 0x26, 0x00, 0x66, 0x90},
         {}, BASE + 3},
        {"the_first_slot_taken", cc, {{BASE + 3, BASE + 8}}, BASE + 8},
        {"every_slot_taken", cc, {{BASE + 3, BASE + 12}}, 0},
        // Code, not padding: it does not follow a jmp or ret.
        {"no_padding_there", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xc3}, {}, 0},
        // Padding beyond the reach of a rel8.
        {"too_far", far, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Image m;
        if (std::string(c.name) == "no_padding_there")
            m.put({0x31, 0xc0});
        else
            m.put({0x31, 0xc0, 0xc3});
        m.function(BASE);
        m.text.insert(m.text.end(), c.after.begin(), c.after.end());
        m.pad_to(16);
        auto ix = m.index();
        FunctionPlan fp = plan_function(m.text.data(), m.functions[0], BASE, ix.get(), 0, {}, c.taken);
        if (!c.pad) {
            ASSERT_FALSE(fp.entry.ok()) << covers_text(fp.entry.plan);
            EXPECT_NE(fp.entry.why.find("short jump: no dead bytes within reach"), std::string::npos)
                << fp.entry.why;
            continue;
        }
        ASSERT_TRUE(fp.entry.ok()) << fp.entry.why;
        EXPECT_EQ(fp.entry.plan.tactic, Tactic::short_jump);
        EXPECT_EQ(fp.entry.plan.pad, c.pad);
        EXPECT_EQ(fp.entry.plan.resume(), BASE + 2);
        expect_runs_like(fp.entry.plan, DESTS[0]);
    }
}

// A branch into padding makes it live: not dead bytes, from where it
// lands (and then what is left is not the padding of an alignment).
TEST(HostPatchFunction, PaddingABranchLandsInIsNotDead) {
    for (bool branch : {false, true}) {
        SCOPED_TRACE(branch);
        Image m;
        m.put({0x31, 0xc0, 0xc3}).function(BASE).pad_to(16);
        m.rel32({0xe9}, branch ? BASE + 6 : BASE + 16).function(BASE + 16);
        auto ix = m.index();
        FunctionPlan fp = plan_function(m.text.data(), m.functions[0], BASE, ix.get(), 0, {});
        if (branch) {
            EXPECT_EQ(ix->padding_in(BASE, BASE + 16), std::vector<Extent>{});
            EXPECT_FALSE(fp.entry.ok());
        } else {
            EXPECT_EQ(ix->padding_in(BASE, BASE + 16), (std::vector<Extent>{{BASE + 3, BASE + 16}}));
            EXPECT_TRUE(fp.entry.ok()) << fp.entry.why;
        }
    }
}

// A get-pc thunk with no padding within reach: its calls are made calls
// of the stub; one that is a return address is left alone.
TEST(HostPatchFunction, CallSitesOfAThunk) {
    Image m;
    const uint32_t thunk = BASE + 0x20;
    m.put({0x53}).rel32({0xe8}, thunk).put({0x5b, 0xc3}).function(BASE);   // f1: push; call; pop; ret
    const uint32_t f2 = m.here();
    m.rel32({0xe8}, thunk).rel32({0xe8}, thunk).put({0xc3}).function(f2); // f2: two calls; ret
    const uint32_t f3 = m.here();
    m.rel32({0xf2, 0xe8}, thunk).put({0xc3}).function(f3); // f3: bnd call; ret
    while (m.here() < thunk)
        m.put({0x40});
    m.put({0x8b, 0x1c, 0x24, 0xc3}).function(thunk); // mov (%esp),%ebx; ret
    auto ix = m.index();
    EXPECT_TRUE(ix->is_thunk(thunk));
    EXPECT_FALSE(ix->only_called(thunk)); // the bnd call is no plain call; a thunk needs none
    // A call with a prefix is no call site: its bytes are not those of a
    // call that the stub's call could take the place of.
    EXPECT_EQ(ix->calls_of(thunk), (std::vector<uint32_t>{BASE + 1, f2, f2 + 5}));
    const uint8_t *code = m.text.data() + (thunk - BASE);
    FunctionPlan fp = plan_function(code, m.functions.back(), thunk, ix.get(), 0, {});
    ASSERT_TRUE(fp.entry.ok()) << fp.entry.why;
    const Plan &p = fp.entry.plan;
    EXPECT_EQ(p.tactic, Tactic::call_sites);
    EXPECT_EQ(p.calls, (std::vector<uint32_t>{BASE + 1, f2}));
    EXPECT_EQ(displaced_text(p), "mov ebx, dword ptr [esp]");
    EXPECT_TRUE(p.inside(BASE + 2));
    EXPECT_FALSE(p.inside(thunk + 1)); // the entry keeps its breakpoint
    expect_runs_like(p, DESTS[0]);
    // A call another patch holds is left alone too.
    FunctionPlan held = plan_function(code, m.functions.back(), thunk, ix.get(), 0, {},
                                      {{BASE, BASE + 2}});
    ASSERT_TRUE(held.entry.ok()) << held.entry.why;
    EXPECT_EQ(held.entry.plan.calls, (std::vector<uint32_t>{f2}));
    // Without the call sites: a breakpoint, and why.
    PlanOptions none;
    none.call_sites = false;
    FunctionPlan bp = plan_function(code, m.functions.back(), thunk, ix.get(), 0, none);
    EXPECT_FALSE(bp.entry.ok()) << covers_text(bp.entry.plan);
}

// A function whose address the image holds may be called through it:
// not only called directly, so no call sites.
TEST(HostPatchFunction, NoCallSitesOfAFunctionWhoseAddressIsTaken) {
    Image m;
    const uint32_t g = BASE + 0x20;
    m.rel32({0xe8}, g).put({0xc3}).function(BASE);
    while (m.here() < g)
        m.put({0x40});
    m.put({0x31, 0xc0, 0x40, 0xc3}).function(g); // xor; inc; ret: no room
    auto ix = m.index();
    EXPECT_TRUE(ix->only_called(g));
    m.data32(g);
    auto taken = m.index();
    EXPECT_FALSE(taken->only_called(g));
    FunctionPlan fp = plan_function(m.text.data() + (g - BASE), m.functions.back(), g, taken.get(), 0, {});
    EXPECT_FALSE(fp.entry.ok());
    EXPECT_NE(fp.entry.why.find("call sites: not only ever called directly"), std::string::npos)
        << fp.entry.why;

    // Held by the code: push $g, and lea g@GOTOFF(%ebx).
    for (std::vector<uint8_t> insn : {std::vector<uint8_t>{0x68}, std::vector<uint8_t>{0x8d, 0x83}}) {
        Image c;
        c.rel32({0xe8}, g).put({0xc3}).function(BASE);
        c.text.insert(c.text.end(), insn.begin(), insn.end());
        c.put32(insn.size() == 1 ? g : g - GOT).put({0xc3}).function(BASE + 6);
        while (c.here() < g)
            c.put({0x40});
        c.put({0x31, 0xc0, 0x40, 0xc3}).function(g);
        EXPECT_FALSE(c.index()->only_called(g)) << int(insn[0]);
        EXPECT_TRUE(c.index()->is_thunk(g) == false);
    }
}

// ---- Real compiler output --------------------------------------------------

#ifdef ORVIK_PATCH_CASES_DIR

std::string cases_path(const std::string &variant) {
    return std::string(ORVIK_PATCH_CASES_DIR) + "/patch_cases-" + variant;
}

const char *const VARIANTS[] = {"O0", "O2", "O2-cf"};

std::shared_ptr<const CodeFile> open_file(const std::string &path) {
    std::string error;
    auto f = CodeFile::open(path, &error);
    EXPECT_TRUE(f) << error;
    return f;
}

Function named(const CodeFile &file, const char *name, uint32_t bias = 0) {
    auto f = file.function_named(name, bias);
    EXPECT_TRUE(f) << name;
    return f.value_or(Function{});
}

// The full path used for a probe in a file: find the function around addr, read the bytes planning
// asks for, then plan with the file so that branches from other functions count too. An address
// outside every known function comes back as a refusal, not as a test failure, which lets callers
// try addresses that may not plan.
Planned plan_in(const CodeFile &file, uint32_t addr, uint32_t bias = 0) {
    auto f = file.function_at(addr, bias);
    if (!f)
        return {Plan{}, "no function"};
    std::vector<uint8_t> bytes = file.read(plan_bytes(f->extent), bias);
    EXPECT_EQ(bytes.size(), f->extent.size());
    return plan(bytes.data(), f->extent, addr, &file, bias);
}

// The instruction after each call in `f`.
std::vector<uint32_t> return_sites(const CodeFile &file, Extent f, uint32_t bias = 0) {
    std::vector<uint8_t> bytes = file.read(f, bias);
    std::vector<uint32_t> sites;
    // Decoding runs straight on from the first byte. A call that ends the function is left out,
    // because its return address would belong to whatever follows.
    for (const Dis &d : disassemble(bytes.data(), bytes.size(), f.start))
        if (d.id == X86_INS_CALL && d.addr + d.size < f.end)
            sites.push_back(d.addr + d.size);
    return sites;
}

class HostPatchCompiled : public ::testing::TestWithParam<const char *> {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // file_ without a check.
    void SetUp() override {
        file_ = open_file(cases_path(GetParam()));
        ASSERT_TRUE(file_);
    }
    std::shared_ptr<const CodeFile> file_;
};

TEST_P(HostPatchCompiled, MainsPrologueIsDisplaced) {
    Function main = named(*file_, "main");
    Planned r = plan_in(*file_, main.extent.start);
    ASSERT_TRUE(r.ok()) << r.why;
    std::string want = "lea ecx, [esp + 4]; and esp, 0xfffffff0";
    if (std::string(GetParam()) == "O2-cf")
        want = "endbr32; lea ecx, [esp + 4]";
    EXPECT_EQ(displaced_text(r.plan), want);
    expect_runs_like(r.plan, DESTS[0]);
}

TEST_P(HostPatchCompiled, EntriesPlanAndTheirJumpTablesAreRead) {
    const bool optimised = std::string(GetParam()) != "O0";
    struct Entry {
        const char *name;
        const char *first; // the first displaced instruction
    };
    const Entry entries[] = {
        {"case_arith", optimised ? "mov edx, dword ptr [esp + 4]" : "push ebp"},
        {"case_global", optimised ? "call" : "push ebp"},
        {"case_calls", optimised ? "push esi" : "push ebp"},
        {"case_loop", optimised ? "push ebx" : "push ebp"},
        {"case_switch", optimised ? "push ebx" : "push ebp"},
    };
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.name);
        Function f = named(*file_, e.name);
        Planned r = plan_in(*file_, f.extent.start);
        ASSERT_TRUE(r.ok()) << r.why;
        std::string text = displaced_text(r.plan);
        if (std::string(GetParam()) == "O2-cf")
            EXPECT_EQ(text.rfind("endbr32; ", 0), 0u) << text;
        else
            EXPECT_EQ(text.rfind(e.first, 0), 0u) << text;
        for (uint32_t dest : DESTS)
            expect_runs_like(r.plan, dest);
    }

    // The switch's table (position-independent: entries relative to the
    // GOT, loaded through the thunk's register) is read: one entry for
    // each case at least, all from its one jump, into the function.
    Function sw = named(*file_, "case_switch");
    std::set<uint32_t> cases;
    uint32_t jump = 0;
    for (const Index::Arrival &a : file_->index().arrivals_in(0, UINT32_MAX))
        if (a.why == Index::Why::table && sw.extent.contains(a.from)) {
            EXPECT_TRUE(sw.extent.contains(a.target)) << std::hex << a.target;
            EXPECT_TRUE(jump == 0 || jump == a.from);
            jump = a.from;
            cases.insert(a.target);
        }
    EXPECT_GE(cases.size(), 7u);
    EXPECT_FALSE(file_->index().unknown_jump_in(sw.extent.start, sw.extent.end));
    Function computed = named(*file_, "asm_computed");
    EXPECT_TRUE(file_->index().unknown_jump_in(computed.extent.start, computed.extent.end));

    // A jump over the first bytes of a case that only the table leads to
    // is refused, for the table's sake (at -O0 a jmp ends every case
    // before the next: no jump could go over one).
    if (!optimised)
        return;
    std::vector<uint8_t> bytes = file_->read(sw.extent, 0);
    std::vector<Dis> insns = disassemble(bytes.data(), bytes.size(), sw.extent.start);
    std::set<uint32_t> direct;
    for (const Dis &d : insns)
        if (d.relative && d.imm)
            direct.insert(*d.imm);
    bool tried = false;
    for (size_t i = 0; i + 1 < insns.size() && !tried; ++i) {
        const uint32_t at = insns[i].addr, label = insns[i + 1].addr;
        if (!cases.count(label) || direct.count(label) || label - at >= JUMP_SIZE)
            continue;
        uint32_t end = at;
        bool clear = true; // no other reason to refuse comes first
        for (size_t k = i; k < insns.size() && end - at < JUMP_SIZE; ++k) {
            end = insns[k].addr + insns[k].size;
            const unsigned id = insns[k].id;
            clear = clear && id != X86_INS_JMP && id != X86_INS_RET && id != X86_INS_CALL;
        }
        for (uint32_t t : direct)
            clear = clear && !(t > at && t < end);
        for (uint32_t t : cases)
            clear = clear && !(t > at && t < label);
        if (!clear || end > sw.extent.end)
            continue;
        tried = true;
        Planned r = plan_in(*file_, at);
        ASSERT_FALSE(r.ok());
        char want[96];
        snprintf(want, sizeof want, "jump table of 0x%x leads inside, to 0x%x", jump, label);
        EXPECT_EQ(r.why, want);
    }
    EXPECT_TRUE(tried) << "no case of case_switch to try";
}

// The landing pad of a cleanup, from the file's exception table: an
// instruction of its function, after its start. (At -O0 gcc writes no
// table for it: the file has no .gcc_except_table.)
TEST_P(HostPatchCompiled, LandingPadsFromTheExceptionTable) {
    if (std::string(GetParam()) == "O0")
        GTEST_SKIP() << "no exception table at -O0";
    Function f = named(*file_, "case_cleanup");
    std::vector<uint8_t> bytes = file_->read(f.extent, 0);
    std::set<uint32_t> starts;
    for (const Dis &d : disassemble(bytes.data(), bytes.size(), f.extent.start))
        starts.insert(d.addr);
    size_t pads = 0;
    for (const Index::Arrival &a : file_->index().arrivals_in(f.extent.start, f.extent.end))
        if (a.why == Index::Why::landing_pad) {
            ++pads;
            EXPECT_GT(a.target, f.extent.start);
            EXPECT_TRUE(starts.count(a.target)) << std::hex << a.target;
        }
    EXPECT_GE(pads, 1u);
}

TEST_P(HostPatchCompiled, ReturnSitesInTheMiddleOfAFunction) {
    Function f = named(*file_, "case_calls");
    std::vector<uint32_t> sites = return_sites(*file_, f.extent);
    ASSERT_GE(sites.size(), 3u);
    size_t planned = 0;
    for (uint32_t site : sites) {
        Planned r = plan_in(*file_, site);
        SCOPED_TRACE(r.why);
        if (f.extent.end - site < JUMP_SIZE) {
            EXPECT_FALSE(r.ok());
            continue;
        }
        // Nothing in case_calls jumps: every return site with room plans.
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.plan.addr, site);
        ++planned;
        for (uint32_t dest : DESTS)
            expect_runs_like(r.plan, dest);
    }
    EXPECT_GE(planned, 2u);
}

TEST_P(HostPatchCompiled, HandWrittenCases) {
    struct Case {
        const char *at; // a symbol
        const char *displaced;
        const char *why;
    };
    const Case cases[] = {
        {"asm_jcc_at", "jl 0x", nullptr},
        {"asm_jmp", "mov eax, dword ptr [esp + 4]; jmp 0x", nullptr},
        {"asm_call", "mov eax, dword ptr [esp + 4]; call 0x", nullptr},
        {"asm_getpc", "call 0x", nullptr},
        {"asm_thunk", "push ebx; call 0x", nullptr},
        {"asm_loop_at", "loop 0x", nullptr},
        {"asm_jecxz_at", "jecxz 0x", nullptr},
        {"asm_callind_at", "mov ecx, eax; call dword ptr [esp]", nullptr},
        {"asm_callind_far_at", "mov ecx, eax; call dword ptr [esp + 0x7c]", nullptr},
        {"asm_callind_prefixed_at", "call dword ptr ds:[esp + 0x7c]", nullptr},
        {"asm_switch", "mov eax, dword ptr [esp + 4]; and eax, 1", nullptr},
        {"asm_loop_top", nullptr, "lands inside"},
        {"asm_computed", nullptr, "its targets are unknown"},
        {"asm_table_into", nullptr, "jump table of 0x"},
        {"asm_short", nullptr, "ends"},
        {"asm_far_a", nullptr, "lands inside"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at);
        // The labels inside functions are NOTYPE symbols: found in the
        // function around them.
        uint32_t at = host_test::elf32_symbol(cases_path(GetParam()), c.at);
        ASSERT_NE(at, 0u);
        Planned r = plan_in(*file_, at);
        if (c.why) {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.why;
        EXPECT_EQ(displaced_text(r.plan).rfind(c.displaced, 0), 0u) << displaced_text(r.plan);
        for (uint32_t dest : DESTS)
            expect_runs_like(r.plan, dest);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, HostPatchCompiled, ::testing::ValuesIn(VARIANTS),
                         [](const auto &info) {
                             std::string s = info.param;
                             for (char &ch : s)
                                 if (ch == '-')
                                     ch = '_';
                             return s;
                         });

// ---- Function extents ------------------------------------------------------

TEST(HostPatchCodeFile, SymbolsContainTheirLabels) {
    const std::string path = cases_path("O0");
    auto file = open_file(path);
    ASSERT_TRUE(file);
    Function jcc = named(*file, "asm_jcc");
    EXPECT_EQ(jcc.extent.start, host_test::elf32_symbol(path, "asm_jcc"));
    EXPECT_EQ(jcc.source, Function::Source::symbol);
    // The first byte, a label in the middle and the last byte; extent.end itself is already
    // outside.
    for (uint32_t a : {jcc.extent.start, host_test::elf32_symbol(path, "asm_jcc_at"),
                       jcc.extent.end - 1}) {
        auto f = file->function_at(a, 0);
        ASSERT_TRUE(f) << std::hex << a;
        EXPECT_EQ(f->extent, jcc.extent);
        EXPECT_EQ(f->name, "asm_jcc");
    }
    // Data, and code outside any function or frame description.
    EXPECT_FALSE(file->function_at(host_test::elf32_symbol(path, "patch_global"), 0));
    EXPECT_FALSE(file->function_at(0x1000, 0));
    EXPECT_FALSE(file->function_named("patch_global", 0));
}

TEST(HostPatchCodeFile, FrameInformationWhereThereIsNoSymbol) {
    auto full = open_file(cases_path("O0"));
    auto stripped = open_file(cases_path("O0-stripped"));
    ASSERT_TRUE(full && stripped);
    EXPECT_FALSE(stripped->function_named("case_calls", 0));
    for (const char *name : {"case_arith", "case_calls", "case_loop", "main"}) {
        SCOPED_TRACE(name);
        Function sym = named(*full, name);
        // The lookup starts from the middle, so the start of the function has to come from the
        // frame information and not from the address given.
        uint32_t inside = sym.extent.start + sym.extent.size() / 2;
        auto f = stripped->function_at(inside, 0);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->source, Function::Source::frame_info);
        EXPECT_EQ(f->extent, sym.extent);
        EXPECT_TRUE(f->name.empty());
        Planned a = plan_in(*full, sym.extent.start), b = plan_in(*stripped, sym.extent.start);
        ASSERT_TRUE(a.ok() && b.ok()) << a.why << b.why;
        EXPECT_EQ(relocate(a.plan, DESTS[0]).code, relocate(b.plan, DESTS[0]).code);
    }
    // The hand-written functions have no frame information.
    EXPECT_FALSE(stripped->function_at(named(*full, "asm_jcc").extent.start, 0));
}

TEST(HostPatchCodeFile, AddressesMoveWithTheBias) {
    auto file = open_file(cases_path("O2"));
    ASSERT_TRUE(file);
    // The bias is the difference between an address in memory and the one in the file.
    // function_named adds it to its result, while function_at and read take biased addresses.
    const uint32_t bias = 0x10000000;
    Function f = named(*file, "case_calls");
    Function moved = named(*file, "case_calls", bias);
    EXPECT_EQ(moved.extent, (Extent{f.extent.start + bias, f.extent.end + bias}));
    auto at = file->function_at(f.extent.start + 3 + bias, bias);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->extent, moved.extent);
    EXPECT_EQ(file->read(moved.extent, bias), file->read(f.extent, 0));
    // Here an address without the bias is looked up as though it had one, which lands outside the
    // program's code.
    EXPECT_FALSE(file->function_at(f.extent.start + 3, bias));
    for (uint32_t site : return_sites(*file, moved.extent, bias)) {
        Planned a = plan_in(*file, site - bias), b = plan_in(*file, site, bias);
        ASSERT_EQ(a.ok(), b.ok()) << a.why << " / " << b.why;
        if (a.ok()) {
            EXPECT_EQ(a.plan.length, b.plan.length);
        }
    }
}

TEST(HostPatchCodeFile, OpenedOnceWhileTheFileStaysTheSame) {
    char dir[] = "/tmp/orvik-patch-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string copy = std::string(dir) + "/cases";
    auto write_copy = [&](const std::string &from) {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    };
    write_copy(cases_path("O0"));
    auto a = open_file(copy);
    ASSERT_TRUE(a);
    EXPECT_EQ(CodeFile::open(copy), a);
    auto f = a->function_at(named(*a, "case_calls").extent.start + 1, 0);
    ASSERT_TRUE(f);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(a->function_at(f->extent.start + i % f->extent.size(), 0)->extent, f->extent);

    // Replaced by another build: read anew; the old object stays usable.
    write_copy(cases_path("O2"));
    // A fixed modification time marks the copy as changed even if both writes fell within one tick
    // of the file system's clock.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    auto b = open_file(copy);
    ASSERT_TRUE(b);
    EXPECT_NE(b, a);
    EXPECT_EQ(named(*b, "case_calls").extent, named(*open_file(cases_path("O2")), "case_calls").extent);
    // The first object still answers although the file it was read from has been overwritten, so
    // its lookups must not depend on the present contents.
    EXPECT_TRUE(a->function_at(f->extent.start, 0));

    std::string error;
    EXPECT_FALSE(CodeFile::open(std::string(dir) + "/absent", &error));
    EXPECT_NE(error.find("absent"), std::string::npos) << error;
    std::ofstream(copy, std::ios::trunc) << "not an executable\n";
    EXPECT_FALSE(CodeFile::open(copy, &error));
    EXPECT_NE(error.find("not an ELF file"), std::string::npos) << error;
    EXPECT_FALSE(CodeFile::open("/proc/self/exe", &error));
    EXPECT_NE(error.find("not a 32-bit x86 ELF file"), std::string::npos) << error;
    unlink(copy.c_str());
    rmdir(dir);
}

// A rel32 jump from another function into the first bytes: only the
// file-wide check sees it.
TEST(HostPatchCodeFile, BranchesFromElsewhereInTheFile) {
    const std::string path = cases_path("O2");
    auto file = open_file(path);
    ASSERT_TRUE(file);
    Function a = named(*file, "asm_far_a");
    const uint32_t join = host_test::elf32_symbol(path, "asm_far_a_join");
    // The jump stands five bytes after the start of asm_far_b, and its address is what the refusal
    // has to name.
    const uint32_t jump = host_test::elf32_symbol(path, "asm_far_b") + 5;
    std::vector<uint8_t> bytes = file->read(a.extent, 0);
    EXPECT_TRUE(plan(bytes.data(), a.extent, a.extent.start).ok());
    Planned r = plan(bytes.data(), a.extent, a.extent.start, file.get(), 0);
    ASSERT_FALSE(r.ok());
    char want[64];
    snprintf(want, sizeof want, "branch at 0x%x lands inside", jump);
    EXPECT_EQ(r.why, want);
    // The range is half open, and the extent names the function whose own branches are left out. A
    // range of one byte at join finds the jump; from join + 1 to the end finds none.
    EXPECT_EQ(file->far_branch_into(join, join + 1, a.extent, 0), jump);
    EXPECT_FALSE(file->far_branch_into(join + 1, a.extent.end, a.extent, 0));
    // Bytes inside another function's instruction that look like a jump
    // into the first bytes do not count.
    Function target = named(*file, "asm_decoy_target");
    const uint32_t decoy = host_test::elf32_symbol(path, "asm_decoy") + 1;
    std::vector<uint8_t> decoy_bytes = file->read({decoy, decoy + 5}, 0);
    ASSERT_EQ(decoy_bytes.size(), 5u);
    EXPECT_EQ(decoy_bytes[0], 0xe9);
    uint32_t rel;
    memcpy(&rel, decoy_bytes.data() + 1, 4);
    // 0xe9 is the opcode of a long jmp, whose target is its own address plus 5 plus the offset,
    // wrapping at 32 bits. Read from this byte, it would go to the target function's start + 2.
    EXPECT_EQ(decoy + 5 + rel, target.extent.start + 2);
    // That address, start + 2, is within the range asked about, so just the fact that the byte
    // lies in the middle of an instruction keeps the decoy from counting.
    EXPECT_FALSE(file->far_branch_into(target.extent.start + 1, target.extent.start + 6,
                                       target.extent, 0));
    std::vector<uint8_t> target_bytes = file->read(target.extent, 0);
    Planned t = plan(target_bytes.data(), target.extent, target.extent.start, file.get(), 0);
    EXPECT_TRUE(t.ok()) << t.why;
    // The function's own branches are not counted twice, nor misread.
    Function calls = named(*file, "case_calls");
    EXPECT_FALSE(file->far_branch_into(calls.extent.start + 1, calls.extent.end, calls.extent, 0));
}

// The sweep split between threads finds what one thread finds (the C
// library's text, or patch_cases').
TEST(HostPatchIndex, ThreadsSweepAsOne) {
    std::string path = "/usr/lib32/libc.so.6";
    if (access(path.c_str(), R_OK) != 0)
        path = cases_path("O2");
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(image.size(), 52u);
    Index::Source src;
    uint32_t shoff, shentsize_num;
    memcpy(&shoff, image.data() + 32, 4);
    memcpy(&shentsize_num, image.data() + 46, 4);
    const uint16_t shentsize = uint16_t(shentsize_num), shnum = uint16_t(shentsize_num >> 16);
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint8_t *sh = image.data() + shoff + size_t(i) * shentsize;
        uint32_t type, flags, addr, off, size;
        memcpy(&type, sh + 4, 4), memcpy(&flags, sh + 8, 4), memcpy(&addr, sh + 12, 4);
        memcpy(&off, sh + 16, 4), memcpy(&size, sh + 20, 4);
        if (type == 1 /* PROGBITS */ && (flags & 2 /* ALLOC */) && size)
            src.sections.push_back({addr, image.data() + off, size, (flags & 4) != 0});
    }
    auto one = [&](unsigned threads) {
        Index::Source s = src;
        s.threads = threads;
        return std::make_unique<Index>(s);
    };
    auto a = one(1), b = one(5);
    const Index::Counts ca = a->counts(), cb = b->counts();
    EXPECT_GT(ca.instructions, 1000u);
    EXPECT_EQ(ca.instructions, cb.instructions);
    EXPECT_EQ(ca.arrivals, cb.arrivals);
    EXPECT_EQ(ca.tables, cb.tables);
    EXPECT_EQ(ca.table_entries, cb.table_entries);
    EXPECT_EQ(ca.unknown_jumps, cb.unknown_jumps);
    EXPECT_EQ(ca.undecoded_bytes, cb.undecoded_bytes);
    // A part's first run may follow padding it cannot see: at most that
    // is missed.
    EXPECT_LE(cb.padding_bytes, ca.padding_bytes);
    std::vector<Index::Arrival> x = a->arrivals_in(0, UINT32_MAX), y = b->arrivals_in(0, UINT32_MAX);
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_TRUE(x[i].target == y[i].target && x[i].from == y[i].from && x[i].why == y[i].why) << i;
}

// ---- Running patched code ---------------------------------------------------

// patch_cases running, with a pipe each way.
class Helper {
public:
    bool start(const std::string &path) {
        int in[2], out[2];
        // Close-on-exec keeps the helper from inheriting the four pipe ends; dup2 clears the flag
        // on the copies at 0 and 1. If the helper held the write end of its own input, it would
        // not see the end of that input.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
        int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent gives up the ends the helper uses. With out[1] still open here, reading the
        // output would not reach its end after the helper exits.
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        return rc == 0;
    }
    // A line comes back with its newline, so an empty string means the end of the output. A line
    // longer than 511 characters arrives in pieces.
    std::string line() {
        char buf[512];
        return fgets(buf, sizeof buf, from_) ? buf : "";
    }
    void send(const std::string &s) { fputs(s.c_str(), to_); }
    // Ends the input, reads the rest of the output, and waits.
    int finish(std::string *rest) {
        // Closing the input ends the helper's read loop and starts its second run, so it has to
        // come before reading to the end of the output; the other way round both sides would wait.
        fclose(to_);
        to_ = nullptr;
        for (std::string l; !(l = line()).empty();)
            *rest += l;
        fclose(from_);
        from_ = nullptr;
        int status = -1;
        waitpid(pid_, &status, 0);
        // The process has been reaped, so the destructor must not signal a number that may by now
        // belong to another process.
        pid_ = -1;
        return status;
    }
    // Covers a test that returns before finish: the helper is killed and reaped, so that it does
    // not linger waiting or as a zombie.
    ~Helper() {
        if (to_)
            fclose(to_);
        if (from_)
            fclose(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr, *from_ = nullptr;
};

struct Where {
    uint32_t main_return = 0;
    std::string file;
    uint32_t bias = 0;
    uint32_t region = 0;
};

// Starts patch_cases and reads where it is: false when it does not run
// here (no 32-bit support); a failure when it runs but cannot map its
// region.
bool start_helper(Helper &h, const std::string &path, Where *w) {
    if (!h.start(path))
        return false;
    char file[256];
    unsigned ret, bias, region;
    if (sscanf(h.line().c_str(), "main_return %x %255s %x", &ret, file, &bias) != 3)
        return false;
    std::string line = h.line();
    EXPECT_EQ(sscanf(line.c_str(), "region %x", &region), 1) << line;
    *w = {ret, file, bias, region};
    return true;
}

// The start-up code that calls main, in this machine's 32-bit libc: found
// through its frame information when the library has no symbol for it, and
// planned exactly when no branch of it lands in the displaced bytes.
TEST(HostPatchLibc, StartUpCodeThatCallsMain) {
    Helper h;
    Where w;
    if (!start_helper(h, cases_path("O0"), &w) || w.file == "-")
        GTEST_SKIP() << "the 32-bit program does not run here, or main is not called from a library";
    std::string rest;
    EXPECT_EQ(h.finish(&rest), 0) << rest;
    auto libc = open_file(w.file);
    ASSERT_TRUE(libc);
    auto f = libc->function_at(w.main_return, w.bias);
    ASSERT_TRUE(f) << std::hex << w.main_return << " in " << w.file;
    std::printf("main returns to %s+0x%x, in %s [0x%x, 0x%x) from its %s\n", w.file.c_str(),
                w.main_return - w.bias, f->name.empty() ? "a function" : f->name.c_str(),
                f->extent.start - w.bias, f->extent.end - w.bias,
                f->source == Function::Source::symbol ? "symbols" : "frame information");
    if (!libc->function_named("__libc_start_call_main", w.bias)) {
        EXPECT_EQ(f->source, Function::Source::frame_info);
    }
    EXPECT_TRUE(f->extent.contains(w.main_return));
    EXPECT_LE(f->extent.size(), 4096u);

    std::vector<uint8_t> bytes = libc->read(f->extent, w.bias);
    std::vector<Dis> insns = disassemble(bytes.data(), bytes.size(), f->extent.start);
    Planned one = plan_one(bytes.data() + (w.main_return - f->extent.start),
                           f->extent.end - w.main_return, w.main_return);
    ASSERT_TRUE(one.ok()) << one.why;
    uint32_t end = w.main_return;
    // Works out where the patch must end without asking plan: whole instructions are added until
    // five bytes are covered, so sizes of 3 and 4 give an end 7 bytes on.
    while (end - w.main_return < JUMP_SIZE) {
        auto it = std::find_if(insns.begin(), insns.end(), [&](const Dis &d) { return d.addr == end; });
        ASSERT_NE(it, insns.end());
        end += it->size;
    }
    std::optional<uint32_t> into;
    // Strict comparisons on both sides: a branch to main_return meets the jump, and one to end
    // meets untouched code, so neither matters.
    for (const Dis &d : insns)
        if (d.relative && d.imm && *d.imm > w.main_return && *d.imm < end)
            into = d.addr;
    Planned r = plan(bytes.data(), f->extent, w.main_return, libc.get(), w.bias);
    std::printf("plan: %s\n", r.ok() ? displaced_text(r.plan).c_str() : r.why.c_str());
    if (into) {
        ASSERT_FALSE(r.ok());
        char want[64];
        snprintf(want, sizeof want, "branch at 0x%x lands inside", *into);
        EXPECT_EQ(r.why, want);
    } else if (r.ok()) {
        EXPECT_EQ(r.plan.resume(), end);
        expect_runs_like(r.plan, DESTS[0]);
    }
}

class HostPatchRun : public ::testing::TestWithParam<const char *> {};

// Every site that plans in patch_cases (function entries, return sites,
// the hand-written cases, main's return site in libc), patched at once
// with a jump to its relocated code behind a hit counter: every case
// computes what it computed unpatched, and every patched site ran.
TEST_P(HostPatchRun, PatchedFunctionsRunAsBefore) {
    const std::string path = cases_path(GetParam());
    auto file = open_file(path);
    ASSERT_TRUE(file);
    Helper h;
    Where w;
    if (!start_helper(h, path, &w))
        GTEST_SKIP() << "the 32-bit program does not run here";
    ASSERT_NE(w.region, 0u);

    struct Site {
        std::string what;
        Plan plan;
    };
    std::vector<Site> sites;
    auto add = [&](const CodeFile &f, uint32_t addr, uint32_t bias, const std::string &what) {
        Planned r = plan_in(f, addr, bias);
        if (!r.ok())
            return false;
        for (const Site &s : sites)
            if (r.plan.addr < s.plan.resume() && s.plan.addr < r.plan.resume())
                return false;
        sites.push_back({what, r.plan});
        return true;
    };
    for (const char *name : {"case_arith", "case_global", "case_calls", "case_switch", "case_loop",
                             "case_switch_from_0"}) {
        Function f = named(*file, name);
        add(*file, f.extent.start, 0, name);
        for (uint32_t site : return_sites(*file, f.extent))
            add(*file, site, 0, std::string(name) + " return site");
    }
    for (const char *label : {"asm_jcc_at", "asm_jmp", "asm_call", "asm_getpc", "asm_thunk",
                              "asm_loop_at", "asm_jecxz_at", "asm_callind_at",
                              "asm_callind_far_at", "asm_callind_prefixed_at", "asm_switch"})
        EXPECT_TRUE(add(*file, host_test::elf32_symbol(path, label), 0, label)) << label;
    if (w.file != "-") {
        if (auto libc = CodeFile::open(w.file))
            add(*libc, w.main_return, w.bias, "main's return site");
    }
    ASSERT_GE(sites.size(), 12u);

    // Slot k: pushf; incl counter k; popf; the relocated code.
    const uint32_t counters = w.region + 0xf000;
    std::string patches;
    for (size_t k = 0; k < sites.size(); ++k) {
        const uint32_t slot = w.region + 0x100 * static_cast<uint32_t>(k);
        const uint32_t counter = counters + 4 * static_cast<uint32_t>(k);
        std::vector<uint8_t> code = {0x9c, 0xff, 0x05};
        for (int i = 0; i < 4; ++i)
            code.push_back(static_cast<uint8_t>(counter >> (8 * i)));
        code.push_back(0x9d);
        Relocated r = relocate(sites[k].plan, slot + static_cast<uint32_t>(code.size()));
        code.insert(code.end(), r.code.begin(), r.code.end());
        ASSERT_LE(code.size(), 0x100u);
        char head[64];
        snprintf(head, sizeof head, "patch %x %x ", sites[k].plan.addr, slot);
        patches += head;
        for (uint8_t b : code) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", b);
            patches += hex;
        }
        patches += "\n";
    }
    h.send(patches);
    std::string out;
    int status = h.finish(&out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\n" << out;
    std::map<size_t, unsigned> counts;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        size_t index;
        unsigned n;
        if (sscanf(l.c_str(), "count %zu %u", &index, &n) == 2)
            counts[index] = n;
        else
            ADD_FAILURE() << l;
    }
    for (size_t k = 0; k < sites.size(); ++k)
        EXPECT_GT(counts[k], 0u) << sites[k].what << " at 0x" << std::hex << sites[k].plan.addr
                                 << ": " << displaced_text(sites[k].plan);
    std::printf("%zu sites patched and run\n", sites.size());
}

INSTANTIATE_TEST_SUITE_P(Builds, HostPatchRun, ::testing::ValuesIn(VARIANTS),
                         [](const auto &info) {
                             std::string s = info.param;
                             for (char &ch : s)
                                 if (ch == '-')
                                     ch = '_';
                             return s;
                         });

#endif // ORVIK_PATCH_CASES_DIR

} // namespace

#else // no inline probes

// Takes the place of the whole suite, so that a build without inline probes shows a skipped test
// instead of none.
TEST(HostPatch, Unavailable) {
    GTEST_SKIP() << "built without Capstone (libcapstone-dev): inline probes are unavailable";
}

#endif
