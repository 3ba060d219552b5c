// Where probed functions are defined: their source files and lines, from
// whatever debug information the compilers left for the executable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik_gen {

// What find_sources is given about the executable (read with libelf
// beforehand).
struct DebugFacts {
    std::string path; // the executable as given
    std::vector<unsigned char> build_id;
};

// One function to find: its symbol's name (for the messages) and address.
struct SourceQuery {
    std::string name;
    uint32_t addr = 0;
};

// Where a function is defined: when found, *file (absolute where the unit
// says where it was built) and *line, and possibly a note in why/fix
// (found, but only the line of its first instruction, and why); when not,
// why (what was looked at and why nothing was found) and fix (what the
// user can do).
struct SourceAnswer {
    bool found = false;
    std::string file;
    int line = 0;
    std::string why, fix;
    // Not found only because the debug information that was read (in
    // dwarf_file) does not describe the function's address.
    bool undescribed = false;
    std::string dwarf_file;
};

// Searches, in this order: the executable's own DWARF, a separate debug
// file (its .gnu_debuglink beside it, in .debug/ or under /usr/lib/debug;
// its build id under /usr/lib/debug/.build-id), and the split units
// (.dwo) its skeleton units name. In the unit whose code holds a
// function's address, the function is the innermost one whose code holds
// that address, described by its declaration's file and line; without
// such a function (line tables only) it is the line of the function's
// first instruction. One answer per query, in order.
std::vector<SourceAnswer> find_sources(const DebugFacts &facts,
                                       const std::vector<SourceQuery> &queries);

// For each address of `addrs`, whether a function of the debug
// information (a DW_TAG_subprogram with code: a low pc, or ranges) begins
// there, as find_sources looks for that information. All false without
// debug information it can read.
std::vector<bool> subprograms_begin_at(const DebugFacts &facts,
                                       const std::vector<uint32_t> &addrs);

// Lexically cleaned absolute path: no "//", "/./" or "x/../". Symbolic
// links are left alone, since the file need not exist here.
std::string clean_path(const std::string &p);

} // namespace orvik_gen
