// What may be patched, and the code that runs the patched instructions
// elsewhere: the analysis and relocation behind inline probes in 32-bit x86
// processes.
//
// An inline probe replaces the instructions at an address with a 5-byte
// `jmp rel32` into a stub. The stub runs the displaced instructions,
// relocated, and jumps back to the first original instruction after them.
// `plan` decides whether that is safe at an address and which instructions
// it displaces; `plan_function` does it for a function's entry and, when
// its returns are wanted there, for each of its exits at once, so that no
// two of its patches overlap; `relocate` writes the displaced
// instructions' relocated form for a given place. `plan_one` does the same
// for one instruction, run out of line after a breakpoint. `CodeFile`
// finds the function around an address in an ELF file (its symbols, else
// its call frame information), and keeps the file's `Index`: where control
// may arrive in its code, from the whole of it.
//
// Who supplies what:
// - `plan` reads the bytes of the whole function (`plan_bytes`), as the
//   program has them, with every earlier patch and breakpoint undone; a
//   `CodeFile` also reads them from the file (`CodeFile::read`).
// - The caller checks what the bytes cannot show: that no thread's
//   instruction pointer (also one saved in a signal frame) lies strictly
//   inside a planned range (`Plan::inside`), and that no planned range
//   meets another patch (`Plan::covers`, and `taken` of plan_function).
//   The page at `dest` must be executable and the relocated code must
//   stay there while any thread may run it.
//
// What a plan guarantees (x86-32 has no ip-relative data addressing, so
// only branches and the return addresses of calls depend on where code
// runs):
// - the displaced instructions are whole, decoded instructions of the
//   function, cover at least 5 bytes (a short jump: one instruction of at
//   least 2) and end inside it;
// - the whole function decodes linearly from its start, and `addr` is one
//   of its instruction boundaries;
// - nothing known arrives strictly inside the bytes the patch covers
//   (landing on `addr` is fine): no direct branch of the function (jmp,
//   jcc, call, loop, jecxz), and, with an index, no direct branch anywhere
//   in the image's code (rel8, rel16 or rel32, a linear sweep of every
//   executable section), no entry of a jump table it could read, no
//   symbol, no frame description entry's start, no exception landing pad;
// - the function has no indirect jump whose targets are unknown (a jump
//   table that could not be read may lead into the displaced bytes), and
//   without an index none at all;
// - only the last displaced instruction may be a call (its return address
//   must be the resume address) or end the flow (jmp, ret: the bytes after
//   one are reached only by jumps that may not be visible);
// - no displaced instruction is one whose effect depends on the address it
//   runs at beyond what `relocate` rewrites: int3, int, into, int1,
//   sysenter, syscall, privileged instructions, ud0/ud1/ud2, hlt, bound,
//   far jumps, calls and returns, iret, xbegin, `call *%esp`, and branches
//   with an operand- or address-size prefix (16-bit targets, cx counts) are
//   refused; a function with such a branch anywhere is refused too;
// - every displaced instruction relocates to one of at most 15 bytes (an
//   indirect call's operand based on %esp may need a longer displacement;
//   repeated prefixes are dropped, as the processor ignores them).
//
// What no plan can see: an entry into the displaced bytes that is no
// direct branch and no readable table, such as a jump computed in another
// function, or an exception landing pad of a table that could not be read,
// code that reads its own bytes, and threads or signal frames already
// inside the displaced bytes (the caller's check).
//
// Where five bytes do not fit, `plan_function` tries, in this order:
// - a short jump: a 2-byte `jmp rel8` over the first instruction (of at
//   least 2 bytes) to 5 dead bytes within reach (padding after a jmp or
//   ret that nothing known arrives at, `Index::padding_in`), which hold
//   the long jump to the stub;
// - the call sites: the entry keeps its breakpoint (for every way in that
//   is not a known call), and each direct `call rel32` of the function
//   (the thunks of position-independent code: `mov (%esp),%reg; ret`) is
//   made a call of the stub, which records the hit and runs the first
//   instruction before going on after it; the return address stays the
//   original one.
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
// operand adjusted for the push (its displacement wraps as the processor's
// address arithmetic does); `loop`/`jecxz` go through a short trampoline;
// everything else is copied as is. The code ends with a `jmp` to
// `Plan::resume()`.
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
// Longest relocated code: the instructions before the last cover at most 4
// bytes, and grow most as loops (2 bytes each become 9: two of them, 18);
// the last grows most as an indirect call (a 5-byte push, and the jump of
// at most 15 bytes), 20; then the 5-byte jump back: 43. With room to spare.
constexpr size_t RELOCATED_MAX = 64;
// Bytes of the short jump (`jmp rel8`) of Tactic::short_jump.
constexpr size_t SHORT_JUMP_SIZE = 2;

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

