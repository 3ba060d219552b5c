// The module loader: insmod and rmmod in miniature, on dlopen.
#include "kernel/module.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kernel/annotations.h"
#include "kernel/printk.h"
#include "kernel/smp.h"
#include "kernel/uaccess.h"
#include "kernel/utsname.h"

namespace kernel {

namespace {

struct loaded {
    module *mod;
    void *handle;
    std::vector<std::pair<const void *, size_t>> segments;
    // The file the module was mapped from, by which dlopen knows it
    // ("/proc/self/fd/N"): open while the module is, so that no other
    // module gets the same name (dlopen would take it for this one).
    int fd;
};

// dlclose, then the file it was opened by.
void close_module(void *handle, int fd) {
    if (handle)
        dlclose(handle);
    if (fd >= 0)
        ::close(fd);
}

table_lock modules_lock; // not held across init or cleanup
std::vector<loaded> modules GUARDED_BY(modules_lock);

struct phdr_query {
    ElfW(Addr) base;
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    unsigned long text = 0;
    std::vector<std::pair<const void *, size_t>> segments;
    bool found = false;
};

int phdr_cb(struct dl_phdr_info *info, size_t, void *data) {
    auto *q = static_cast<phdr_query *>(data);
    if (info->dlpi_addr != q->base)
        return 0;
    q->found = true;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        q->lo = std::min(q->lo, start);
        q->hi = std::max(q->hi, start + ph.p_memsz);
        if (ph.p_flags & PF_X)
            q->text += ph.p_memsz;
        q->segments.emplace_back(reinterpret_cast<const void *>(start), ph.p_memsz);
    }
    return 1;
}

int set_params(void *handle, const char *params) {
    auto *table = static_cast<module_param *>(dlsym(handle, "__module_params"));
    std::string all = params ? params : "";
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(' ', pos);
        if (end == std::string::npos)
            end = all.size();
        std::string item = all.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        module_param *p = nullptr;
        for (module_param *it = table; it && it->name; ++it)
            if (name == it->name)
                p = it;
        if (!p) {
            printk("<3>Unknown parameter `%s'\n", name.c_str());
            return -EINVAL;
        }
        if (eq == std::string::npos) {
            printk("<3>parameter `%s' needs a value\n", name.c_str());
            return -EINVAL;
        }
        std::string value = item.substr(eq + 1);
        char *rest = nullptr;
        errno = 0;
        long v = std::strtol(value.c_str(), &rest, 0);
        if (value.empty() || *rest || errno || v < INT32_MIN || v > INT32_MAX) {
            printk("<3>invalid value `%s' for parameter `%s'\n", value.c_str(), name.c_str());
            return -EINVAL;
        }
        *p->value = int(v);
    }
    return 0;
}

} // namespace

bool try_module_get(module *m) {
    if (!m)
        return true;
    m->refcnt.fetch_add(1);
    return true;
}
void module_put(module *m) {
    if (m)
        m->refcnt.fetch_sub(1);
}

int load_module(const char *path, const char *params, module **out) {
    might_sleep();
    // The module is the file the caller names (open() resolves a name
    // without a slash in the working directory, where dlopen would search
    // the library path). It is checked whole before anything of it is
    // mapped: its constructors run at the dlopen. The open file is what is
    // loaded, so the file checked is the file mapped.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        printk("<3>insmod: %s: %s\n", path, std::strerror(e));
        return -e;
    }
    std::string why;
    module_identity id;
    if (int rc = check_module_file(fd, &why, &id)) {
        ::close(fd);
        if (rc == -ENOEXEC)
            printk("<3>insmod: %s %s\n", path, why.c_str());
        else
            printk("<3>insmod: %s: %s\n", path, std::strerror(-rc));
        return rc;
    }
    // The version check of insmod: a module runs only on the release it
    // was built for. Made on the file's bytes, since mapping it would
    // already run its constructors.
    const char *running = utsname()->release;
    if (id.release != running) {
        printk("<3>%s: version magic '%s' should be '%s'\n", id.name.c_str(), id.release.c_str(),
               running);
        ::close(fd);
        return -ENOEXEC;
    }
    std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    void *handle = dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && ::access("/proc/self/fd", X_OK) != 0) {
        // No /proc: the path itself, made one that dlopen does not search.
        std::string p = std::strchr(path, '/') ? path : std::string("./") + path;
        handle = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!handle) {
        printk("<3>insmod: %s: %s\n", path, dlerror());
        ::close(fd);
        return -ENOEXEC;
    }
    auto *mod = static_cast<module *>(dlsym(handle, "__this_module"));
    auto init = reinterpret_cast<int (*)()>(dlsym(handle, "init_module"));
    auto cleanup = reinterpret_cast<void (*)()>(dlsym(handle, "cleanup_module"));
    if (!mod || !init || !cleanup || !mod->name) {
        printk("<3>insmod: %s is not a module\n", path);
        close_module(handle, fd);
        return -ENOEXEC;
    }
    // What the file said is what was mapped (the file was read through the
    // descriptor that was mapped); checked again all the same.
    if (!mod->release || std::strcmp(mod->release, running) != 0) {
        printk("<3>%s: version magic '%s' should be '%s'\n", mod->name,
               mod->release ? mod->release : "", running);
        close_module(handle, fd);
        return -ENOEXEC;
    }
    if (find_module(mod->name)) {
        close_module(handle, fd);
        return -EEXIST;
    }
    if (int rc = set_params(handle, params)) {
        close_module(handle, fd);
        return rc;
    }
    struct link_map *lm = nullptr;
    dlinfo(handle, RTLD_DI_LINKMAP, &lm);
    phdr_query q;
    q.base = lm ? lm->l_addr : 0;
    dl_iterate_phdr(phdr_cb, &q);
    mod->handle = handle;
    mod->refcnt.store(0);
    if (q.found) {
        mod->module_core = reinterpret_cast<void *>(q.lo);
        mod->core_size = q.hi - q.lo;
        mod->core_text_size = q.text;
    }
    for (auto &[start, size] : q.segments)
        register_kernel_range(start, size);
    {
        table_guard g(modules_lock);
        modules.push_back({mod, handle, q.segments, fd});
    }
    int rc = init();
    if (rc != 0) {
        {
            table_guard g(modules_lock);
            for (auto it = modules.begin(); it != modules.end(); ++it)
                if (it->mod == mod) {
                    modules.erase(it);
                    break;
                }
        }
        for (auto &seg : q.segments)
            unregister_kernel_range(seg.first);
        close_module(handle, fd);
        return rc < 0 ? rc : -rc;
    }
    if (out)
        *out = mod;
    return 0;
}

int unload_module(module *m) {
    might_sleep();
    loaded entry{};
    {
        table_guard g(modules_lock);
        auto it = modules.begin();
        for (; it != modules.end(); ++it)
            if (it->mod == m)
                break;
        if (it == modules.end())
            return -ENOENT;
        if (m->refcnt.load() > 0)
            return -EBUSY;
        entry = *it;
        modules.erase(it);
    }
    auto cleanup = reinterpret_cast<void (*)()>(dlsym(entry.handle, "cleanup_module"));
    cleanup();
    for (auto &seg : entry.segments)
        unregister_kernel_range(seg.first);
    close_module(entry.handle, entry.fd);
    return 0;
}

module *find_module(const char *name) {
    table_guard g(modules_lock);
    for (auto &l : modules)
        if (std::strcmp(l.mod->name, name) == 0)
            return l.mod;
    return nullptr;
}

} // namespace kernel
