// The uprobe registry and return instances.
//
// Lock order: registry, then instances_lock (a return holds the registry
// shared while it takes its instance). Handlers and the register hook run
// under the registry; instances_lock is never held across a call out.
#include "kernel/uprobes.h"

#include <algorithm>
#include <map>
#include <pthread.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kernel/annotations.h"
#include "kernel/smp.h"

namespace kernel {

namespace {

struct site {
    std::vector<uprobe *> entries;
    std::vector<uretprobe *> returns;
};

struct pending {
    uretprobe_instance inst;
    bool dead = false; // its record was unregistered meanwhile
};

// A reader-writer lock that lets a waiting writer in: with many threads
// hitting probes all the time, a reader-preferring lock would starve the
// removal of the probes for ever.
class CAPABILITY("rwlock") writer_preferring_rwlock {
  public:
    writer_preferring_rwlock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&l_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    void lock() ACQUIRE() { pthread_rwlock_wrlock(&l_); }
    void unlock() RELEASE() { pthread_rwlock_unlock(&l_); }
    void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&l_); }
    void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&l_); }

  private:
    pthread_rwlock_t l_;
};

// The registry held for writing or for reading, for a scope.
class SCOPED_CAPABILITY write_guard {
  public:
    explicit write_guard(writer_preferring_rwlock &l) ACQUIRE(l) : l_(l) { l_.lock(); }
    ~write_guard() RELEASE() { l_.unlock(); }

  private:
    writer_preferring_rwlock &l_;
};
class SCOPED_CAPABILITY read_guard {
  public:
    explicit read_guard(writer_preferring_rwlock &l) ACQUIRE_SHARED(l) : l_(l) { l_.lock_shared(); }
    ~read_guard() RELEASE() { l_.unlock_shared(); }

  private:
    writer_preferring_rwlock &l_;
};

// NOTE: hits hold `registry` shared while handlers run; removal takes it
// exclusively, which is what makes "once unregister returns, the handler
// is not running" hold.
table_lock instances_lock;
writer_preferring_rwlock registry ACQUIRED_BEFORE(instances_lock);
std::map<std::pair<pid_t, unsigned long>, site> sites GUARDED_BY(registry);
// Every record some site lists (an entry's uprobe, a return's u): a second
// registration of one is refused without a look at every site.
std::unordered_set<const uprobe *> records GUARDED_BY(registry);

// Owns the pending instances: what is left at exit is freed with it.
struct pending_table : std::unordered_map<task_struct *, std::vector<pending *>> {
    ~pending_table() {
        for (auto &[t, v] : *this)
            for (pending *p : v)
                delete p;
    }
};
struct pending_pool : std::vector<pending *> {
    ~pending_pool() {
        for (pending *p : *this)
            delete p;
    }
};
pending_table instances GUARDED_BY(instances_lock);
pending_pool spare GUARDED_BY(instances_lock); // recycled, so a hit does not allocate

pending *new_pending() REQUIRES(instances_lock) {
    if (spare.empty())
        return new pending;
    pending *p = spare.back();
    spare.pop_back();
    *p = pending{};
    return p;
}
void free_pending(pending *p) REQUIRES(instances_lock) {
    if (spare.size() < 4096)
        spare.push_back(p);
    else
        delete p;
}

std::atomic<int (*)(const uprobe *, uprobe_type)> register_hook{nullptr};
std::atomic<void (*)(pid_t, unsigned long, bool)> unregister_hook{nullptr};
std::atomic<void (*)(pid_t)> flush_hook{nullptr};

bool registered_anywhere(const uprobe *u) REQUIRES_SHARED(registry) {
    return records.count(u) != 0;
}

int do_register(uprobe *u, uretprobe *rp) {
    might_sleep();
    uprobe_type type = rp ? UPTY_URETPROBE : UPTY_UPROBE;
    write_guard g(registry);
    if (registered_anywhere(u))
        return -EEXIST;
    if (auto hook = register_hook.load())
        if (int rc = hook(u, type))
            return rc;
    site &s = sites[{u->pid, u->vaddr}];
    if (rp)
        s.returns.push_back(rp);
    else
        s.entries.push_back(u);
    records.insert(u);
    return 0;
}

