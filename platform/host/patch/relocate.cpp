// Writing the displaced instructions of a plan for another address.
#include <cstring>

#include "host/patch/decode.h"
#include "host/patch/patch.h"

namespace host::patch {

namespace {

using detail::is_legacy_prefix;
using detail::le32;

void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The rel32 field of a branch to `target`, appended last: the branch
// ends right after it.
void rel32_to(std::vector<uint8_t> &out, uint32_t dest, uint32_t target) {
    put32(out, target - (dest + static_cast<uint32_t>(out.size()) + 4));
}

void jmp_to(std::vector<uint8_t> &out, uint32_t dest, uint32_t target) {
    out.push_back(0xe9);
    rel32_to(out, dest, target);
}

// The prefixes of an instruction with each repeated one dropped: the
// processor takes the last of a group, and the last occurrence of each
// byte keeps its place among the others.
std::vector<uint8_t> distinct_prefixes(const uint8_t *in, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) {
        bool later = false;
        for (size_t j = i + 1; j < n; ++j)
            later = later || in[j] == in[i];
        if (!later)
            out.push_back(in[i]);
    }
    return out;
}

// `call *x` (prefixes, ff, ModRM with reg 2, SIB, displacement) rewritten
// as `jmp *x` (reg 4) to run after a push: an operand based on %esp gets 4
// more displacement, computed as the processor adds addresses (modulo
// 2^32). The plan refused call *%esp. False when the jump would be longer
// than an instruction may be.
bool indirect_jmp(std::vector<uint8_t> &out, const uint8_t *in, size_t size) {
    size_t p = 0;
    while (p < size && is_legacy_prefix(in[p]))
        ++p;
    std::vector<uint8_t> insn(in, in + p);
    insn.push_back(0xff); // in[p]
    uint8_t modrm = in[p + 1];
    uint8_t mod = modrm >> 6, rm = modrm & 7;
    modrm = static_cast<uint8_t>((modrm & 0xc7) | (4 << 3));
    const uint8_t *rest = in + p + 2; // SIB and displacement
    size_t rest_len = size - (p + 2);
    bool esp_based = mod != 3 && rm == 4 && (rest[0] & 7) == 4;
    if (!esp_based) {
        insn.push_back(modrm);
        insn.insert(insn.end(), rest, rest + rest_len);
    } else {
        uint8_t sib = rest[0];
        uint32_t disp = 0;
        if (mod == 1)
            disp = static_cast<uint32_t>(static_cast<int8_t>(rest[1]));
        else if (mod == 2)
            disp = static_cast<uint32_t>(le32(rest + 1));
        disp += 4;
        const int32_t sdisp = static_cast<int32_t>(disp);
        if (sdisp >= -128 && sdisp <= 127) {
            insn.push_back(static_cast<uint8_t>((modrm & 0x3f) | (1 << 6)));
            insn.push_back(sib);
            insn.push_back(static_cast<uint8_t>(disp));
        } else {
            insn.push_back(static_cast<uint8_t>((modrm & 0x3f) | (2 << 6)));
            insn.push_back(sib);
            put32(insn, disp);
        }
    }
    if (insn.size() > INSN_MAX) {
        // Longer than the processor takes: without the repeated prefixes.
        std::vector<uint8_t> pre = distinct_prefixes(in, p);
        insn.erase(insn.begin(), insn.begin() + long(p));
        insn.insert(insn.begin(), pre.begin(), pre.end());
    }
    if (insn.size() > INSN_MAX)
        return false;
    out.insert(out.end(), insn.begin(), insn.end());
    return true;
}

} // namespace

Relocated relocate(const Plan &p, uint32_t dest) {
    Relocated r;
    std::vector<uint8_t> &out = r.code;
    out.reserve(RELOCATED_MAX);
    size_t offset = 0;
    for (size_t k = 0; k < p.count; ++k) {
        const Insn &i = p.insns[k];
        const uint8_t *bytes = p.bytes.data() + offset;
        offset += i.size;
        r.starts[k] = static_cast<uint8_t>(out.size());
        const uint32_t next = i.addr + i.size;
        switch (i.op) {
        case Op::copy:
            out.insert(out.end(), bytes, bytes + i.size);
            break;
        case Op::jmp:
            jmp_to(out, dest, i.target);
            break;
        case Op::jcc:
            out.push_back(0x0f);
            out.push_back(static_cast<uint8_t>(0x80 | i.cond));
            rel32_to(out, dest, i.target);
            break;
        case Op::call:
            out.push_back(0x68); // push $next
            put32(out, next);
            jmp_to(out, dest, i.target);
            break;
        case Op::call_indirect:
            out.push_back(0x68);
            put32(out, next);
            if (!indirect_jmp(out, bytes, i.size))
                r.ok = false;
            break;
        case Op::loop:
            // loop taken; jmp not_taken; taken: jmp target; not_taken:
            out.push_back(i.cond);
            out.push_back(0x02);
            out.push_back(0xeb);
            out.push_back(0x05);
            jmp_to(out, dest, i.target);
            break;
        }
    }
    jmp_to(out, dest, p.resume());
    if (out.size() > RELOCATED_MAX)
        r.ok = false;
    return r;
}

size_t relocated_size(const Plan &p) { return relocate(p, 0).code.size(); }

} // namespace host::patch
