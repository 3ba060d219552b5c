// The running kernel's name and release.
#pragma once

namespace kernel {

struct new_utsname {
    char sysname[65];
    char release[65];
    char version[65];
    char machine[65];
};

new_utsname *utsname();
// For tests: the release the running kernel reports ("2.6.35" by default).
void set_kernel_release(const char *release);

} // namespace kernel