// How the stub is reached.
enum class Tactic : uint8_t {
    jump,       // a jmp rel32 over the displaced instructions
    short_jump, // a jmp rel8 over the one displaced instruction to `pad`, a jmp rel32 there
    call_sites, // each call rel32 of `addr` in `calls` calls the stub instead
};

struct Plan {
    uint32_t addr = 0;   // where the jump goes
    uint8_t length = 0;  // bytes displaced: [addr, addr + length)
    uint8_t count = 0;   // instructions displaced
    std::array<Insn, DISPLACED_INSNS_MAX> insns{};
    std::array<uint8_t, DISPLACED_MAX> bytes{}; // the displaced original bytes
    Tactic tactic = Tactic::jump;
    uint32_t pad = 0;            // short_jump: the dead bytes [pad, pad + 5) of the long jump
    std::vector<uint32_t> calls; // call_sites: the calls rewritten, 5 bytes each

    uint32_t resume() const { return addr + length; }
    // A thread stopped at `ip` would resume in the middle of the patch.
    bool inside(uint32_t ip) const;
    // The bytes the patch claims (it writes them, or they hold the rest of
    // a displaced instruction): no other patch may meet them.
    std::vector<Extent> covers() const;
    bool meets(Extent e) const;
};

// A plan, or why there is none (a few words and an address, for a
// diagnostics column).
struct Planned {
    Plan plan;
    std::string why;

    bool ok() const { return why.empty(); }
};

class CodeFile;
class Index;

// The bytes `plan` reads: the whole function.
Extent plan_bytes(Extent function);
// The bytes `plan_one` reads at `addr` (up to INSN_MAX, not past the end of
// the function when one is known).
Extent plan_one_bytes(uint32_t addr, std::optional<Extent> function = std::nullopt);

// Whether the instructions at `addr` in `function` may be replaced by a
// jump. `code` holds the function's bytes (`plan_bytes`). With `index`
// (of the image the function is in, mapped at `bias`), or `file`'s, every
// arrival the whole image shows is checked too.
Planned plan(const uint8_t *code, Extent function, uint32_t addr, const Index *index,
             uint32_t bias = 0);
Planned plan(const uint8_t *code, Extent function, uint32_t addr, const CodeFile *file = nullptr,
             uint32_t bias = 0);

// The patches of a function: its entry's, and with `exits`, one at each of
// its exits (the instructions that end in each `ret`, so that the stub
// sees the return), all or none; no two of them meet, nor any of `taken`
// (bytes other patches hold). The entry takes the first tactic that
// applies (a jump, a short jump, the call sites); exits take jumps only.
struct FunctionPlan {
    Planned entry;
    std::vector<Plan> exits; // empty: returns are not caught at the exits
    std::string no_exits;    // why, when exits were wanted
};
struct PlanOptions {
    bool exits = false;       // the function's returns are wanted at its exits
    bool short_jumps = true;  // Tactic::short_jump may be used
    bool call_sites = true;   // Tactic::call_sites may be used
};
FunctionPlan plan_function(const uint8_t *code, Extent function, uint32_t addr,
                           const Index *index, uint32_t bias, const PlanOptions &options,
                           const std::vector<Extent> &taken = {});


// Whether the one instruction at `addr` may run elsewhere. `code` holds `n`
// bytes from `addr` (`plan_one_bytes`).
Planned plan_one(const uint8_t *code, size_t n, uint32_t addr);

