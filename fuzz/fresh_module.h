// The module loaded fresh for every input of a fuzz target: one harness
// for the whole run and the module's object pinned (module_image.h), its
// data put back before every load. An input's module is unloaded at its
// end, every allocation it made must be gone by then, and the next
// input's module is loaded right away, so that its unload and the
// allocation check belong to the input that made them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "module_image.h"

namespace orvik_fuzz {

class FreshModule {
  public:
    // `who` names the fuzz target in its failures; `params` are the
    // module's load parameters.
    FreshModule(const char *who, const char *params) : who_(who), params_(params) {}

    // Pins the object at `path`, makes the harness and loads the first
    // module (from LLVMFuzzerInitialize).
    void begin(const char *path, int cpus = 2) {
        image_.pin(path);
        h_ = new orvik_test::Harness(cpus);
        baseline_allocs_ = kernel::get_alloc_stats().live_count;
        load();
    }
    // The end of an input: unload, check that nothing is left, load the
    // next module.
    void next() {
        if (int rc = h_->unload())
            fail("unload (" + std::to_string(rc) + ")");
        long live = kernel::get_alloc_stats().live_count;
        if (live != baseline_allocs_)
            fail("allocations left after unload (" + std::to_string(live) + " vs " +
                 std::to_string(baseline_allocs_) + ")");
        load();
    }

    orvik_test::Harness *harness() const { return h_; }

  private:
    void load() {
        kernel::klog_clear();
        image_.restore();
        if (int rc = h_->load(params_))
            fail("module load failed (" + std::to_string(rc) + ")");
        if (h_->mod()->module_core != image_.core())
            fail("the module was loaded apart from its pinned image");
    }
    [[noreturn]] void fail(const std::string &what) const {
        std::fprintf(stderr, "%s fuzzer: %s\n", who_, what.c_str());
        std::abort();
    }

    const char *who_;
    const char *params_;
    ModuleImage image_;
    orvik_test::Harness *h_ = nullptr;
    long baseline_allocs_ = 0;
};

} // namespace orvik_fuzz
