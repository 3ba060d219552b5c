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

// `call *x` (prefixes, ff, ModRM with reg 2, SIB, displacement) rewritten
// as `jmp *x` (reg 4) to run after a push: an operand based on %esp gets 4
// more displacement. The plan refused call *%esp.
void indirect_jmp(std::vector<uint8_t> &out, const uint8_t *in, size_t size) {
    size_t p = 0;
    while (p < size && is_legacy_prefix(in[p]))
        out.push_back(in[p++]);
    out.push_back(0xff); // in[p]
    uint8_t modrm = in[p + 1];
    uint8_t mod = modrm >> 6, rm = modrm & 7;
    modrm = static_cast<uint8_t>((modrm & 0xc7) | (4 << 3));
    const uint8_t *rest = in + p + 2; // SIB and displacement
    size_t rest_len = size - (p + 2);
    bool esp_based = mod != 3 && rm == 4 && (rest[0] & 7) == 4;
    if (!esp_based) {
        out.push_back(modrm);
        out.insert(out.end(), rest, rest + rest_len);
        return;
    }
    uint8_t sib = rest[0];
    int32_t disp = 0;
    if (mod == 1)
        disp = static_cast<int8_t>(rest[1]);
    else if (mod == 2)
        disp = le32(rest + 1);
    disp += 4;
    if (disp >= -128 && disp <= 127) {
        out.push_back(static_cast<uint8_t>((modrm & 0x3f) | (1 << 6)));
        out.push_back(sib);
        out.push_back(static_cast<uint8_t>(disp));
    } else {
        out.push_back(static_cast<uint8_t>((modrm & 0x3f) | (2 << 6)));
        out.push_back(sib);
        put32(out, static_cast<uint32_t>(disp));
    }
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
            indirect_jmp(out, bytes, i.size);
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
    return r;
}

size_t relocated_size(const Plan &p) { return relocate(p, 0).code.size(); }

} // namespace host::patch
