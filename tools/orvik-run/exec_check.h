// Whether the kernel would run a program: what its exec would refuse, in
// the shell's words, told before anything runs where the file's bytes
// tell it, and asked of the kernel itself where they do not.
#pragma once

#include <string>
#include <vector>

namespace orvik::run {

// Why an exec of the regular file at `path` would fail, read from its
// bytes as the kernel's ELF loader reads them (the header, the program
// headers, the interpreter they name): "PATH: Exec format error", or
// "PATH: No such file or directory (its interpreter /lib/ld-linux.so.2
// is not there)"; empty when the file does not show it (a script, an ELF
// file the kernel takes, a format another handler of the kernel may
// take). Reads no more than the headers.
std::string exec_refusal(const std::string &path);

// The kernel's own answer: execs argv[0] (a path) with argv in a child
// traced from before its exec, which is killed in the stop that follows a
// successful exec, before the program's first instruction. 0 when the
// exec succeeded; the errno of the exec that failed; -1 when it could not
// be tried. Call it only where no other thread of this process waits for
// any child.
int exec_errno(const std::vector<std::string> &argv);

} // namespace orvik::run
