// Deciding what may be patched: every instruction of the function decoded
// with Capstone, the instructions at the probed address sorted by what
// running them elsewhere does to them.
#include <capstone/capstone.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/patch/decode.h"
#include "host/patch/patch.h"

namespace host::patch {

namespace {

using detail::is_legacy_prefix;
using detail::le32;

// What an instruction is, for deciding where it may run.
enum class Kind : uint8_t {
    plain,         // position-independent
    jmp,           // jmp rel8/rel32
    jcc,           // jcc rel8/rel32
    call,          // call rel32
    loop,          // loop, loope, loopne, jecxz (rel8)
    jmp_indirect,  // jmp *x
    call_indirect, // call *x (ff /2), relocatable
    ret,           // ret, ret $n
    far_jump,      // ljmp
    stop,          // cannot run anywhere but where it is
};

// classify() fills this except addr and target, which decode_at() sets afterwards. target and rel
// mean something only for jmp, jcc, call and loop, and stay 0 for the other kinds. cond is the
// condition number of a jcc (0 to 15) but the whole opcode byte of a loop (0xe0 to 0xe3), which
// relocate() emits again.
struct Decoded {
    uint32_t addr = 0;
    uint8_t size = 0;
    uint8_t prefixes = 0;
    Kind kind = Kind::plain;
    uint8_t cond = 0;
    bool size_prefix = false; // 0x66 or 0x67
    bool odd_prefix = false;  // on a branch, a prefix other than a hint or bnd
    int32_t rel = 0;
    uint32_t target = 0;
    char mnemonic[CS_MNEMONIC_SIZE] = {};
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Owns a handle and one instruction buffer that the next decode() overwrites, so classify() copies
// out what is needed at once. Copying is deleted because two owners would free the same handle.
class Capstone {
public:
    Capstone() {
        // Capstone sorts its instruction tables at the first decoding, with
        // no lock of its own: the first one happens once, here, before any
        // other thread decodes.
        static std::once_flag tables;
        std::call_once(tables, [] {
            csh h;
            if (cs_open(CS_ARCH_X86, CS_MODE_32, &h) != CS_ERR_OK)
                return;
            cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
            const uint8_t nop = 0x90;
            cs_insn *insn = nullptr;
            size_t n = cs_disasm(h, &nop, 1, 0, 1, &insn);
            if (n)
                cs_free(insn, n);
            cs_close(&h);
        });
        // After a failure handle_ is 0 and insn_ null, so the destructor skips both. decode() does
        // not check, so callers must ask ready() first.
        if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) != CS_ERR_OK) {
            handle_ = 0;
            return;
        }
        // Detail must be on before cs_malloc(), which allocates the detail part of the buffer only
        // then; cs_insn_group() in classify() reads the groups from it.
        cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
        insn_ = cs_malloc(handle_);
    }
    ~Capstone() {
        if (insn_)
            cs_free(insn_, 1);
        if (handle_)
            cs_close(&handle_);
    }
    Capstone(const Capstone &) = delete;
    Capstone &operator=(const Capstone &) = delete;

    bool ready() const { return insn_ != nullptr; }

    // Decodes the instruction at `code` (n bytes available) as at `addr`.
    bool decode(const uint8_t *code, size_t n, uint32_t addr, Decoded *d) {
        const uint8_t *p = code;
        size_t left = n;
        uint64_t at = addr;
        if (!cs_disasm_iter(handle_, &p, &left, &at, insn_))
            return false;
        // A branch whose bytes do not have the length Capstone found is
        // not one whose target is known here: not decoded.
        return classify(code, d);
    }

private:
    bool classify(const uint8_t *code, Decoded *d) const;

