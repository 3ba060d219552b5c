// What orvik-gen knows of a program without a symbol table: where its
// main is, read from the code of its entry point (host/program/start.h),
// and which file holds the symbols strip removed (a separate debug file).
#pragma once

#include <string>

#include "host/program/start.h"

namespace orvik_gen {

// main of a program without its symbol: the start-routine reader that
// the host world shares.
using host::program::find_main;
using host::program::image_bytes;

// The separate debug file of the executable `path` (its .gnu_debuglink,
// beside it, in .debug/ or under /usr/lib/debug; its build id under
// /usr/lib/debug/.build-id) as the lookup for its debug information finds
// it; "" when there is none.
std::string separate_debug_file(const std::string &path);

} // namespace orvik_gen
