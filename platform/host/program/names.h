// How orvik names a program's functions: a C++ function by what its
// symbol stands for, the way the trace, -f, the module's symbol table and
// -v all name it. No state: any thread may call it.
#pragma once

#include <string>

namespace host::program {

// The name a C++ function's symbol stands for, qualified as its debug
// information names it and without its parameters or return type
// (_ZN4shop4Till3addEi: shop::Till::add; _ZN4shop5twiceIiEET_S1_:
// shop::twice<int>); any other symbol's name unchanged.
std::string qualified_name(const std::string &symbol);

} // namespace host::program
