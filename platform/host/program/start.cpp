#include "host/program/start.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gelf.h>
#include <optional>

#ifdef ORVIK_PROGRAM_CAPSTONE
#include <capstone/capstone.h>
#endif

namespace host::program {

bool decodes() {
#ifdef ORVIK_PROGRAM_CAPSTONE
    return true;
#else
    return false;
#endif
}

std::vector<unsigned char> image_bytes(Elf *elf, uint32_t addr, uint32_t n) {
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_PROGBITS || !(sh.sh_flags & SHF_ALLOC) ||
            addr < sh.sh_addr || addr >= sh.sh_addr + sh.sh_size)
            continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        uint64_t off = addr - sh.sh_addr;
        if (!data || !data->d_buf || off >= data->d_size)
            return {};
        const auto *b = static_cast<const unsigned char *>(data->d_buf) + off;
        return std::vector<unsigned char>(b, b + std::min<uint64_t>(n, data->d_size - off));
    }
    return {};
}

#ifdef ORVIK_PROGRAM_CAPSTONE

namespace {

// How much of _start is followed: glibc's is 18 instructions; a start
// routine that has not called anything by then is not one of the forms
// this knows.
constexpr int kMaxInstructions = 64;
constexpr uint32_t kMaxInstructionBytes = 16;

struct Capstone {
    csh h = 0;
    bool open = false;
    Capstone() {
        open = cs_open(CS_ARCH_X86, CS_MODE_32, &h) == CS_ERR_OK;
        if (open)
            cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    }
    ~Capstone() {
        if (open)
            cs_close(&h);
    }
};

struct Insn {
    cs_insn *i = nullptr;
    ~Insn() {
        if (i)
            cs_free(i, 1);
    }
};

// The 32-bit register that holds `r` (%al, %ah, %ax: %eax), or
// X86_REG_INVALID for what is not a general register.
x86_reg full_register(unsigned r) {
    static const x86_reg table[][4] = {
        {X86_REG_EAX, X86_REG_AX, X86_REG_AL, X86_REG_AH},
        {X86_REG_EBX, X86_REG_BX, X86_REG_BL, X86_REG_BH},
        {X86_REG_ECX, X86_REG_CX, X86_REG_CL, X86_REG_CH},
        {X86_REG_EDX, X86_REG_DX, X86_REG_DL, X86_REG_DH},
        {X86_REG_ESI, X86_REG_SI, X86_REG_SIL, X86_REG_INVALID},
        {X86_REG_EDI, X86_REG_DI, X86_REG_DIL, X86_REG_INVALID},
        {X86_REG_EBP, X86_REG_BP, X86_REG_BPL, X86_REG_INVALID},
        {X86_REG_ESP, X86_REG_SP, X86_REG_SPL, X86_REG_INVALID},
    };
    for (const auto &row : table)
        for (x86_reg sub : row)
            if (sub != X86_REG_INVALID && unsigned(sub) == r)
                return row[0];
    return X86_REG_INVALID;
}

// What is known of the registers and of what _start pushed.
struct Machine {
    std::optional<uint32_t> regs[X86_REG_ENDING];
    std::vector<std::optional<uint32_t>> stack; // pushed since the stack was last aligned
    const ImageReader *read = nullptr;

