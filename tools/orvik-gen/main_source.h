// Where main is defined: its source file and line, from whatever debug
// information the compilers left for the executable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik_gen {

// What find_main_source is given about the executable (read with libelf
// beforehand).
struct DebugFacts {
    std::string path;       // the executable as given
    uint32_t main_addr = 0; // the main symbol's address
    std::vector<unsigned char> build_id;
};

// Searches, in this order: the executable's own DWARF, a separate debug
// file (its .gnu_debuglink beside it, in .debug/ or under /usr/lib/debug;
// its build id under /usr/lib/debug/.build-id), and the split units
// (.dwo) its skeleton units name. In the unit whose code holds main's
// address, main is the innermost function whose code holds that address,
// described by its declaration's file and line; without such a function
// (line tables only) it is the line of main's first instruction.
//
// True with *file (absolute where the unit says where it was built) and
// *line; false with *why (what was looked at and why nothing was found)
// and *fix (what the user can do).
bool find_main_source(const DebugFacts &facts, std::string *file, int *line, std::string *why,
                      std::string *fix);

// Lexically cleaned absolute path: no "//", "/./" or "x/../". Symbolic
// links are left alone, since the file need not exist here.
std::string clean_path(const std::string &p);

} // namespace orvik_gen