    csh handle_ = 0;
    cs_insn *insn_ = nullptr;
};

// Sorts by raw bytes first, because a direct branch needs its displacement read out, then by
// Capstone's instruction id, then by its groups. What none of these catches stays plain. The
// result is false only when the length of a direct branch does not add up.
bool Capstone::classify(const uint8_t *code, Decoded *d) const {
    const cs_insn &in = *insn_;
    *d = Decoded{};
    d->size = static_cast<uint8_t>(in.size);
    snprintf(d->mnemonic, sizeof d->mnemonic, "%s", in.mnemonic);

    size_t np = 0;
    bool other_prefix = false; // not a branch hint or bnd
    bool lock_or_rep = false;
    bool opsize = false;       // 0x66: a 16-bit displacement and target
    while (np < in.size && is_legacy_prefix(code[np])) {
        uint8_t b = code[np];
        if (b == 0x66)
            opsize = true;
        // Hints (0x2e, 0x3e) and bnd (0xf2) can be dropped when a branch is rewritten; another
        // prefix on a branch makes unrunnable() refuse it.
        if (b == 0x66 || b == 0x67)
            d->size_prefix = true;
        else if (b != 0x2e && b != 0x3e && b != 0xf2)
            other_prefix = true;
        if (b == 0xf0 || b == 0xf3)
            lock_or_rep = true;
        ++np;
    }
    d->prefixes = static_cast<uint8_t>(np);
    const uint8_t b0 = np < in.size ? code[np] : 0;
    const uint8_t b1 = np + 1 < in.size ? code[np + 1] : 0;

    // Reads the displacement from the last rel_len bytes, sign-extended: eb fe gives rel -2. The
    // lengths must add up to the size, as for 66 e9 with a 16-bit displacement: 1 + 1 + 2 = 4.
    auto relative = [&](Kind k, uint8_t cond, size_t opcode_len, size_t rel_len) {
        if (np + opcode_len + rel_len != in.size)
            return false;
        const uint8_t *r = code + in.size - rel_len;
        d->rel = rel_len == 1   ? static_cast<int8_t>(r[0])
                 : rel_len == 2 ? static_cast<int16_t>(r[0] | r[1] << 8)
                                : le32(r);
        d->kind = k;
        d->cond = cond;
        d->odd_prefix = other_prefix;
        return true;
    };
    const size_t rel_full = opsize ? 2 : 4;
    if (b0 == 0xeb)
        return relative(Kind::jmp, 0, 1, 1);
    if (b0 == 0xe9)
        return relative(Kind::jmp, 0, 1, rel_full);
    // Short and long forms give the same cond: 74 and 0f 84 both give 4, which relocate() writes
    // as 0x80 | 4.
    if (b0 >= 0x70 && b0 <= 0x7f)
        return relative(Kind::jcc, b0 & 0x0f, 1, 1);
    if (b0 == 0x0f && b1 >= 0x80 && b1 <= 0x8f)
        return relative(Kind::jcc, b1 & 0x0f, 2, rel_full);
    if (b0 == 0xe8)
        return relative(Kind::call, 0, 1, rel_full);
    if (b0 >= 0xe0 && b0 <= 0xe3)
        return relative(Kind::loop, b0, 1, 1);

    switch (in.id) {
    case X86_INS_JMP:
        d->kind = Kind::jmp_indirect;
        return true;
    case X86_INS_CALL:
        d->kind = Kind::call_indirect;
        // ff /2 with the ModRM byte right after the opcode; a segment
        // prefix (call *%gs:0x10) is kept as it is.
        if (b0 != 0xff || ((b1 >> 3) & 7) != 2 || lock_or_rep || d->size_prefix)
            d->kind = Kind::stop;
        else if ((b1 >> 6) == 3 && (b1 & 7) == 4)
            d->kind = Kind::stop; // call *%esp: the push would move its target
        return true;
    case X86_INS_RET:
        d->kind = Kind::ret;
        return true;
    case X86_INS_LJMP:
        d->kind = Kind::far_jump;
        return true;
    // Several of these depend on where they run: int3 reports its own address, lcall pushes the
    // address after itself, and xbegin holds a relative abort address.
    case X86_INS_INT3:
    case X86_INS_INT:
    case X86_INS_INTO:
    case X86_INS_INT1:
    case X86_INS_SYSENTER:
    case X86_INS_SYSEXIT:
    case X86_INS_SYSCALL:
    case X86_INS_UD0:
    case X86_INS_UD2:
    case X86_INS_UD2B:
    case X86_INS_HLT:
    case X86_INS_XBEGIN:
    case X86_INS_LCALL:
    case X86_INS_RETF:
    case X86_INS_IRET:
    case X86_INS_IRETD:
    case X86_INS_BOUND:
        d->kind = Kind::stop;
        return true;
    default:
        break;
    }
    if (cs_insn_group(handle_, insn_, CS_GRP_INT) || cs_insn_group(handle_, insn_, CS_GRP_IRET) ||
        cs_insn_group(handle_, insn_, CS_GRP_PRIVILEGE))
        d->kind = Kind::stop;
    else if (cs_insn_group(handle_, insn_, CS_GRP_JUMP) ||
             cs_insn_group(handle_, insn_, CS_GRP_CALL) ||
             cs_insn_group(handle_, insn_, CS_GRP_RET))
        d->kind = Kind::stop; // a transfer of a form not known here
    return true;
}

// addr is set after decode(), because classify() resets the whole struct. The target counts from
// the end of the instruction and wraps at 32 bits: eb fe at 0x1000 gives 0x1000 + 2 - 2 = 0x1000.
bool decode_at(Capstone &cs, const uint8_t *code, size_t n, uint32_t addr, Decoded *d) {
    if (!cs.decode(code, n, addr, d))
        return false;
    d->addr = addr;
    if (d->kind == Kind::jmp || d->kind == Kind::jcc || d->kind == Kind::call ||
        d->kind == Kind::loop)
        d->target = addr + d->size + static_cast<uint32_t>(d->rel);
    return true;
}

bool is_branch(Kind k) {
    return k == Kind::jmp || k == Kind::jcc || k == Kind::call || k == Kind::loop;
}

// Why `d` cannot be displaced at all, or "".
std::string unrunnable(const Decoded &d) {
    if (d.kind == Kind::stop || d.kind == Kind::far_jump)
        return format("%s at 0x%x cannot run elsewhere", d.mnemonic, d.addr);
    // relocate() writes a branch anew from its opcode and target, without prefixes, so a prefix
    // that changes its meaning would be lost.
    if (is_branch(d.kind) && (d.size_prefix || d.odd_prefix))
        return format("prefixed %s at 0x%x", d.mnemonic, d.addr);
    return {};
}

Insn to_insn(const Decoded &d) {
    Insn i;
    i.addr = d.addr;
    i.size = d.size;
    i.target = d.target;
    i.cond = d.cond;
    switch (d.kind) {
    case Kind::jmp: i.op = Op::jmp; break;
    case Kind::jcc: i.op = Op::jcc; break;
    case Kind::call: i.op = Op::call; break;
    case Kind::call_indirect: i.op = Op::call_indirect; break;
    case Kind::loop: i.op = Op::loop; break;
    // plain and ret run from their own bytes, and so does an indirect jmp, which plan_one()
    // accepts. stop and far_jump do not get here: both planners call unrunnable() first.
    default: i.op = Op::copy; break;
    }
    return i;
}

Planned refuse(std::string why) {
    Planned r;
    r.why = std::move(why);
    return r;
}

// Decodes in one sweep from f.start, so the instructions come out sorted and without gaps, which
// plan() relies on to find addr. `code` must hold the whole extent, starting with the byte at
// f.start. One undecodable instruction fails the function.
bool decode_function(const uint8_t *code, Extent f, std::vector<Decoded> *out,
                     std::string *why) {
    Capstone cs;
    if (!cs.ready()) {
        *why = "no disassembler";
        return false;
    }
    out->clear();
    for (uint32_t a = f.start; a < f.end;) {
        Decoded d;
        if (!decode_at(cs, code + (a - f.start), f.end - a, a, &d)) {
            *why = format("cannot decode at 0x%x", a);
            return false;
        }
        out->push_back(d);
        a += d.size;
    }
    return true;
}

} // namespace

