// A whole module, built for release 2.6.35, with a constructor that leaves
// a mark: a loader that maps it on a kernel of another release has run
// code of it already.
#include <cstdlib>

#include "kernel/module.h"

__attribute__((constructor)) static void leave_a_mark() {
    setenv("ORVIK_TEST_MODULE_CONSTRUCTOR_RAN", "1", 1);
}

kernel::module __this_module{"constructed", "GPL", "a module with a constructor", "", "2.6.35"};

extern "C" __attribute__((visibility("default"))) int init_module() {
    return 0;
}
extern "C" __attribute__((visibility("default"))) void cleanup_module() {}