    std::optional<uint32_t> reg(unsigned r) const {
        return r < X86_REG_ENDING ? regs[r] : std::nullopt;
    }
    void set(unsigned r, std::optional<uint32_t> v) {
        x86_reg full = full_register(r);
        if (full == X86_REG_ESP)
            stack.clear(); // a stack of its own: what was pushed is out of reach
        else if (full != X86_REG_INVALID)
            regs[full] = unsigned(full) == r ? v : std::nullopt;
    }
    // The address a memory operand names, where its registers are known.
    std::optional<uint32_t> address(const cs_x86_op &op) const {
        if (op.mem.segment != X86_REG_INVALID)
            return std::nullopt;
        uint32_t a = static_cast<uint32_t>(op.mem.disp);
        if (op.mem.base != X86_REG_INVALID) {
            auto b = reg(op.mem.base);
            if (!b)
                return std::nullopt;
            a += *b;
        }
        if (op.mem.index != X86_REG_INVALID) {
            auto x = reg(op.mem.index);
            if (!x)
                return std::nullopt;
            a += *x * static_cast<uint32_t>(op.mem.scale);
        }
        return a;
    }
    std::optional<uint32_t> load(const cs_x86_op &op) const {
        auto a = address(op);
        if (!a)
            return std::nullopt;
        std::vector<unsigned char> b = (*read)(*a, 4);
        if (b.size() < 4)
            return std::nullopt;
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    std::optional<uint32_t> value(const cs_x86_op &op) const {
        switch (op.type) {
        case X86_OP_IMM:
            return static_cast<uint32_t>(op.imm);
        case X86_OP_REG:
            return op.reg == X86_REG_ESP ? std::nullopt : reg(op.reg);
        case X86_OP_MEM:
            return load(op);
        default:
            return std::nullopt;
        }
    }
};

std::string no_call_in(int n) {
    return "it makes no call in its first " + std::to_string(n) + " instructions";
}

bool decode(const Capstone &cs, const ImageReader &read, uint32_t pc, Insn *insn) {
    std::vector<unsigned char> b = read(pc, kMaxInstructionBytes);
    if (b.empty())
        return false;
    const uint8_t *code = b.data();
    size_t size = b.size();
    uint64_t addr = pc;
    insn->i = cs_malloc(cs.h);
    return insn->i && cs_disasm_iter(cs.h, &code, &size, &addr, insn->i);
}

// The register a pc thunk at `target` loads with its return address
// (mov (%esp),%reg; ret), or X86_REG_INVALID.
x86_reg thunk_register(const Capstone &cs, const ImageReader &read, uint32_t target) {
    Insn mov, ret;
    if (!decode(cs, read, target, &mov) || mov.i->id != X86_INS_MOV)
        return X86_REG_INVALID;
    const cs_x86 &x = mov.i->detail->x86;
    if (x.op_count != 2 || x.operands[0].type != X86_OP_REG || x.operands[0].size != 4 ||
        x.operands[1].type != X86_OP_MEM || x.operands[1].mem.base != X86_REG_ESP ||
        x.operands[1].mem.index != X86_REG_INVALID || x.operands[1].mem.disp != 0 ||
        x.operands[1].mem.segment != X86_REG_INVALID)
        return X86_REG_INVALID;
    if (!decode(cs, read, target + mov.i->size, &ret) || ret.i->id != X86_INS_RET ||
        ret.i->detail->x86.op_count != 0)
        return X86_REG_INVALID;
    return full_register(x.operands[0].reg);
}

} // namespace

StartCall main_from_start(uint32_t entry, const ImageReader &read) {
    StartCall r;
    Capstone cs;
    if (!cs.open) {
        r.why = "Capstone cannot decode x86-32";
        return r;
    }
    Machine m;
    m.read = &read;
    uint32_t pc = entry;
    char at[128];
    for (int n = 0; n < kMaxInstructions; n++) {
        // endbr32, which older decoders do not know: a no-op here.
        std::vector<unsigned char> head = read(pc, 4);
        if (head == std::vector<unsigned char>{0xf3, 0x0f, 0x1e, 0xfb}) {
            pc += 4;
            continue;
        }
        Insn insn;
        if (!decode(cs, read, pc, &insn)) {
            snprintf(at, sizeof at, "0x%08x does not decode", pc);
            r.why = at;
            return r;
        }
        const cs_insn &i = *insn.i;
        const cs_x86 &x = i.detail->x86;
        const uint32_t next = pc + i.size;
        const cs_x86_op *op0 = x.op_count > 0 ? &x.operands[0] : nullptr;
        const cs_x86_op *op1 = x.op_count > 1 ? &x.operands[1] : nullptr;
        switch (i.id) {
        case X86_INS_PUSH:
            if (op0 && op0->size == 4)
                m.stack.push_back(m.value(*op0));
            else
                m.stack.push_back(std::nullopt);
            break;
        case X86_INS_POP: {
            std::optional<uint32_t> v;
            if (!m.stack.empty()) {
                v = m.stack.back();
                m.stack.pop_back();
            }
            if (op0 && op0->type == X86_OP_REG)
                m.set(op0->reg, op0->size == 4 ? v : std::nullopt);
            break;
        }
        case X86_INS_MOV:
            if (op0 && op1 && op0->type == X86_OP_REG)
                m.set(op0->reg, op0->size == 4 ? m.value(*op1) : std::nullopt);
            break;
        case X86_INS_LEA:
            if (op0 && op1 && op0->type == X86_OP_REG)
                m.set(op0->reg, m.address(*op1));
            break;
        case X86_INS_XOR:
        case X86_INS_ADD:
        case X86_INS_SUB:
            if (op0 && op1 && op0->type == X86_OP_REG && op0->reg == X86_REG_ESP &&
                op1->type == X86_OP_IMM) {
                if (i.id == X86_INS_XOR) {
                    m.stack.clear();
                    break;
                }
                // The stack pointer moved by a constant: that many words
                // pushed or dropped.
                int32_t words = static_cast<int32_t>(op1->imm) / 4;
                if (i.id == X86_INS_ADD)
                    words = -words;
                for (; words > 0; words--)
                    m.stack.push_back(std::nullopt);
                for (; words < 0 && !m.stack.empty(); words++)
                    m.stack.pop_back();
            } else if (op0 && op1 && op0->type == X86_OP_REG) {
                auto a = m.reg(full_register(op0->reg));
                auto b = m.value(*op1);
                std::optional<uint32_t> v;
                if (i.id == X86_INS_XOR && op1->type == X86_OP_REG && op1->reg == op0->reg)
                    v = 0;
                else if (a && b && op0->size == 4)
                    v = i.id == X86_INS_XOR ? *a ^ *b : i.id == X86_INS_ADD ? *a + *b : *a - *b;
                m.set(op0->reg, v);
            }
            break;
        case X86_INS_CALL: {
            if (!op0 || op0->type != X86_OP_IMM) {
                snprintf(at, sizeof at, "it calls through a pointer at 0x%08x", pc);
                r.why = at;
                return r;
            }
            const uint32_t target = static_cast<uint32_t>(op0->imm);
            if (target == next) {
                // call 1f; 1: pop %reg: the address of the next
                // instruction, pushed.
                m.stack.push_back(next);
                break;
            }
            x86_reg thunk = thunk_register(cs, read, target);
            if (thunk != X86_REG_INVALID) {
                m.regs[thunk] = next;
                break;
            }
            r.routine = target;
            if (m.stack.empty() || !m.stack.back()) {
                snprintf(at, sizeof at, "what it hands to 0x%08x is not an address it sets",
                         target);
                r.why = at;
                return r;
            }
            r.found = true;
            r.main = *m.stack.back();
            return r;
        }
        case X86_INS_JMP:
        case X86_INS_RET:
        case X86_INS_HLT:
        case X86_INS_INT:
        case X86_INS_SYSENTER:
            snprintf(at, sizeof at, "it ends at 0x%08x (%s) without a call", pc, i.mnemonic);
            r.why = at;
            return r;
        default: {
            // Anything else: what it writes is no longer known.
            cs_regs read_regs, written;
            uint8_t nread = 0, nwritten = 0;
            if (cs_regs_access(cs.h, &i, read_regs, &nread, written, &nwritten) == CS_ERR_OK)
                for (uint8_t k = 0; k < nwritten; k++)
                    m.set(written[k], std::nullopt);
            break;
        }
        }
        pc = next;
    }
    r.why = no_call_in(kMaxInstructions);
    return r;
}

#else

StartCall main_from_start(uint32_t, const ImageReader &) {
    StartCall r;
    r.why = "orvik was built without Capstone, which decodes it";
    return r;
}

#endif

namespace {

bool executable_address(Elf *elf, uint32_t addr) {
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) && sh.sh_type == SHT_PROGBITS && (sh.sh_flags & SHF_EXECINSTR) &&
            addr >= sh.sh_addr && addr < sh.sh_addr + sh.sh_size)
            return true;
    }
    return false;
}

