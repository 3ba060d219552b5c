// Loadable modules: shared objects loaded by the platform's loader.
//
// A module exports, with default visibility: `__this_module` (its identity),
// `__module_params` (its parameters, ended by a null name), and the entry
// points `init_module` and `cleanup_module`. Everything else in it is hidden,
// so each load has fresh static data of its own.
#pragma once

#include <atomic>
#include <string>

#include "kernel/types.h"

namespace kernel {

struct module {
    const char *name = nullptr;
    const char *license = nullptr;
    const char *description = nullptr;
    const char *depends = nullptr;
    const char *release = nullptr; // kernel release it was built for
    // Filled by the loader:
    std::atomic<int> refcnt{0};
    void *module_core = nullptr;          // core image address
    unsigned long core_size = 0;          // bytes of the core image
    unsigned long core_text_size = 0;     // bytes of its code
    void *handle = nullptr;               // the loader's handle
};

struct module_param {
    const char *name;
    int *value; // int parameters only
    unsigned perm;
    const char *description;
};

// Takes a reference so the module cannot be unloaded; null is fine.
bool try_module_get(module *m);
void module_put(module *m);

// insmod: loads the file `path` (a path, never searched for: a name
// without a slash is a file of the working directory), sets parameters
// from "name=value name=value", runs init_module as the calling task. 0 and
// *out on success; a negative error (-ENOENT and the like: the file cannot
// be opened; -ENOEXEC: not a whole module of this machine, or one built for
// a release other than the running kernel's; -EINVAL: bad parameter;
// init's result) and nothing left loaded otherwise. Nothing of the file
// runs before check_module_file has passed it and its release (read from
// the file) is the running kernel's; the reason of a refusal is in the
// kernel log, and a refused file is closed.
int load_module(const char *path, const char *params, module **out);
// What a module file says of itself, read from its bytes (nothing of it
// mapped): the name and the release of its __this_module ("" for a
// release it does not give).
struct module_identity {
    std::string name;
    std::string release;
};

// Reads the open file fd and checks, without mapping or running any of
// it, that it is a whole module for this machine: a regular file, an ELF
// shared object of this machine's class, byte order and architecture,
// every segment and section inside the file, defining __this_module (with
// a name), init_module and cleanup_module. 0, with the module's identity
// in *id when it is given; -ENOEXEC with the reason in *why (a phrase that
// follows the file's name: "is truncated: ..."); or the error of reading
// it.
int check_module_file(int fd, std::string *why, module_identity *id = nullptr);
// rmmod: -EBUSY while referenced; otherwise cleanup_module, then unload.
int unload_module(module *m);
module *find_module(const char *name);

} // namespace kernel

#define THIS_MODULE (&__this_module)
extern "C" __attribute__((visibility("default"))) kernel::module __this_module;
