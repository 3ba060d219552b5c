// What orvik-gen knows of a program without a symbol table: where its
// main is, read from the code of its entry point, and which file holds
// the symbols strip removed (a separate debug file).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <libelf.h>

namespace orvik_gen {

// Up to `n` bytes of the loaded image at `addr` (fewer, or none, where
// the file does not hold them).
using ImageReader = std::function<std::vector<unsigned char>(uint32_t addr, uint32_t n)>;

// What _start gives the C library's start routine.
struct StartCall {
    bool found = false;
    uint32_t main = 0;    // its first argument: main
    uint32_t routine = 0; // the address _start calls
    std::string why;      // when not found: what the code does instead
};

// Follows the code at `entry` as the processor would, up to its first
// call that is not a pc thunk (mov (%esp),%reg; ret): that is the call
// into the start routine (__libc_start_main), and what lies on top of
// the stack then is its first argument, main. It follows the forms the
// start files of i386 glibc take: push $main; mov $main,%eax then push
// %eax; push main@GOT(%ebx); lea main@GOTOFF(%ebx),%eax then push %eax.
StartCall main_from_start(uint32_t entry, const ImageReader &read);

// Up to `n` bytes at `addr` of the loaded image of `elf`, from the
// section that holds them.
std::vector<unsigned char> image_bytes(Elf *elf, uint32_t addr, uint32_t n);

// The address of main in `elf` as its entry point hands it over, or 0
// with *why saying why it cannot be told: the entry point's code does
// not call the start routine with a known first argument, it calls some
// other imported function, or what it hands over is not code.
uint32_t find_main(Elf *elf, uint32_t entry, std::string *why);

// The separate debug file of the executable `path` (its .gnu_debuglink,
// beside it, in .debug/ or under /usr/lib/debug; its build id under
// /usr/lib/debug/.build-id) as the lookup for its debug information finds
// it; "" when there is none.
std::string separate_debug_file(const std::string &path);

} // namespace orvik_gen
