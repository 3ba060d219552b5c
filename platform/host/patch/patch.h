// What may be patched, and the code that runs the patched instructions
// elsewhere: the analysis and relocation behind inline probes in 32-bit x86
// processes.
//
// An inline probe replaces the instructions at an address with a 5-byte
// `jmp rel32` into a stub. The stub runs the displaced instructions,
// relocated, and jumps back to the first original instruction after them.
// `plan` decides whether that is safe at an address and which instructions
// it displaces; `relocate` writes their relocated form for a given place.
// `plan_one` does the same for one instruction, run out of line after a
// breakpoint. `CodeFile` finds the function around an address in an ELF
// file (its symbols, else its call frame information), which `plan` needs.
//
// Who supplies what:
// - `plan` reads the bytes of the whole function (`plan_bytes`), as the
//   program has them, with every earlier patch and breakpoint undone; a
//   `CodeFile` also reads them from the file (`CodeFile::read`).
// - The caller checks what the bytes cannot show: that no thread's
//   instruction pointer (also one saved in a signal frame) lies strictly
//   inside a planned range (`Plan::inside`), and that two planned ranges do
//   not overlap. The page at `dest` must be executable and the relocated
//   code must stay there while any thread may run it.
//
// What a plan guarantees (x86-32 has no ip-relative data addressing, so
// only branches and the return addresses of calls depend on where code
// runs):
// - the displaced instructions are whole, decoded instructions of the
//   function, cover at least 5 bytes and end inside it;
// - the whole function decodes linearly from its start, and `addr` is one
//   of its instruction boundaries;
// - no direct branch of the function (jmp, jcc, call, loop, jecxz) lands
//   strictly inside the displaced bytes (landing on `addr` is fine), and,
//   when a `CodeFile` is given, no rel32 jmp, jcc or call anywhere else in
//   the file's code does either (the cold part of a function split by the
//   compiler jumps back into it; see `CodeFile::far_branch_into`);
// - the function has no indirect jump (a jump table may lead into the
//   displaced bytes);
// - only the last displaced instruction may be a call (its return address
//   must be the resume address) or end the flow (jmp, ret: the bytes after
//   one are reached only by jumps that may not be visible, such as
//   exception landing pads);
// - no displaced instruction is one whose effect depends on the address it
//   runs at beyond what `relocate` rewrites: int3, int, into, int1,
//   sysenter, syscall, privileged instructions, ud0/ud1/ud2, hlt, bound,
//   far jumps, calls and returns, iret, xbegin, `call *%esp`, and branches
//   with an operand- or address-size prefix (16-bit targets, cx counts) are
//   refused; a function with such a branch anywhere is refused too.
//
// What no plan can see: an entry into the displaced bytes that is no
// direct branch, such as a jump computed in another function, or an
// exception landing pad (the unwinder jumps to it; the compiler puts it
// after a jmp or ret, or in the cold part, and a jmp or ret must be the
// last displaced instruction, so only a pad that straight-line code falls
// into could start inside), code that reads its own bytes, and threads or
// signal frames already inside the displaced bytes (the caller's check).
//
// `plan_one` needs none of the function-wide checks: the one instruction
// runs out of line while the breakpoint stays in place, so nothing else
// changes; only the instructions above that cannot run elsewhere are
// refused.
//
// Relocation: relative branches get rel32 forms (`jmp`, `jcc`); a `call`
// becomes `push $return; jmp target` (the return address on the stack is
// the original one, so unwinders and return probes see the caller's code),
// an indirect `call *x` becomes `push $return; jmp *x` with an %esp-based
// operand adjusted for the push; `loop`/`jecxz` go through a short
// trampoline; everything else is copied as is. The code ends with a
// `jmp` to `Plan::resume()`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::patch {

// [start, end) in the process's addresses.
struct Extent {
    uint32_t start = 0;
    uint32_t end = 0;

    uint32_t size() const { return end - start; }
    bool contains(uint32_t a) const { return a >= start && a < end; }
    bool operator==(const Extent &) const = default;
};

// Bytes of the jump that replaces the displaced instructions.
constexpr size_t JUMP_SIZE = 5;
// Longest x86 instruction.
constexpr size_t INSN_MAX = 15;
// Most instructions and bytes a plan displaces.
constexpr size_t DISPLACED_INSNS_MAX = JUMP_SIZE;
constexpr size_t DISPLACED_MAX = JUMP_SIZE - 1 + INSN_MAX;
// Longest relocated code, with room to spare: at most four one-byte
// instructions and one of up to 15 bytes that grows by at most 8 (`call
// *disp8(%esp)` becomes a push and `jmp *disp32(%esp)`), and the jump back.
constexpr size_t RELOCATED_MAX = 64;