// An address in the middle of an instruction answers Start::other, as a non-branch does; so do
// indirect jumps and ret.
detail::Start detail::start_at(const uint8_t *code, Extent f, uint32_t addr) {
    std::vector<Decoded> insns;
    std::string why;
    if (!decode_function(code, f, &insns, &why))
        return Start::undecoded;
    for (const Decoded &d : insns)
        if (d.addr == addr)
            return is_branch(d.kind) ? Start::branch : Start::other;
    return Start::other;
}

Extent plan_bytes(Extent function) { return function; }

// Enough bytes for the longest instruction, cut at the end of the function when addr lies in it.
// Near the top of the address space the sum wraps below addr and is clamped.
Extent plan_one_bytes(uint32_t addr, std::optional<Extent> function) {
    uint32_t end = addr + static_cast<uint32_t>(INSN_MAX);
    if (end < addr)
        end = UINT32_MAX;
    if (function && function->contains(addr) && function->end < end)
        end = function->end;
    return {addr, end};
}

// Displaces whole instructions from addr until they cover JUMP_SIZE bytes, and refuses with a
// reason when one cannot move or when a branch is found that enters the covered bytes past addr.
Planned plan(const uint8_t *code, Extent f, uint32_t addr, const CodeFile *file, uint32_t bias) {
    if (!f.contains(addr))
        return refuse(format("0x%x is outside the function", addr));
    std::vector<Decoded> insns;
    std::string why;
    if (!decode_function(code, f, &insns, &why))
        return refuse(why);

    // The list is sorted, so an addr inside an instruction stops the scan at the one after it and
    // is refused.
    size_t first = 0;
    while (first < insns.size() && insns[first].addr < addr)
        ++first;
    if (first == insns.size() || insns[first].addr != addr)
        return refuse(format("0x%x is not an instruction boundary", addr));

    // The whole function is checked, not just the displaced part: the target of an indirect jump
    // is unknown, and a size prefix makes the computed target unreliable.
    for (const Decoded &d : insns) {
        if (d.kind == Kind::jmp_indirect || d.kind == Kind::far_jump)
            return refuse(format("indirect jump at 0x%x", d.addr));
        if (is_branch(d.kind) && d.size_prefix)
            return refuse(format("%s with a size prefix at 0x%x", d.mnemonic, d.addr));
    }

    Planned r;
    Plan &p = r.plan;
    p.addr = addr;
    size_t length = 0;
    size_t i = first;
    // length can pass JUMP_SIZE: with a jump of 5 bytes, instructions of 1, 2 and 3 bytes give 6.
    // i ends one past the last displaced instruction.
    for (; length < JUMP_SIZE; ++i) {
        if (i == insns.size())
            return refuse(format("the function ends %zu bytes after 0x%x", length, addr));
        const Decoded &d = insns[i];
        std::string bad = unrunnable(d);
        if (!bad.empty())
            return refuse(bad);
        p.insns[p.count++] = to_insn(d);
        length += d.size;
    }
    p.length = static_cast<uint8_t>(length);
    memcpy(p.bytes.data(), code + (addr - f.start), length);

    // Only the last displaced instruction may call or end the flow.
    for (size_t k = first; k + 1 < i; ++k) {
        const Decoded &d = insns[k];
        // relocate() pushes the original address after the call. For the last instruction that is
        // where the patch resumes; for an earlier one the callee would return into the overwritten
        // bytes.
        if (d.kind == Kind::call || d.kind == Kind::call_indirect)
            return refuse(format("call at 0x%x is not the last displaced instruction", d.addr));
        if (d.kind == Kind::jmp || d.kind == Kind::ret)
            return refuse(format("%s at 0x%x is not the last displaced instruction",
                                 d.mnemonic, d.addr));
    }

    for (const Decoded &d : insns)
        if (is_branch(d.kind) && p.inside(d.target))
            return refuse(format("branch at 0x%x lands inside", d.addr));
    // The function's own branches are checked above; this asks the file for others. The range
    // starts at addr + 1, since a branch to addr itself meets the start of the patch.
    if (file) {
        if (auto from = file->far_branch_into(addr + 1, p.resume(), f, bias))
            return refuse(format("branch at 0x%x lands inside", *from));
    }
    return r;
}

// Moves a single instruction, so it makes no check for branches landing inside. `code` points at
// addr itself, not at the start of a function, and the length may be less than JUMP_SIZE.
Planned plan_one(const uint8_t *code, size_t n, uint32_t addr) {
    Capstone cs;
    if (!cs.ready())
        return refuse("no disassembler");
    Decoded d;
    if (!decode_at(cs, code, n, addr, &d))
        return refuse(format("cannot decode at 0x%x", addr));
    std::string bad = unrunnable(d);
    if (!bad.empty())
        return refuse(bad);
    Planned r;
    r.plan.addr = addr;
    r.plan.length = d.size;
    r.plan.count = 1;
    r.plan.insns[0] = to_insn(d);
    memcpy(r.plan.bytes.data(), code, d.size);
    return r;
}

} // namespace host::patch
