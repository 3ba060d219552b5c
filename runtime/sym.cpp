// Address-to-name lookup in the compiled-in symbol tables, and build-id
// checks of the probed images.
#include "runtime/sym.h"

#include <cstring>

#include "generated/target.h"
#include "kernel/mm.h"
#include "kernel/uaccess.h"
#include "runtime/io.h"
#include "runtime/task_finder.h"
#include "runtime/vsprintf.h"

namespace orvik {

namespace {

// Turns addresses into symbol names and compares probed images with what the compiled-in tables
// expect. A lookup first finds the module, through the section ranges for kernel addresses or the
// task's recorded mappings for user ones, then reduces the address to the form its symbol table
// uses and searches that table. The checks read build-id or text bytes from memory, using accesses
// that can fail, and report the first byte that differs. Both rest on section addresses that must
// be filled in beforehand.
const char *symbol_in(const _vnt_section *sec, unsigned long addr) {
    if (!sec->symbols || sec->num_symbols == 0)
        return nullptr;
    // Binary search over symbols sorted by ascending address. With symbols at 0x10, 0x40 and 0x90,
    // address 0x50 moves begin to 1, then end to 2, and the loop stops on 0x40. An address behind
    // the last symbol gets that last symbol.
    unsigned begin = 0, end = sec->num_symbols;
    do {
        unsigned mid = (begin + end) / 2;
        if (addr < sec->symbols[mid].addr)
            end = mid;
        else
            begin = mid;
    } while (begin + 1 < end);
    // begin starts at 0 without a comparison, so an address below the first symbol is only caught
    // here.
    if (addr >= sec->symbols[begin].addr && sec->symbols[begin].symbol)
        return sec->symbols[begin].symbol;
    return nullptr;
}

const char *basename_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

_vnt_module *_vnt_kmod_sec_lookup(unsigned long addr, _vnt_section **sec) {
    for (unsigned mi = 0; mi < _vnt_num_modules; ++mi) {
        _vnt_module *m = _vnt_modules[mi];
        for (unsigned si = 0; si < m->num_sections; ++si) {
            _vnt_section *s = &m->sections[si];
            unsigned long base = s->static_addr;
            // The end is exclusive: a section at 0x1000 of size 0x200 covers 0x1000 to 0x11ff.
            if (addr >= base && addr < base + s->size) {
                if (sec)
                    *sec = s;
                return m;
            }
        }
    }
    return nullptr;
}

_vnt_module *_vnt_umod_lookup(unsigned long addr, task_struct *task, const char **name,
                              unsigned long *vm_start, unsigned long *vm_end) {
    void *user = nullptr;
    char *path = nullptr;
    unsigned long start = 0, end = 0;
    // Mappings are looked up under the thread group's leader, whichever of its threads asks.
    task_struct *leader = task->group_leader ? task->group_leader : task;
    // The mapping's user pointer carries the module, so a mapping without one counts as not found.
    if (vant_find_vma_map_info(leader, addr, &start, &end, &path, &user) != 0 || !user)
        return nullptr;
    auto *m = static_cast<_vnt_module *>(user);
    if (name)
        *name = m->name;
    if (vm_start)
        *vm_start = start;
    if (vm_end)
        *vm_end = end;
    return m;
}

const char *_vnt_kallsyms_lookup(unsigned long addr, unsigned long *, unsigned long *,
                                 const char **modname, task_struct *task) {
    _vnt_module *m;
    _vnt_section *sec = nullptr;
    unsigned long rel;
    if (task) {
        unsigned long vm_start = 0, vm_end = 0;
        m = _vnt_umod_lookup(addr, task, nullptr, &vm_start, &vm_end);
        if (!m || m->num_sections == 0)
            return nullptr;
        sec = &m->sections[0];
        if (std::strcmp(sec->name, ".dynamic") == 0)
            rel = addr - vm_start;
        else if (vnt_target_pie && std::strcmp(m->path, vnt_target_path) == 0)
            // Its symbols are as linked; the region is the image's first
            // (from the start of the file), where the process has the
            // lowest page it was linked at: the bias the probes are placed
            // at as well.
            rel = uint32_t(addr - (vm_start - (vnt_target_link_base & kernel::PAGE_MASK)));
        else
            rel = addr;
    } else {
        m = _vnt_kmod_sec_lookup(addr, &sec);
        if (!m)
            return nullptr;
        rel = addr - sec->static_addr;
    }
    if (modname)
        *modname = m->name;
    return symbol_in(sec, rel);
}

void _vnt_snprint_addr(char *str, size_t len, unsigned long address, int, task_struct *task) {
    const char *name = _vnt_kallsyms_lookup(address, nullptr, nullptr, nullptr, task);
    if (name)
        _vnt_snprintf(str, len, "%s%s%s%s", "", name, "", "");
    else
        _vnt_snprintf(str, len, "%s%p%s%s", "", (long long)address, "", "");
}

unsigned long _vnt_kmodule_relocate(const char *module, const char *section,
                                    unsigned long offset) {
    // An offset without a section is taken as absolute and comes back unchanged.
    if (!section[0])
        return offset;
    for (unsigned mi = 0; mi < _vnt_num_modules; ++mi) {
        _vnt_module *m = _vnt_modules[mi];
        if (std::strcmp(m->name, module) != 0)
            continue;
        for (unsigned si = 0; si < m->num_sections; ++si) {
            if (std::strcmp(m->sections[si].name, section) != 0)
                continue;
            unsigned long base = m->sections[si].static_addr;
            // A base of 0 means the section has no address yet and gives 0, so callers can tell it
            // from a real result. Otherwise the sum is cut to 32 bits.
            return base ? uint32_t(base + offset) : 0;
        }
        return 0;
    }
    return 0;
}

// The expected bytes are the module's own table. The found bytes are read
// only through the access that can fail safely: the user address space of
// the found process (user_module 1), or the fault-tolerant kernel read,
// which refuses any address the kernel does not know to be mapped.
int _vnt_build_id_check(_vnt_module *m, unsigned long notes_addr, int user_module) {
    for (int j = 0; j < m->build_id_len; ++j) {
        unsigned char theory = m->build_id_bits[j], practice = 0;
        int rc1 = 0, rc2;
        uintptr_t at = uint32_t(notes_addr + unsigned(j));
        if (user_module)
            rc2 = get_user(practice, reinterpret_cast<const void *>(at));
        else
            rc2 = int(probe_kernel_read(&practice, reinterpret_cast<const void *>(at), 1));
        if (rc1 || rc2 || theory != practice) {
            _vnt_error("Build-id mismatch: \"%s\" vs. \"%s\" byte %d (0x%02x vs 0x%02x) rc %d %d\n",
                       m->name, basename_of(m->path), j, theory, practice, rc1, rc2);
            return 1;
        }
    }
    return 0;
}

int _vnt_module_check() {
    for (unsigned mi = 0; mi < _vnt_num_modules; ++mi) {
        _vnt_module *m = _vnt_modules[mi];
        if (m->build_id_len <= 0 || m->notes_sect == 0)
            continue;
        unsigned long notes_addr, base;
        if (std::strcmp(m->name, "kernel") == 0) {
            // If _stext has no address, both calls return 0 and the comparison below ends in the
            // warning.
            notes_addr = _vnt_kmodule_relocate("kernel", "_stext", m->build_id_offset);
            base = _vnt_kmodule_relocate("kernel", "_stext", 0);
        } else {
            base = m->notes_sect;
            notes_addr = uint32_t(m->notes_sect + m->build_id_offset);
        }
        // An offset of 0, or a sum that wrapped at 32 bits, leaves notes_addr no higher than base,
        // and nothing is read.
        if (notes_addr > base)
            _vnt_build_id_check(m, notes_addr, 0);
        else
            _vnt_warn("build-id address %lx < base %lx\n", notes_addr, base);
    }
    return 0;
}

int _vnt_usermodule_check(task_struct *, const char *path_name, unsigned long relocation) {
    for (unsigned mi = 0; mi < _vnt_num_modules; ++mi) {
        _vnt_module *m = _vnt_modules[mi];
        if (std::strcmp(m->path, path_name) != 0)
            continue;
        if (m->build_id_len <= 0)
            continue;
        if (m->build_id_offset == 0) {
            _vnt_warn("build-id address %lx < base %lx\n", 0ul, 0ul);
            continue;
        }
        // The notes are where the process has them: as linked, moved with
        // the image (a relocation of 0 for an image at its linked address).
        return _vnt_build_id_check(m, uint32_t(relocation + m->build_id_offset), 1);
    }
    return 0;
}

// One read per probed function: the bytes a placement would write over
// lie in it. A read that fails is a mismatch at byte 0 (found 0x00), its
// result in the message.
int _vnt_text_check(task_struct *, const char *path_name, unsigned long relocation) {
    const char *name = basename_of(path_name);
    for (unsigned mi = 0; mi < _vnt_num_modules; ++mi)
        if (std::strcmp(_vnt_modules[mi]->path, path_name) == 0) {
            name = _vnt_modules[mi]->name;
            break;
        }
    for (unsigned i = 0; i < vnt_target_num_text; ++i) {
        const vnt_text_bytes *t = &vnt_target_text[i];
        if (std::strcmp(t->image ? t->image : vnt_target_path, path_name) != 0)
            continue;
        unsigned len = t->len < VNT_TEXT_BYTES ? t->len : VNT_TEXT_BYTES;
        if (len == 0)
            continue;
        unsigned char found[VNT_TEXT_BYTES] = {};
        unsigned long at = uint32_t(relocation + t->addr);
        int rc =
            copy_from_user(found, reinterpret_cast<const void *>(uintptr_t(at)), len) ? -EFAULT : 0;
        for (unsigned j = 0; j < len; ++j) {
            if (rc == 0 && found[j] == t->bytes[j])
                continue;
            _vnt_error(
                "Text mismatch: \"%s\" vs. \"%s\" at 0x%x byte %d (0x%02x vs 0x%02x) rc %d\n", name,
                basename_of(path_name), unsigned(at), int(j), t->bytes[j], found[j], rc);
            return 1;
        }
    }
    return 0;
}

} // namespace orvik
