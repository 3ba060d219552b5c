// How a function's calls end, read from its code: the `ret $N` forms
// that can pop a call of it (calls.h says why they are needed). Pure
// functions of the code they are given; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "host/calls.h"

namespace host {

// A function's code: its extent [start, end) and its bytes as the program
// has them (no patches of ours).
struct FunctionCode {
    uint32_t start = 0, end = 0;
    std::vector<uint8_t> bytes;
};
// The function that holds `addr`, if one is known there.
using FindFunction = std::function<std::optional<FunctionCode>(uint32_t addr)>;

// Whether this build decodes x86 (with Capstone). Without it every
// function's pops are unknown.
bool exits_decodable();

// The pops of the returns that can end a call entered at `entry`: every
// `ret` and `ret $N` of its function, decoded linearly from its start, and
// of the functions it leaves by a direct jump (a tail call, its part moved
// out of line), followed as far as they go. Unknown besides when the code
// is not found or does not decode, or an exit cannot be followed: a jump
// through a register or memory that is no jump table (`jmp *T(,%r,4)`),
// a far return, an iret. With where those jumps go: the functions a call
// of it may go on in.
Pops exit_pops(uint32_t entry, const FindFunction &find);

// What the first `ret` of the n bytes at `addr` pops (its N), decoding
// from their first byte; nullopt when none decodes there.
std::optional<uint16_t> first_ret_pop(const uint8_t *code, size_t n, uint32_t addr);

} // namespace host
