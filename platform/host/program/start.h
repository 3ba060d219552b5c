// Where a program's main is when no symbol names it: read from the code
// of its entry point, which hands main to the C library's start routine.
// One reader for every part of orvik that needs to know (orvik-gen and
// the inline-probe analysis), so that they agree. No state: any thread
// may call these, each on an Elf handle it does not share meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <libelf.h>

namespace host::program {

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
// Addresses are as linked: a position-independent program's GOT slot
// holds main's link address in the file.
StartCall main_from_start(uint32_t entry, const ImageReader &read);

// Up to `n` bytes at `addr` of the loaded image of `elf`, from the
// section that holds them.
std::vector<unsigned char> image_bytes(Elf *elf, uint32_t addr, uint32_t n);

// The address of main in `elf` (as linked) as its entry point hands it
// over, or 0 with *why saying why it cannot be told: the entry point's
// code does not call the start routine with a known first argument, it
// calls some other imported function, or what it hands over is not code.
uint32_t find_main(Elf *elf, uint32_t entry, std::string *why);

// Whether main_from_start decodes at all (it needs Capstone).
bool decodes();

} // namespace host::program