// The displaced instructions of `p`, rewritten to run at `dest`, then a
// jump to p.resume(). Cannot fail for a plan that `plan` or `plan_one` made
// (`ok` is false for one whose instructions do not relocate).
struct Relocated {
    std::vector<uint8_t> code;
    // Offset in `code` of each displaced instruction's rewritten form.
    std::array<uint8_t, DISPLACED_INSNS_MAX> starts{};
    bool ok = true;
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

// Where control may arrive in one image's code, from the whole of it, in
// the image's own (link) addresses: every direct branch target of a
// linear sweep of its executable sections (restarted at every symbol and
// frame description boundary, so that data or a wrong decoding in one
// place ends at the next), the entries of the jump tables it can read
// (`jmp *table(,%r,4)`, and the position-independent form that adds the
// GOT address to an entry loaded through it), every symbol address in
// the text, frame description starts and exception landing pads. Bytes
// that do not decode count every branch pattern in them. Also: the
// indirect jumps whose targets are unknown (not a table read, nor a tail
// call through a pointer: a jump through a register right after the
// frame's pops, its value loaded without an index), the dead padding, and
// the direct calls of each function. Built once; then immutable and
// thread-safe. The bytes given must outlive it.
class Index {
public:
    struct Bytes {
        uint32_t addr = 0;
        const uint8_t *data = nullptr;
        uint32_t size = 0;
        bool exec = false; // swept; the others are read for jump tables and address mentions
    };
    struct Source {
        std::vector<Bytes> sections;        // the image's loaded sections
        std::vector<uint32_t> symbols;      // addresses of symbols in the text
        std::vector<Extent> functions;      // sized function symbols, frame description ranges
        std::vector<uint32_t> landing_pads; // from the LSDA call-site tables
        // Of `symbols`, the compiler's local labels (.L…, a switch's cases):
        // reached only by their own function's branches and tables.
        std::vector<uint32_t> labels;
        uint32_t got = 0;                   // _GLOBAL_OFFSET_TABLE_ (0: none)
        unsigned threads = 0; // to sweep with (0: one per 4 MB of text, at most 8)
    };
    explicit Index(const Source &source);
    ~Index();
    Index(const Index &) = delete;
    Index &operator=(const Index &) = delete;

    enum class Why : uint8_t { branch, table, symbol, frame, landing_pad, pattern };
    struct Arrival {
        uint32_t target = 0;
        uint32_t from = 0; // branch, table (the jump), pattern: where it comes from
        Why why = Why::branch;
    };
    // The first known arrival at an address in [lo, hi).
    std::optional<Arrival> arrival_in(uint32_t lo, uint32_t hi) const;
    // The same, not counting branches from `except`.
    std::optional<Arrival> arrival_in(uint32_t lo, uint32_t hi, Extent except) const;
    // Every known arrival at an address in [lo, hi).
    std::vector<Arrival> arrivals_in(uint32_t lo, uint32_t hi) const;
    // An indirect jump whose targets are unknown, in a function (or a run
    // of code between known boundaries) that meets [lo, hi).
    std::optional<uint32_t> unknown_jump_in(uint32_t lo, uint32_t hi) const;
    // The dead bytes in [lo, hi): padding after a jmp or ret, before
    // anything known arrives.
    std::vector<Extent> padding_in(uint32_t lo, uint32_t hi) const;
    // Each `call rel32` of `target` (the call's address).
    std::vector<uint32_t> calls_of(uint32_t target) const;
    // The entries of the table the indirect jump at `jump` goes through,
    // when it was read whole (else none).
    std::vector<uint32_t> table_of(uint32_t jump) const;
    // Whether `addr` is the return address of a direct or indirect call.
    bool after_call(uint32_t addr) const;
    // Whether `target` is reached only by direct calls as far as the image
    // shows: no other arrival there, and its address (or its offset from
    // the GOT) stored nowhere in the loaded bytes.
    bool only_called(uint32_t target) const;
    // Whether `target` is a get-pc thunk: `mov (%esp),%reg; ret`.
    bool is_thunk(uint32_t target) const;

    // What the sweep found (diagnostics, tests).
    struct Counts {
        size_t instructions = 0, arrivals = 0, tables = 0, table_entries = 0, unknown_jumps = 0,
               tail_jumps = 0, undecoded_bytes = 0, padding_bytes = 0;
    };
    Counts counts() const;

    struct Impl; // index.cpp's

private:
    std::unique_ptr<Impl> impl_;
};

// One 32-bit x86 ELF file's code as the lookups see it: its executable
// segments, the FUNC symbols with a size of .symtab and .dynsym (without a
// .symtab, of the .symtab of the debug file its .gnu_debuglink names), and
// its call frame information (.eh_frame, .debug_frame). Addresses in and out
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
    // A direct branch outside `except` whose target lies in [lo, hi), as
    // the index has it (a branch pattern in bytes that do not decode
    // counts).
    std::optional<uint32_t> far_branch_into(uint32_t lo, uint32_t hi, Extent except,
                                            uint32_t bias) const;
    // The file's index, built at the first call.
    const Index &index() const;
    // Where the file is mapped, from one of its mappings: `start` is the
    // address of the mapping of file offset `offset` (page-aligned); false
    // when no loadable segment begins on that page.
    bool bias_of(uint32_t start, uint64_t offset, uint32_t *bias) const;
    // The name of a symbol at exactly `addr` (a function's first; a C++
    // one qualified, as the trace names it), or "";
    // "main" also where an executable's start routine hands that address
    // to the C library and no symbol is called main.
    std::string name_at(uint32_t addr, uint32_t bias) const;

    const std::string &path() const;

private:
    struct Impl;
    explicit CodeFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace host::patch