void do_unregister(uprobe *u, uretprobe *rp) {
    might_sleep();
    // Hits the process made already are delivered first (outside the
    // registry's lock: their handlers take it).
    if (auto flush = flush_hook.load())
        flush(u->pid);
    pid_t tgid = 0;
    unsigned long vaddr = 0;
    bool found = false, last = false;
    {
        write_guard g(registry);
        for (auto it = sites.begin(); it != sites.end(); ++it) {
            site &s = it->second;
            auto e = std::find(s.entries.begin(), s.entries.end(), u);
            auto r = std::find(s.returns.begin(), s.returns.end(), rp);
            if (!rp && e != s.entries.end())
                s.entries.erase(e);
            else if (rp && r != s.returns.end())
                s.returns.erase(r);
            else
                continue;
            found = true;
            records.erase(u);
            std::tie(tgid, vaddr) = it->first;
            if (s.entries.empty() && s.returns.empty()) {
                sites.erase(it);
                last = true;
            }
            break;
        }
    }
    if (!found)
        return;
    if (rp) {
        table_guard g(instances_lock);
        for (auto &[t, v] : instances)
            for (pending *p : v)
                if (p->inst.rp == rp)
                    p->dead = true;
    }
    if (auto hook = unregister_hook.load())
        hook(tgid, vaddr, last);
}

} // namespace

int register_uprobe(uprobe *u) { return do_register(u, nullptr); }
int register_uretprobe(uretprobe *rp) { return do_register(&rp->u, rp); }
void unregister_uprobe(uprobe *u) { do_unregister(u, nullptr); }
void unregister_uretprobe(uretprobe *rp) { do_unregister(&rp->u, rp); }
void unmap_uprobe(uprobe *u) { do_unregister(u, nullptr); }
void unmap_uretprobe(uretprobe *rp) { do_unregister(&rp->u, rp); }

int uprobe_handle_hit(task_struct *t, unsigned long vaddr, pt_regs *regs, unsigned long ret_addr,
                      unsigned long sp) {
    read_guard g(registry);
    auto it = sites.find({t->tgid, vaddr});
    if (it == sites.end())
        return 0;
    site &s = it->second;
    for (uprobe *u : s.entries)
        if (u->handler)
            u->handler(u, regs);
    if (!s.returns.empty()) {
        table_guard il(instances_lock);
        auto &v = instances[t];
        for (uretprobe *rp : s.returns) {
            pending *p = new_pending();
            p->inst.rp = rp;
            p->inst.ret_addr = ret_addr;
            p->inst.sp = sp;
            v.push_back(p);
        }
    }
    return int(s.entries.size() + s.returns.size());
}

namespace {

// A return of t through the instance `take` picks from t's list (caller
// holds instances_lock; null: none): it is taken off the list, its handler
// runs if its record is still registered, and it is freed. Returns its
// return address, 0 when none was taken.
// NOTE: the registry is held from before the instance is taken, so taking
// it and seeing whether its record was unregistered are one step under
// instances_lock.
template <typename Take> unsigned long run_return(task_struct *t, pt_regs *regs, Take take) {
    pending *p = nullptr;
    unsigned long ret = 0;
    {
        read_guard g(registry);
        bool live = false;
        {
            table_guard il(instances_lock);
            auto it = instances.find(t);
            if (it == instances.end() || !(p = take(it->second)))
                return 0;
            // NOTE: an emptied list stays in the table until the thread's
            // exit drops it (uprobe_drop_instances), so that a call and its
            // return do not allocate and free a table node each time.
            live = !p->dead;
        }
        ret = p->inst.ret_addr;
        if (live && p->inst.rp->handler) {
            regs->ip = uint32_t(ret);
            p->inst.rp->handler(&p->inst, regs);
        }
    }
    {
        table_guard il(instances_lock);
        free_pending(p);
    }
    return ret;
}

} // namespace

