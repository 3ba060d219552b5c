// What the controller tells the user about the program a module traces
// and the one the command ran.
#pragma once

#include <string>
#include <vector>

namespace orvik::ctl {

// A path as messages show it: as it is, or in double quotes with C escapes
// when it holds a control character (a line break would split the line).
std::string shown_path(const std::string &path);

// Whether a module's warning or error line says that a process runs
// another build of the program than the one the module was made for.
bool is_image_mismatch(const std::string &line);

// The line that follows the first such error.
std::string rebuild_hint(const std::string &target);

// The absolute path (links resolved) of what exec runs for `prog`: the
// file itself when it has a slash, else the first executable of that name
// on PATH; "" when there is none.
std::string resolve_command(const std::string &prog);

// The warning when no probe was placed. `target` is the program the module
// traces, `who` the command ("the command", "process 42", its argv[0]) and
// `ran` what it ran ("" when not known).
std::string no_probe_warning(const std::string &target, const std::string &who,
                             const std::string &ran);
// The same when every function traced is a library's (-f NAME@LIB, the
// LIBs as given): the program may simply never have loaded them; empty
// when some function is the program's own.
std::string no_library_warning(const std::string &target,
                               const std::vector<std::string> &functions);

} // namespace orvik::ctl