// The imported function whose PLT entry is at `addr` (jmp *SLOT, or
// jmp *OFF(%ebx), after an endbr32), or "" when `addr` is no PLT entry.
std::string plt_function(Elf *elf, uint32_t addr) {
    size_t shstrndx = 0;
    if (elf_getshdrstrndx(elf, &shstrndx) != 0)
        return "";
    uint32_t got = 0;
    std::vector<std::pair<uint32_t, std::string>> slots; // GOT slot, name
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh))
            continue;
        const char *name = elf_strptr(elf, shstrndx, sh.sh_name);
        if (name && !strcmp(name, ".got.plt"))
            got = static_cast<uint32_t>(sh.sh_addr);
        if (sh.sh_type != SHT_REL || !sh.sh_entsize)
            continue;
        Elf_Scn *symscn = elf_getscn(elf, sh.sh_link);
        GElf_Shdr symsh;
        Elf_Data *rels = elf_getdata(scn, nullptr);
        Elf_Data *syms = symscn ? elf_getdata(symscn, nullptr) : nullptr;
        if (!rels || !syms || !gelf_getshdr(symscn, &symsh))
            continue;
        for (size_t i = 0; i < sh.sh_size / sh.sh_entsize; i++) {
            GElf_Rel rel;
            GElf_Sym sym;
            if (!gelf_getrel(rels, static_cast<int>(i), &rel) ||
                !gelf_getsym(syms, static_cast<int>(GELF_R_SYM(rel.r_info)), &sym))
                continue;
            const char *s = elf_strptr(elf, symsh.sh_link, sym.st_name);
            if (s)
                slots.push_back({static_cast<uint32_t>(rel.r_offset), s});
        }
    }
    std::vector<unsigned char> b = image_bytes(elf, addr, 10);
    size_t at = 0;
    if (b.size() >= 4 && b[0] == 0xf3 && b[1] == 0x0f && b[2] == 0x1e && b[3] == 0xfb)
        at = 4;
    if (b.size() < at + 6 || b[at] != 0xff)
        return "";
    uint32_t disp = uint32_t(b[at + 2]) | uint32_t(b[at + 3]) << 8 | uint32_t(b[at + 4]) << 16 |
                    uint32_t(b[at + 5]) << 24;
    uint32_t slot;
    if (b[at + 1] == 0x25) // jmp *SLOT
        slot = disp;
    else if (b[at + 1] == 0xa3 && got) // jmp *OFF(%ebx), %ebx holding .got.plt
        slot = got + disp;
    else
        return "";
    for (const auto &[off, name] : slots)
        if (off == slot)
            return name;
    return "";
}

} // namespace

uint32_t find_main(Elf *elf, uint32_t entry, std::string *why) {
    char at[16];
    snprintf(at, sizeof at, "0x%08x", entry);
    StartCall c =
        main_from_start(entry, [elf](uint32_t a, uint32_t n) { return image_bytes(elf, a, n); });
    if (!c.found) {
        *why =
            "its entry point " + std::string(at) + " is not a start routine orvik knows: " + c.why;
        return 0;
    }
    std::string routine = plt_function(elf, c.routine);
    if (!routine.empty() && routine != "__libc_start_main") {
        *why =
            "its entry point " + std::string(at) + " calls " + routine + ", not __libc_start_main";
        return 0;
    }
    if (!executable_address(elf, c.main)) {
        char m[16];
        snprintf(m, sizeof m, "0x%08x", c.main);
        *why = "what its entry point " + std::string(at) + " hands to the C library as main, " + m +
               ", is not in its code";
        return 0;
    }
    return c.main;
}

} // namespace host::program
