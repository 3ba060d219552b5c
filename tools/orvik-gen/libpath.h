// Which shared library `-f NAME@LIB` means for a program: LIB as a path,
// or as a soname found the way the program's loader would find it. Plain
// C++ over <elf.h> (no libelf), so that orvik-run's module cache, which
// keys a module by the libraries it probes, finds the same file as
// orvik-gen.
#pragma once

#include <string>
#include <vector>

namespace orvik_gen {

// "NAME@LIB" into NAME and LIB, at the last '@'; false (and both
// untouched) when `spec` names no library.
bool split_library(const std::string &spec, std::string *name, std::string *lib);

// The directories the loader searches for a soname needed by `program`,
// in its order: the program's DT_RPATH (when it has no DT_RUNPATH),
// LD_LIBRARY_PATH as it is set now, its DT_RUNPATH ($ORIGIN expanded),
// the directories of /etc/ld.so.conf (and the files it includes), then
// the system's 32-bit and default directories.
std::vector<std::string> library_search_path(const std::string &program);

// The canonical path of the 32-bit x86 shared library `lib` names for
// `program`: a path if it has a '/', else the first file of that name on
// library_search_path that is one. Empty, with *error saying why, when
// there is none.
std::string find_library(const std::string &program, const std::string &lib, std::string *error);

// The sonames `program` needs (DT_NEEDED), in order; empty when it cannot
// be read.
std::vector<std::string> needed_libraries(const std::string &program);

} // namespace orvik_gen
