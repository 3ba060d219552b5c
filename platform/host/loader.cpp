// The dynamic loader's rendezvous as the source of mapping reports
// (Config::syscalls_at_loader). A stop at every system call costs two
// ptrace stops per call, which a program that makes many (a read and a
// write per byte) pays for all of its life, only so that the module sees
// the few mmap2 and munmap calls that load and unload its libraries. The
// loader tells debuggers of those changes itself: it calls
// _dl_debug_state (r_debug.r_brk) before and after each change of the
// loaded set (at start, dlopen, dlclose), after mapping and before a new
// object's code runs. A breakpoint there, and at each hit a comparison of
// the file mappings with those of the last one, gives the module the same
// reports (an mmap2 entry and exit whose result is the new mapping, a
// munmap entry and exit of a range that went) at one stop per change.
//
// The breakpoint is a site like a probe's (trap.cpp: an int3, the
// displaced instruction emulated; taken out of fork children's copies, and
// at detach), marked `loader`: no probe counts it, and it never becomes a
// jump. The program sees the int3 byte in the loader's text, as it sees
// its probes' bytes, and nothing else: no register, signal, memory it
// writes or system call result changes.
//
// Tracer thread only.
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include "host/internal.h"
#include "kernel/utrace.h"

namespace host {

namespace {

// The interpreter's load address (AT_BASE of the auxiliary vector; 0: no
// interpreter, a static program).
uint32_t interpreter_base(pid_t tid) {
    std::string auxv = read_file("/proc/" + std::to_string(tid) + "/auxv");
    for (size_t i = 0; i + 8 <= auxv.size(); i += 8) {
        uint32_t type, value;
        std::memcpy(&type, auxv.data() + i, 4);
        std::memcpy(&value, auxv.data() + i + 4, 4);
        if (type == AT_NULL)
            break;
        if (type == AT_BASE)
            return value;
    }
    return 0;
}

// The value of the dynamic symbol `name` of the 32-bit ELF file at
// `path` (0: none).
uint32_t dynamic_symbol(const std::string &path, const char *name) {
    std::string b = read_file(path);
    Elf32_Ehdr eh;
    if (b.size() < sizeof eh)
        return 0;
    std::memcpy(&eh, b.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
        eh.e_shentsize != sizeof(Elf32_Shdr) ||
        uint64_t(eh.e_shoff) + uint64_t(eh.e_shnum) * sizeof(Elf32_Shdr) > b.size())
        return 0;
    auto shdr = [&](unsigned i) {
        Elf32_Shdr h;
        std::memcpy(&h, b.data() + eh.e_shoff + i * sizeof(Elf32_Shdr), sizeof h);
        return h;
    };
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr sym = shdr(i);
        if (sym.sh_type != SHT_DYNSYM || sym.sh_link >= eh.e_shnum ||
            sym.sh_entsize != sizeof(Elf32_Sym) || uint64_t(sym.sh_offset) + sym.sh_size > b.size())
            continue;
        Elf32_Shdr str = shdr(sym.sh_link);
        if (uint64_t(str.sh_offset) + str.sh_size > b.size())
            continue;
        for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= sym.sh_size; off += sizeof(Elf32_Sym)) {
            Elf32_Sym s;
            std::memcpy(&s, b.data() + sym.sh_offset + off, sizeof s);
            if (s.st_name >= str.sh_size || s.st_shndx == SHN_UNDEF)
                continue;
            const char *n = b.data() + str.sh_offset + s.st_name;
            if (strnlen(n, str.sh_size - s.st_name) < str.sh_size - s.st_name &&
                std::strcmp(n, name) == 0)
                return s.st_value;
        }
    }
    return 0;
}

std::vector<MapsEntry> file_mappings(pid_t tid) {
    std::vector<MapsEntry> out;
    for (MapsEntry &e : read_maps(tid))
        if (!e.path.empty() && e.path[0] == '/')
            out.push_back(std::move(e));
    return out;
}

bool same(const MapsEntry &a, const MapsEntry &b) {
    return a.start == b.start && a.end == b.end && a.offset == b.offset && a.path == b.path &&
           std::memcmp(a.perms, b.perms, sizeof a.perms) == 0;
}

bool listed(const std::vector<MapsEntry> &v, const MapsEntry &e) {
    for (const MapsEntry &x : v)
        if (same(x, e))
            return true;
    return false;
}

// Whether a mapping of the same file still covers any of `gone`: then only
// its protections or its split changed, and nothing was unmapped.
bool still_mapped(const std::vector<MapsEntry> &now, const MapsEntry &gone) {
    for (const MapsEntry &x : now)
        if (x.path == gone.path && x.start < gone.end && gone.start < x.end)
            return true;
    return false;
}

} // namespace

bool Impl::watch_loader(Thread *t, Space *s) {
    if (s->rendezvous)
        return s->rendezvous > 0;
    s->rendezvous = -1;
    const uint32_t base = interpreter_base(t->tid);
    if (!base)
        return false;
    std::vector<MapsEntry> now = file_mappings(t->tid);
    std::string interp;
    for (const MapsEntry &e : now)
        if (e.start == base && e.offset == 0)
            interp = e.path;
    const uint32_t brk = interp.empty() ? 0 : dynamic_symbol(interp, "_dl_debug_state");
    if (!brk)
        return false;
    auto it = s->sites.find(base + brk);
    Site *site = it != s->sites.end() ? &it->second : nullptr;
    if (!site) {
        Site fresh;
        fresh.addr = base + brk;
        while (fresh.avail < SITE_MAX &&
               s->read_original(fresh.addr + uint32_t(fresh.avail), &fresh.orig[fresh.avail], 1))
            ++fresh.avail;
        if (fresh.avail == 0 || !s->write(fresh.addr, &INT3, 1))
            return false;
        s->ever.insert(fresh.addr);
        site = &(s->sites[fresh.addr] = fresh);
    }
    site->loader = true;
    s->mapped = std::move(now);
    s->rendezvous = 1;
    HDBG("%d: the loader's rendezvous at %#x (%s)\n", t->tid, base + brk, interp.c_str());
    return true;
}

void Impl::on_rendezvous(Thread *t, Space *s) {
    std::vector<MapsEntry> now = file_mappings(t->tid);
    std::vector<MapsEntry> gone, made;
    for (const MapsEntry &e : s->mapped)
        if (!listed(now, e) && !still_mapped(now, e))
            gone.push_back(e);
    for (const MapsEntry &e : now)
        if (!listed(s->mapped, e))
            made.push_back(e);
    s->mapped = std::move(now);
    if (gone.empty() && made.empty())
        return;
    if (t->task.mm)
        load_regions(t->task.mm, t->tid);
    // The reports' registers are the call's as the kernel would show them;
    // the thread's own are untouched.
    constexpr uint32_t MUNMAP = 91, MMAP2 = 192;
    for (const MapsEntry &e : gone) {
        kernel::pt_regs r = t->regs;
        r.orig_ax = MUNMAP;
        r.bx = e.start;
        r.cx = e.end - e.start;
        kernel::utrace_report_syscall_entry(&t->task, &r);
        r.ax = 0;
        kernel::utrace_report_syscall_exit(&t->task, &r);
    }
    for (const MapsEntry &e : made) {
        kernel::pt_regs r = t->regs;
        r.orig_ax = MMAP2;
        r.bx = e.start;
        r.cx = e.end - e.start;
        kernel::utrace_report_syscall_entry(&t->task, &r);
        r.ax = e.start;
        kernel::utrace_report_syscall_exit(&t->task, &r);
    }
}

} // namespace host
