// Reading a 32-bit x86 executable into the facts a target description
// holds, and writing those facts as the description's translation unit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "generated/limits.h"
#include "host/program/names.h"

namespace orvik_gen {

struct Symbol {
    uint32_t addr = 0;
    uint32_t size = 0; // st_size; only used to size the section
    std::string name;
};

// How many of a function's first bytes a description carries
// (VNT_TEXT_BYTES of generated/target.h): at least its first instruction,
// as x86 instructions are at most 15 bytes long.
constexpr uint32_t kTextBytes = 16;

// A probed function.
struct Function {
    std::string name;
    uint32_t addr = 0;
    std::string source = "??"; // absolute path of its source file, or "??"
    int line = 0;              // line of its declaration, or 0
    // Its first bytes as the file holds them (up to kTextBytes, not past
    // its end); empty when they cannot be read.
    std::vector<unsigned char> text;
    int library = -1; // its library in Target::libraries; -1: the program's
};

// The limits a module is built with (generated/limits.h). The defaults
// are the module's own: VANT_MAXUPROBE_PROCESSES, MAXMAPENTRIES and
// MAXSKIPPED.
struct Limits {
    uint32_t procs = 286;    // processes traced at a time (the probe slots)
    uint32_t threads = 2048; // threads that make a traced call in a session
    uint32_t skipped = 100;  // a session ends after more skipped probes than this
    bool operator==(const Limits &) const = default;
};
// What a build may ask for (and why: generated/limits.h).
constexpr uint32_t kMaxProcs = orvik::VNT_LIMIT_MAX_PROCS;
constexpr uint32_t kMaxThreads = orvik::VNT_LIMIT_MAX_THREADS;
constexpr uint32_t kMaxSkipped = orvik::VNT_LIMIT_MAX_SKIPPED;
constexpr uint32_t kMaxSlots = orvik::VNT_LIMIT_MAX_SLOTS; // processes x 2 x functions

// What the option (--max-procs, --max-threads, --max-skipped) takes:
// "from 1 to 100000 processes".
std::string limit_range(const std::string &option);

// Empty when `l` may be built for `functions` probed functions; else why
// not, naming the option to change.
std::string check_limits(const Limits &l, size_t functions);

struct Target {
    std::string path;       // absolute, canonical path of the executable
    uint32_t load_base = 0; // lowest PT_LOAD address
    // Position-independent (ET_DYN): every address here is as linked, and
    // each process has the image at a bias of its own.
    bool pie = false;
    // The functions probed, in the order asked for; none twice.
    std::vector<Function> functions;
    // Defined function, object and untyped symbols with a nonzero value,
    // sorted by address, then name.
    std::vector<Symbol> symbols;
    // Bytes from the lowest loaded address to the end of the highest symbol.
    uint32_t section_size = 0;
    uint32_t eh_frame_addr = 0; // 0: no .eh_frame
    std::vector<unsigned char> build_id;
    uint32_t build_id_offset = 0; // address of the build-id bytes as linked
    Limits limits;
    // The shared libraries with probed functions (-f NAME@LIB), each
    // described as the program is (path, load_base, symbols, build id);
    // their functions are in the program's list, naming their library.
    std::vector<Target> libraries;
};

// How many libraries a module probes at most (VNT_MAX_LIBRARIES).
constexpr unsigned kMaxLibraries = 15;

// Result of read_target: Ok, or a refusal (the executable cannot be
// described; the message says what to do).
enum class ReadStatus { Ok, Refused };

// Reads `path` for probes on the functions `functions` names: each a
// symbol name or a shell pattern (fnmatch: *, ?, [...]) that picks every
// function whose name it matches, a function being a function symbol with
// a size, or one the debug information has beginning there (never a
// label, a pc thunk or a cold part); none given: main. A stripped
// program's symbols are those of its separate debug file, else of its
// .dynsym, and its main, without a symbol, is what its entry point hands
// to __libc_start_main (stripped.h). On Ok, *t is
// filled and *warnings holds the notes for the user (no build id; a
// function's source unknown, and why). On Refused, *error holds the
// message, beginning with the path or the name at fault.
ReadStatus read_target(const std::string &path, const std::vector<std::string> &functions,
                       Target *t, std::string *error, std::vector<std::string> *warnings);

// The name a C++ function's symbol stands for (host/program/names.h).
using host::program::qualified_name;

// Whether `spec` is a pattern rather than a name.
bool is_pattern(const std::string &spec);

// The target description translation unit for `t`.
std::string render_target(const Target &t);

// `s` as a C++ string literal, quotes included.
std::string c_string(const std::string &s);

// `s` as the module may print it: every control character written out
// (a newline as the two characters \n, the others as \xHH), the
// backslash as \\, and the characters listed in `also` as \xHH, so
// that no name of the program can end a line of the trace or forge one.
// Plain text comes back unchanged.
std::string printable(const std::string &s, const char *also = "");

// Whether `s` holds a control character (below 0x20, or 0x7f).
bool has_control(const std::string &s);

} // namespace orvik_gen
