// The inline-probe analysis on a real image: the index of a whole file
// (its sweep, tables, padding) against a plain linear decoding of the same
// text with Capstone, and the planning of every function's entry with its
// exits, per site. The image is the 32-bit C library, or
// ORVIK_BENCH_IMAGE.
#include <benchmark/benchmark.h>

#if defined(ORVIK_HOST_INLINE_PROBES) && ORVIK_HOST_INLINE_PROBES

#include <capstone/capstone.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/patch/patch.h"

namespace {

using namespace host::patch;

std::string image_path() {
    if (const char *p = std::getenv("ORVIK_BENCH_IMAGE"); p && *p)
        return p;
    return "/usr/lib32/libc.so.6";
}

// The executable sections of a 32-bit ELF file, mapped.
struct Text {
    std::vector<Index::Bytes> sections;
    size_t bytes = 0;
    void *map = nullptr;
    size_t size = 0;

    explicit Text(const std::string &path) {
        int fd = ::open(path.c_str(), O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0)
            return;
        size = size_t(st.st_size);
        map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) {
            map = nullptr;
            return;
        }
        auto *base = static_cast<const uint8_t *>(map);
        auto *eh = reinterpret_cast<const Elf32_Ehdr *>(base);
        if (size < sizeof *eh || memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
            eh->e_ident[EI_CLASS] != ELFCLASS32)
            return;
        auto *sh = reinterpret_cast<const Elf32_Shdr *>(base + eh->e_shoff);
        for (int i = 0; i < eh->e_shnum; ++i)
            if ((sh[i].sh_flags & SHF_EXECINSTR) && sh[i].sh_type == SHT_PROGBITS) {
                sections.push_back({sh[i].sh_addr, base + sh[i].sh_offset, sh[i].sh_size, true});
                bytes += sh[i].sh_size;
            }
    }
    ~Text() {
        if (map)
            munmap(map, size);
    }
};

// The reference: every instruction of the text decoded once, with detail.
void BM_LinearDecode(benchmark::State &state) {
    Text t(image_path());
    if (t.sections.empty()) {
        state.SkipWithError("no 32-bit image");
        return;
    }
    csh h;
    cs_open(CS_ARCH_X86, CS_MODE_32, &h);
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn *in = cs_malloc(h);
    size_t insns = 0;
    for (auto _ : state) {
        insns = 0;
        for (const Index::Bytes &s : t.sections) {
            const uint8_t *p = s.data;
            size_t left = s.size;
            uint64_t at = s.addr;
            while (left) {
                if (cs_disasm_iter(h, &p, &left, &at, in))
                    ++insns;
                else
                    ++p, --left, ++at;
            }
        }
        benchmark::DoNotOptimize(insns);
    }
    cs_free(in, 1);
    cs_close(&h);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.bytes));
    state.counters["instructions"] = double(insns);
}
BENCHMARK(BM_LinearDecode)->Unit(benchmark::kMillisecond);

// The index of the whole file, as CodeFile builds it (symbols, frames,
// landing pads read from the file too).
void BM_IndexOfTheFile(benchmark::State &state) {
    Text t(image_path());
    if (t.sections.empty()) {
        state.SkipWithError("no 32-bit image");
        return;
    }
    // A copy at another path each time: CodeFile keeps one per file.
    char dir[] = "/tmp/orvik-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string copy = std::string(dir) + "/image";
    {
        int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || write(out, t.map, t.size) != ssize_t(t.size)) {
            state.SkipWithError("cannot copy the image");
            return;
        }
        ::close(out);
    }
    Index::Counts n;
    long stamp = 1000000000;
    for (auto _ : state) {
        state.PauseTiming();
        struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
        ++stamp;
        utimensat(AT_FDCWD, copy.c_str(), times, 0);
        state.ResumeTiming();
        auto file = CodeFile::open(copy);
        if (!file) {
            state.SkipWithError("not an image CodeFile reads");
            break;
        }
        n = file->index().counts();
    }
    unlink(copy.c_str());
    rmdir(dir);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.bytes));
    state.counters["arrivals"] = double(n.arrivals);
    state.counters["tables"] = double(n.tables);
    state.counters["unknown_jumps"] = double(n.unknown_jumps);
    state.counters["padding_bytes"] = double(n.padding_bytes);
}
BENCHMARK(BM_IndexOfTheFile)->Unit(benchmark::kMillisecond);

// Every function of the file planned at its entry with its exits, the
// index built once: the time per site.
void BM_PlanEveryEntry(benchmark::State &state) {
    auto file = CodeFile::open(image_path());
    Text t(image_path());
    if (!file || t.sections.empty()) {
        state.SkipWithError("no 32-bit image");
        return;
    }
    const Index &ix = file->index();
    std::vector<Function> functions;
    for (const Index::Bytes &s : t.sections)
        for (uint32_t a = s.addr; a < s.addr + s.size; ++a)
            if (auto f = file->function_at(a, 0); f && f->extent.start == a) {
                functions.push_back(*f);
                a = f->extent.end - 1;
            }
    size_t planned = 0;
    PlanOptions o;
    o.exits = true;
    for (auto _ : state) {
        planned = 0;
        for (const Function &f : functions) {
            std::vector<uint8_t> bytes = file->read(f.extent, 0);
            FunctionPlan fp = plan_function(bytes.data(), f.extent, f.extent.start, &ix, 0, o);
            planned += fp.entry.ok();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(functions.size()));
    state.counters["functions"] = double(functions.size());
    state.counters["planned"] = double(planned);
}
BENCHMARK(BM_PlanEveryEntry)->Unit(benchmark::kMillisecond);

} // namespace

#endif

BENCHMARK_MAIN();
