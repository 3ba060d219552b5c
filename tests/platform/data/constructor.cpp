// A shared object that is not a module, with a constructor that leaves a
// mark: the loader must refuse it without running anything of it.
#include <cstdlib>

__attribute__((constructor)) static void leave_a_mark() {
    setenv("ORVIK_TEST_CONSTRUCTOR_RAN", "1", 1);
}

extern "C" int init_module() { return 0; }
