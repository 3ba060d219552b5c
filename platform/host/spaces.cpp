// Address spaces: the process's memory through one /proc/PID/mem
// descriptor (which writes read-only text and stays bound to that one
// image across an exec), its regions from /proc/PID/maps, and the pages
// lent to the module through mm->fault.
//
// Memory the module reads through mm_struct pages comes from pages read
// with pread when it pins them; what the module writes into one goes
// back, byte by byte where it changed, once the page is unpinned.
//
// Lock order (internal.h): spaces_lock, then a Space's pool_lock.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "host/internal.h"
#include "kernel/dcache.h"
#include "kernel/fs.h"

namespace host {

Space *space_of(kernel::mm_struct *mm) {
    return static_cast<Space *>(mm->world);
}

bool Space::read(uint32_t addr, void *buf, size_t n) const {
    return ::pread(memfd, buf, n, off_t(addr)) == ssize_t(n);
}

bool Space::write(uint32_t addr, const void *buf, size_t n) const {
    if (::pwrite(memfd, buf, n, off_t(addr)) != ssize_t(n))
        return false;
    // What the held space's chunks say stays what its memory holds.
    if (!held_text.empty())
        for (size_t i = 0; i < n; ++i) {
            uint32_t a = addr + uint32_t(i);
            auto it = held_text.find(a & ~(HELD_CHUNK - 1));
            if (it != held_text.end() && !it->second.empty())
                it->second[a & (HELD_CHUNK - 1)] = static_cast<const uint8_t *>(buf)[i];
        }
    return true;
}

bool Space::read_original(uint32_t addr, void *buf, size_t n) const {
    auto *b = static_cast<uint8_t *>(buf);
    // Held: from the chunks (pages: each is mapped whole or not at all; one
    // that cannot be read is kept empty, and what lies there is read as it
    // is asked for, as when not held).
    bool whole = holding;
    for (size_t done = 0; whole && done < n;) {
        uint32_t a = addr + uint32_t(done), base = a & ~(HELD_CHUNK - 1);
        auto it = held_text.find(base);
        if (it == held_text.end()) {
            std::vector<uint8_t> chunk(HELD_CHUNK);
            if (!read(base, chunk.data(), chunk.size()))
                chunk.clear();
            it = held_text.emplace(base, std::move(chunk)).first;
        }
        if (it->second.empty()) {
            whole = false;
            break;
        }
        size_t take = std::min<size_t>(n - done, base + HELD_CHUNK - a);
        std::memcpy(b + done, it->second.data() + (a - base), take);
        done += take;
    }
    if (!whole && !read(addr, buf, n))
        return false;
    undo_patches(addr, b, n);
    return true;
}

void Space::undo_patches(uint32_t addr, uint8_t *b, size_t n) const {
    // A site's patch is at most SITE_MAX bytes long: look from before addr.
    for (auto it = sites.lower_bound(addr >= SITE_MAX ? addr - uint32_t(SITE_MAX) : 0);
         it != sites.end() && it->first < addr + n; ++it) {
        const Site &site = it->second;
        for (size_t i = 0; i < site.length; ++i) {
            uint32_t a = site.addr + uint32_t(i);
            if (a >= addr && a < addr + n)
                b[a - addr] = site.orig[i];
        }
    }
}

void Space::__sweep() {
    for (size_t i = 0; i < pool.size();) {
        Cached &c = pool[i];
        if (kernel::atomic_read(&c.pg->_count) > 0) {
            ++i;
            continue;
        }
        if (kernel::PageDirty(c.pg))
            for (size_t b = 0; b < kernel::PAGE_SIZE; ++b)
                if (c.pg->data[b] != c.snapshot[b])
                    write(uint32_t(c.addr + b), &c.pg->data[b], 1);
        delete c.pg;
        pool[i] = std::move(pool.back());
        pool.pop_back();
    }
}

kernel::page *Impl::fault(kernel::mm_struct *mm, unsigned long addr, int) {
    Space *s = space_of(mm);
    if (addr > 0xffffffffUL)
        return nullptr;
    kernel::table_guard g(s->pool_lock);
    s->__sweep();
    auto *pg = new kernel::page;
    // The module sees the program's own text, never our patches (the sites
    // are the tracer's: another thread sees the bytes as they are).
    bool ok = on_tracer_thread() ? s->read_original(uint32_t(addr), pg->data, kernel::PAGE_SIZE)
                                 : s->read(uint32_t(addr), pg->data, kernel::PAGE_SIZE);
    if (!ok) {
        delete pg;
        return nullptr;
    }
    kernel::atomic_set(&pg->_count, 1); // the caller's pin
    Space::Cached c{pg, uint32_t(addr), std::make_unique<uint8_t[]>(kernel::PAGE_SIZE)};
    std::memcpy(c.snapshot.get(), pg->data, kernel::PAGE_SIZE);
    s->pool.push_back(std::move(c));
    return pg;
}

void Impl::release_mm(kernel::mm_struct *mm) {
    delete space_of(mm);
    mm->world = nullptr;
}

// The regions of /proc/TID/maps; VM_EXECUTABLE on those of the
// executable. Replaces mm's list.
void Impl::load_regions(kernel::mm_struct *mm, pid_t tid) {
    std::string exe = proc_link(tid, "exe");
    std::vector<kernel::vm_area_struct *> fresh;
    for (const MapsEntry &e : read_maps(tid)) {
        auto *v = new kernel::vm_area_struct;
        v->vm_start = e.start;
        v->vm_end = e.end;
        v->vm_pgoff = e.offset >> kernel::PAGE_SHIFT;
        unsigned long fl = 0;
        if (e.perms[0] == 'r')
            fl |= kernel::VM_READ | kernel::VM_MAYREAD;
        if (e.perms[1] == 'w')
            fl |= kernel::VM_WRITE | kernel::VM_MAYWRITE;
        if (e.perms[2] == 'x')
            fl |= kernel::VM_EXEC | kernel::VM_MAYEXEC;
        if (e.perms[3] == 's')
            fl |= kernel::VM_SHARED;
        if (!e.path.empty() && e.path[0] == '/') {
            v->vm_file = file(e.path);
            if (e.path == exe)
                fl |= kernel::VM_EXECUTABLE;
        }
        v->vm_flags = fl;
        fresh.push_back(v);
    }
    kernel::down_write(&mm->mmap_sem);
    while (mm->mmap)
        kernel::remove_vm_struct(mm, mm->mmap);
    for (auto *v : fresh)
        kernel::insert_vm_struct(mm, v);
    kernel::up_write(&mm->mmap_sem);
}

kernel::mm_struct *Impl::new_space(pid_t tid) {
    auto *s = new Space;
    s->memfd = ::open(("/proc/" + std::to_string(tid) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    kernel::mm_struct *mm = kernel::mm_alloc();
    mm->world = s;
    mm->fault = fault;
    mm->release = release_mm;
    load_regions(mm, tid);
    return mm;
}

void Impl::publish_space(pid_t tgid, kernel::mm_struct *mm) {
    kernel::atomic_inc(&mm->mm_users);
    kernel::mm_struct *old = nullptr;
    {
        kernel::table_guard g(spaces_lock);
        auto &slot = spaces[tgid];
        old = slot;
        slot = mm;
    }
    if (old)
        kernel::mmput(old);
}

void Impl::unpublish_space(pid_t tgid) {
    kernel::mm_struct *old = nullptr;
    {
        kernel::table_guard g(spaces_lock);
        auto it = spaces.find(tgid);
        if (it == spaces.end())
            return;
        old = it->second;
        spaces.erase(it);
    }
    kernel::mmput(old);
}

kernel::mm_struct *Impl::get_space(pid_t tgid) {
    kernel::table_guard g(spaces_lock);
    auto it = spaces.find(tgid);
    if (it == spaces.end())
        return nullptr;
    kernel::atomic_inc(&it->second->mm_users);
    return it->second;
}

void Impl::sweep_pages() {
    kernel::table_guard g(spaces_lock);
    for (auto &[tgid, mm] : spaces) {
        Space *s = space_of(mm);
        kernel::table_guard sg(s->pool_lock);
        if (!s->pool.empty())
            s->__sweep();
    }
}

} // namespace host