// What relocation does with one displaced instruction.
enum class Op : uint8_t {
    copy,          // position-independent: copied as is
    jmp,           // jmp rel8/rel32: jmp rel32 to `target`
    jcc,           // jcc rel8/rel32: jcc rel32 to `target` (`cond`)
    call,          // call rel32: push $next; jmp target
    call_indirect, // call *x: push $next; jmp *x
    loop,          // loop/loope/loopne/jecxz: through a trampoline
};

struct Insn {
    uint32_t addr = 0;
    uint8_t size = 0;
    Op op = Op::copy;
    uint8_t cond = 0; // jcc: the condition (low nibble of the opcode); loop: its opcode
    uint32_t target = 0;
};

struct Plan {
    uint32_t addr = 0;   // where the jump goes
    uint8_t length = 0;  // bytes displaced: [addr, addr + length)
    uint8_t count = 0;   // instructions displaced
    std::array<Insn, DISPLACED_INSNS_MAX> insns{};
    std::array<uint8_t, DISPLACED_MAX> bytes{}; // the displaced original bytes

    uint32_t resume() const { return addr + length; }
    // A thread stopped at `ip` would resume in the middle of the jump.
    bool inside(uint32_t ip) const { return ip > addr && ip < resume(); }
};

// A plan, or why there is none (a few words and an address, for a
// diagnostics column).
struct Planned {
    Plan plan;
    std::string why;

    bool ok() const { return why.empty(); }
};

class CodeFile;

// The bytes `plan` reads: the whole function.
Extent plan_bytes(Extent function);
// The bytes `plan_one` reads at `addr` (up to INSN_MAX, not past the end of
// the function when one is known).
Extent plan_one_bytes(uint32_t addr, std::optional<Extent> function = std::nullopt);

// Whether the instructions at `addr` in `function` may be replaced by a
// jump. `code` holds the function's bytes (`plan_bytes`). With `file` (the
// file the function is in, mapped at `bias`), rel32 branches from the
// rest of the file's code are checked too.
Planned plan(const uint8_t *code, Extent function, uint32_t addr, const CodeFile *file = nullptr,
             uint32_t bias = 0);

// Whether the one instruction at `addr` may run elsewhere. `code` holds `n`
// bytes from `addr` (`plan_one_bytes`).
Planned plan_one(const uint8_t *code, size_t n, uint32_t addr);

// The displaced instructions of `p`, rewritten to run at `dest`, then a
// jump to p.resume(). Cannot fail for a plan that `plan` or `plan_one` made.
struct Relocated {
    std::vector<uint8_t> code;
    // Offset in `code` of each displaced instruction's rewritten form.
    std::array<uint8_t, DISPLACED_INSNS_MAX> starts{};
};
Relocated relocate(const Plan &p, uint32_t dest);
// The size of relocate(p, dest).code, which does not depend on dest.
size_t relocated_size(const Plan &p);

// A function found around an address.
struct Function {
    enum class Source : uint8_t { symbol, frame_info };

    Extent extent;
    Source source = Source::symbol;
    std::string name; // the symbol's, empty from frame information
};

// One 32-bit x86 ELF file's code as the lookups see it: its executable
// segments, the FUNC symbols with a size of .symtab and .dynsym, and its
// call frame information (.eh_frame, .debug_frame). Addresses in and out
// are the process's: the file's own plus `bias`, where the file is mapped
// (0 for an executable that is not position independent). Thread-safe.
class CodeFile {
public:
    // The file at `path`, read once and kept while its device, inode, size
    // and modification time stay the same. Null, with `error` set, when it
    // cannot be read or is not a 32-bit x86 ELF file.
    static std::shared_ptr<const CodeFile> open(const std::string &path,
                                                std::string *error = nullptr);
    ~CodeFile();
    CodeFile(const CodeFile &) = delete;
    CodeFile &operator=(const CodeFile &) = delete;

    // The function containing `addr`: the sized FUNC symbols that contain
    // it (several, as with aliases, give the smallest range covering them
    // all), else the frame description entry that covers it; none outside
    // the executable segments or past their file bytes.
    std::optional<Function> function_at(uint32_t addr, uint32_t bias) const;
    // The sized FUNC symbol `name`.
    std::optional<Function> function_named(std::string_view name, uint32_t bias) const;
    // The file's bytes of `e` in an executable segment; empty when e is not
    // inside one.
    std::vector<uint8_t> read(Extent e, uint32_t bias) const;
    // A rel32 jmp, jcc or call outside `except` whose target lies in
    // [lo, hi), found by scanning every executable byte for the pattern; a
    // pattern inside a function that decodes counts only when it is one of
    // its instructions (so bytes that belong to no known function, or to
    // one that does not decode, count: it errs towards yes).
    std::optional<uint32_t> far_branch_into(uint32_t lo, uint32_t hi, Extent except,
                                            uint32_t bias) const;

    const std::string &path() const;

private:
    struct Impl;
    explicit CodeFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace host::patch
