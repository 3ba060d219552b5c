// The agent as it is built (platform/host/agent/agent.c, embedded in the
// host world), decoded: it makes no system call of any kind, its one int3
// is where the tracer looks for it, behind the read of the alive word, and
// the stretch in which a thread holds a slot it has not published keeps
// the registers the tracer reads to finish the record for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#ifdef ORVIK_TEST_AGENT_IMAGE
#include <capstone/capstone.h>

#include "host/agent_file.h"
#endif

namespace {

#ifdef ORVIK_TEST_AGENT_IMAGE

struct Insn {
    uint32_t at;
    unsigned id;
    std::vector<uint8_t> bytes;
    std::string text;
    cs_regs written;
    uint8_t nwritten = 0;
    bool writes(x86_reg r) const {
        for (uint8_t i = 0; i < nwritten; ++i)
            if (written[i] == r)
                return true;
        return false;
    }
};

// Every instruction of the image, in a sweep from its first byte (it
// holds code only: no data, no jump tables); empty when a byte does not
// decode.
std::vector<Insn> decode_image() {
    std::vector<Insn> out;
    csh h;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &h) != CS_ERR_OK)
        return out;
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn *in = cs_malloc(h);
    const uint8_t *p = host::agent_image;
    size_t left = host::agent_image_size;
    uint64_t at = 0;
    while (left) {
        uint32_t here = uint32_t(at);
        if (!cs_disasm_iter(h, &p, &left, &at, in)) {
            out.clear();
            break;
        }
        Insn i{here, in->id, std::vector<uint8_t>(in->bytes, in->bytes + in->size),
               std::string(in->mnemonic) + " " + in->op_str, {}, 0};
        cs_regs read;
        uint8_t nread = 0;
        cs_regs_access(h, in, read, &nread, i.written, &i.nwritten);
        out.push_back(i);
    }
    cs_free(in, 1);
    cs_close(&h);
    return out;
}

TEST(AgentImage, MakesNoSystemCallAndHasOneInt3WhereTheTracerLooks) {
    std::vector<Insn> code = decode_image();
    ASSERT_FALSE(code.empty()) << "the image does not decode from its first byte to its last";
    std::vector<uint32_t> int3s;
    for (const Insn &i : code) {
        EXPECT_NE(i.id, X86_INS_SYSENTER) << i.text << " at " << i.at;
        EXPECT_NE(i.id, X86_INS_SYSCALL) << i.text << " at " << i.at;
        EXPECT_FALSE(i.id == X86_INS_INT && i.bytes.size() == 2 && i.bytes[1] == 0x80)
            << i.text << " at " << i.at;
        // A call through %gs is the vDSO's way into the kernel.
        EXPECT_FALSE(i.id == X86_INS_CALL && i.text.find("gs:") != std::string::npos)
            << i.text << " at " << i.at;
        if (i.id == X86_INS_INT3)
            int3s.push_back(i.at);
    }
    EXPECT_EQ(int3s, std::vector<uint32_t>{host::agent_trap_at});
    // The question: the alive word (at %ebx) read, then the int3 only if it
    // names a living tracer; the way around it answers "skip".
    auto at = [&](uint32_t off) -> const Insn * {
        for (const Insn &i : code)
            if (i.at == off)
                return &i;
        return nullptr;
    };
    const Insn *first = at(host::agent_ask_at), *skip = at(host::agent_skipped_at);
    ASSERT_TRUE(first && skip);
    EXPECT_EQ(first->text, "mov ebx, dword ptr [ebx]");
    EXPECT_EQ(skip->text, "xor eax, eax");
    for (const Insn &i : code)
        if (i.at > host::agent_ask_at && i.at < host::agent_trap_at) {
            EXPECT_TRUE(i.id == X86_INS_TEST || i.id == X86_INS_JNE || i.id == X86_INS_JE)
                << "between the word and the int3: " << i.text;
        }
}

TEST(AgentImage, AHeldSlotKeepsTheRegistersTheTracerFinishesItWith) {
    std::vector<Insn> code = decode_image();
    ASSERT_FALSE(code.empty());
    size_t r = 0;
    while (r < code.size() && code[r].at != host::agent_reserved_at)
        ++r;
    ASSERT_TRUE(r > 0 && r < code.size()) << "no instruction at agent_reserved";
    EXPECT_EQ(code[r - 1].text, "lock cmpxchg dword ptr [ebx + 0x40], ecx");
    EXPECT_EQ(code[r].id, X86_INS_JNE);
    size_t p = r;
    for (; p < code.size() && code[p].at < host::agent_published_at; ++p)
        for (x86_reg reg : {X86_REG_EBX, X86_REG_ECX, X86_REG_ESI})
            EXPECT_FALSE(code[p].writes(reg)) << code[p].text << " at " << code[p].at;
    ASSERT_LT(p, code.size());
    EXPECT_EQ(code[p].at, host::agent_published_at);
    EXPECT_EQ(code[p - 1].text, "mov dword ptr [edi], ecx"); // seq: the record published
}

#else

TEST(AgentImage, MakesNoSystemCallAndHasOneInt3WhereTheTracerLooks) {
    GTEST_SKIP() << "the agent or Capstone is not built here";
}

#endif

} // namespace
