// One mapping of the module's shared object for a whole fuzzing run, with
// its writable data put back as it was before the first load.
//
// The fuzz targets want fresh module statics for every input. Unmapping and
// mapping the object again per input gives that, but the address sanitizer
// registers an instrumented object's globals at every mapping and keeps the
// record of each for good: some 11 KB per load, gigabytes in a long run.
// The fuzzer also reads the module's coverage counters after each input,
// and those of an object mapped anew are the new mapping's, not the ones
// the input ran through.
//
// So the object is opened here once and held open: the loader's own
// dlopen and dlclose then only count references, and the module stays at
// one address. Right after that first open (the object's constructors have
// run, init_module has not) the writable segments are copied; before each
// later load they are copied back, except the read-only-after-relocation
// part and the coverage counters, which the fuzzer resets itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvik_fuzz {

class ModuleImage {
  public:
    // Opens `path` and copies its writable data; exits on failure.
    void pin(const char *path) {
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            die("cannot open the module", dlerror());
        link_map *lm = nullptr;
        if (dlinfo(handle_, RTLD_DI_LINKMAP, &lm) != 0 || !lm)
            die("no link map for the module", path);
        base_ = lm->l_addr;
        dl_iterate_phdr(collect, this);
        if (segments_.empty())
            die("no writable segment in the module", path);
        uintptr_t counters_lo = 0, counters_hi = 0;
        section_range(path, "__sancov_cntrs", &counters_lo, &counters_hi);
        for (auto &s : segments_) {
            cut(s, relro_lo_, relro_hi_);
            cut(s, counters_lo, counters_hi);
        }
        for (auto &s : segments_)
            for (auto &r : s.ranges) {
                r.saved.resize(r.hi - r.lo);
                raw_copy(r.saved.data(), reinterpret_cast<const unsigned char *>(r.lo),
                         r.saved.size());
            }
    }

    // Puts the module's statics back as they were at pin(). The module must
    // not be loaded.
    void restore() const {
        for (auto &s : segments_)
            for (auto &r : s.ranges)
                raw_copy(reinterpret_cast<unsigned char *>(r.lo), r.saved.data(), r.saved.size());
    }

    // The object's lowest mapped address, where the loader reports its core.
    const void *core() const { return reinterpret_cast<const void *>(core_); }

  private:
    struct Range {
        uintptr_t lo, hi;
        std::vector<unsigned char> saved;
    };
    struct Segment {
        std::vector<Range> ranges;
    };

    [[noreturn]] static void die(const char *what, const char *detail) {
        std::fprintf(stderr, "module image: %s: %s\n", what, detail ? detail : "");
        std::abort();
    }

    static int collect(dl_phdr_info *info, size_t, void *data) {
        auto *self = static_cast<ModuleImage *>(data);
        if (info->dlpi_addr != self->base_)
            return 0;
        uintptr_t lo = UINTPTR_MAX;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr) &ph = info->dlpi_phdr[i];
            uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            if (ph.p_type == PT_LOAD && start < lo)
                lo = start;
            if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W))
                self->segments_.push_back({{{start, start + ph.p_memsz, {}}}});
            if (ph.p_type == PT_GNU_RELRO) {
                self->relro_lo_ = start;
                self->relro_hi_ = start + ph.p_memsz;
            }
        }
        self->core_ = lo;
        return 1;
    }

    // Removes [lo, hi) from the segment's ranges.
    static void cut(Segment &s, uintptr_t lo, uintptr_t hi) {
        if (lo >= hi)
            return;
        std::vector<Range> out;
        for (auto &r : s.ranges) {
            if (hi <= r.lo || lo >= r.hi) {
                out.push_back(r);
                continue;
            }
            if (r.lo < lo)
                out.push_back({r.lo, lo, {}});
            if (hi < r.hi)
                out.push_back({hi, r.hi, {}});
        }
        s.ranges = out;
    }

    // The loaded address range of the named section, read from the file.
    void section_range(const char *path, const char *name, uintptr_t *lo, uintptr_t *hi) const {
        int fd = open(path, O_RDONLY);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0)
            die("cannot read the module", path);
        void *m = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (m == MAP_FAILED)
            die("cannot map the module's file", path);
        auto *file = static_cast<const unsigned char *>(m);
        auto *eh = reinterpret_cast<const ElfW(Ehdr) *>(file);
        auto *sh = reinterpret_cast<const ElfW(Shdr) *>(file + eh->e_shoff);
        const char *names = reinterpret_cast<const char *>(file + sh[eh->e_shstrndx].sh_offset);
        for (unsigned i = 0; i < eh->e_shnum; ++i)
            if (std::strcmp(names + sh[i].sh_name, name) == 0) {
                *lo = base_ + sh[i].sh_addr;
                *hi = *lo + sh[i].sh_size;
            }
        munmap(m, size_t(st.st_size));
    }

    // Through volatile pointers, so that no library copy (which the
    // sanitizer checks) is used: the segments hold its redzones around each
    // global, and those are copied like everything else. Not traced for
    // coverage either: it is the harness's, and runs for every input.
    __attribute__((no_sanitize("address"), no_sanitize("coverage"))) static void
    raw_copy(unsigned char *to, const unsigned char *from, size_t n) {
        size_t i = 0;
        for (; i < n && (uintptr_t(to + i) | uintptr_t(from + i)) % 8 != 0; ++i)
            static_cast<volatile unsigned char *>(to)[i] = static_cast<const volatile unsigned char *>(from)[i];
        for (; i + 8 <= n; i += 8)
            *reinterpret_cast<volatile uint64_t *>(to + i) =
                *reinterpret_cast<const volatile uint64_t *>(from + i);
        for (; i < n; ++i)
            static_cast<volatile unsigned char *>(to)[i] = static_cast<const volatile unsigned char *>(from)[i];
    }

    void *handle_ = nullptr;
    uintptr_t base_ = 0;
    uintptr_t core_ = 0;
    uintptr_t relro_lo_ = 0, relro_hi_ = 0;
    std::vector<Segment> segments_;
};

} // namespace orvik_fuzz