unsigned long uretprobe_handle_return(task_struct *t, pt_regs *regs) {
    return run_return(t, regs, [regs](std::vector<pending *> &v) REQUIRES(instances_lock) -> pending * {
        // The return address slot of an instance lies at its `sp`; after
        // the return the stack pointer is past it. Instances whose slot
        // lies below the current frame's were abandoned by a longjmp.
        while (!v.empty() && v.back()->inst.sp + 4 < regs->sp) {
            free_pending(v.back());
            v.pop_back();
        }
        if (v.empty())
            return nullptr;
        pending *p = v.back();
        v.pop_back();
        return p;
    });
}

unsigned long uretprobe_handle_return_at(task_struct *t, pt_regs *regs, unsigned long slot) {
    return run_return(t, regs, [slot](std::vector<pending *> &v) REQUIRES(instances_lock) -> pending * {
        // Newest first: a recursion returns through its innermost call.
        for (size_t i = v.size(); i-- > 0;)
            if (v[i]->inst.sp == slot) {
                pending *p = v[i];
                v.erase(v.begin() + long(i));
                return p;
            }
        return nullptr;
    });
}

size_t uprobe_drop_instances_at(task_struct *t, unsigned long slot) {
    table_guard il(instances_lock);
    auto it = instances.find(t);
    if (it == instances.end())
        return 0;
    auto &v = it->second;
    size_t n = 0;
    for (size_t i = v.size(); i-- > 0;)
        if (v[i]->inst.sp == slot) {
            free_pending(v[i]);
            v.erase(v.begin() + long(i));
            ++n;
        }
    return n;
}

void uprobe_forget_process(pid_t tgid) {
    might_sleep();
    std::vector<std::pair<unsigned long, size_t>> gone; // address, records there
    std::vector<uretprobe *> returns;
    {
        write_guard g(registry);
        for (auto it = sites.lower_bound({tgid, 0}); it != sites.end() && it->first.first == tgid;) {
            gone.push_back({it->first.second, it->second.entries.size() + it->second.returns.size()});
            returns.insert(returns.end(), it->second.returns.begin(), it->second.returns.end());
            for (const uprobe *e : it->second.entries)
                records.erase(e);
            for (const uretprobe *r : it->second.returns)
                records.erase(&r->u);
            it = sites.erase(it);
        }
    }
    if (!returns.empty()) {
        table_guard g(instances_lock);
        for (auto &[t, v] : instances)
            for (pending *p : v)
                if (std::find(returns.begin(), returns.end(), p->inst.rp) != returns.end())
                    p->dead = true;
    }
    // One call per record, as its unregistration would have made.
    if (auto hook = unregister_hook.load())
        for (auto [vaddr, n] : gone)
            for (size_t i = 1; i <= n; ++i)
                hook(tgid, vaddr, i == n);
}

void uprobe_drop_instances(task_struct *t) {
    table_guard il(instances_lock);
    auto it = instances.find(t);
    if (it == instances.end())
        return;
    for (pending *p : it->second)
        free_pending(p);
    instances.erase(it);
}

size_t uprobe_pending_returns(task_struct *t) {
    table_guard il(instances_lock);
    auto it = instances.find(t);
    return it == instances.end() ? 0 : it->second.size();
}

size_t uprobes_registered(pid_t tgid, unsigned long vaddr) {
    read_guard g(registry);
    size_t n = 0;
    for (auto &[key, s] : sites)
        if (key.first == tgid && (vaddr == 0 || key.second == vaddr))
            n += s.entries.size() + s.returns.size();
    return n;
}

bool uprobe_has_return_probe(pid_t tgid, unsigned long vaddr) {
    read_guard g(registry);
    auto it = sites.find({tgid, vaddr});
    return it != sites.end() && !it->second.returns.empty();
}

void set_uprobe_register_hook(int (*hook)(const uprobe *, uprobe_type)) { register_hook = hook; }
void set_uprobe_unregister_hook(void (*hook)(pid_t, unsigned long, bool)) {
    unregister_hook = hook;
}
void set_uprobe_flush_hook(void (*hook)(pid_t tgid)) { flush_hook = hook; }

} // namespace kernel
