// debugfs, dentries and the user side of files.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "kernel/annotations.h"
#include "kernel/debugfs.h"
#include "kernel/module.h"
#include "kernel/sched.h"
#include "kernel/uaccess.h"
#include "kernel/user.h"
#include "kernel/wait.h"

namespace kernel {

namespace {

// NOTE: one lock for the whole tree; debugfs operations are rare.
std::recursive_mutex tree_lock;
// Made by get_root at first use; debugfs_remove refuses to take it away.
dentry *root = nullptr;
// Only get_fs_type heeds this; creating and looking up entries work either way.
bool registered = true;
struct forced {
    void *result;
    int times;
};
// Keyed by the bare name, so a fault hits a create of that name under whichever parent comes
// first.
std::map<std::string, forced> create_faults;
// Each entry serves one lookup_one_len and is then erased.
std::map<std::string, long> lookup_faults;

file_system_type debugfs_type;
super_block debugfs_sb;

dentry *new_dentry(const char *name, umode_t mode, dentry *parent) {
    auto *d = new dentry;
    d->d_name_str = name;
    // d_name points into the dentry's own string, so d_name_str must not change while the dentry
    // lives.
    d->d_name = {d->d_name_str.c_str(), unsigned(d->d_name_str.size())};
    d->d_parent = parent;
    d->d_inode = new inode;
    d->d_inode->i_mode = mode;
    return d;
}

// Call with tree_lock held, as the first call builds the root. It also links the superblock into
// the type's list, through which a caller of get_fs_type can reach s_root.
dentry *get_root() {
    if (!root) {
        root = new_dentry("", S_IFDIR_ | 0755, nullptr);
        root->d_linked = true;
        INIT_LIST_HEAD(&debugfs_type.fs_supers);
        debugfs_type.name = "debugfs";
        debugfs_sb.s_root = root;
        list_add(&debugfs_sb.s_instances, &debugfs_type.fs_supers);
    }
    return root;
}

// Compares by length as well as bytes, so name need not end after len: debugfs_lookup_path passes
// a component from the middle of a path, and "ab" does not match "abc".
dentry *child(dentry *dir, const char *name, size_t len) {
    for (dentry *c : dir->d_subdirs)
        if (c->d_name_str.size() == len && std::memcmp(c->d_name_str.data(), name, len) == 0)
            return c;
    return nullptr;
}

bool is_dir_mode(umode_t mode) { return (mode & S_IFMT_) == S_IFDIR_; }
bool is_dir(const dentry *d) { return is_dir_mode(d->d_inode->i_mode); }

dentry *create(const char *name, umode_t mode, dentry *parent, void *data,
               const file_operations *fops) {
    std::lock_guard<std::recursive_mutex> g(tree_lock);
    auto f = create_faults.find(name);
    // An injected result is returned before the parent is looked at, and nothing is added to the
    // tree. With times 2 the first create leaves 1, the second reaches 0 and erases the entry, and
    // the third creates normally.
    if (f != create_faults.end()) {
        void *r = f->second.result;
        if (--f->second.times <= 0)
            create_faults.erase(f);
        return static_cast<dentry *>(r);
    }
    dentry *dir = parent ? parent : get_root();
    // A parent already removed, a parent that is no directory and a name already taken all give
    // null, not an error pointer.
    if (!dir->d_linked || !is_dir(dir) || child(dir, name, std::strlen(name)))
        return nullptr;
    dentry *d = new_dentry(name, mode, dir);
    d->d_inode->i_private = data;
    d->d_inode->i_fop = fops;
    d->d_linked = true;
    dir->d_subdirs.push_back(d);
    return d;
}

void free_dentry(dentry *d) {
    delete d->d_inode;
    delete d;
}

} // namespace

dentry *debugfs_create_dir(const char *name, dentry *parent) {
    return create(name, S_IFDIR_ | 0755, parent, nullptr, nullptr);
}
dentry *debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data,
                            const file_operations *fops) {
    // A mode with permission bits only, such as 0444, becomes a regular file; a caller's own type
    // bits are kept.
    if (!(mode & S_IFMT_))
        mode |= S_IFREG_;
    return create(name, mode, parent, data, fops);
}

void debugfs_remove(dentry *d) {
    // Takes whatever a create returned, including null and error pointers.
    if (IS_ERR_OR_NULL(d))
        return;
    std::lock_guard<std::recursive_mutex> g(tree_lock);
    // A second remove of a dentry that someone still holds stops here, so the tree's reference is
    // dropped once.
    if (!d->d_linked || d == root)
        return;
    if (is_dir(d) && !d->d_subdirs.empty())
        return; // a directory that is not empty stays
    auto &siblings = d->d_parent->d_subdirs;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), d), siblings.end());
    d->d_linked = false;
    // Gives up the tree's reference. An open file holds its own from dget, so the dentry and its
    // inode then live until close.
    dput(d);
}

int simple_empty(dentry *d) {
    std::lock_guard<std::recursive_mutex> g(tree_lock);
    return d->d_subdirs.empty() ? 1 : 0;
}

dentry *dget(dentry *d) {
    d->d_count.fetch_add(1);
    return d;
}
// Whoever drops the last reference frees the dentry together with its inode. Null is accepted.
void dput(dentry *d) {
    if (d && d->d_count.fetch_sub(1) == 1)
        free_dentry(d);
}

file_system_type *get_fs_type(const char *name) {
    std::lock_guard<std::recursive_mutex> g(tree_lock);
    if (!registered || std::strcmp(name, "debugfs") != 0)
        return nullptr;
    get_root();
    return &debugfs_type;
}

// Returns a referenced dentry that the caller must dput, or an error pointer, never null: -ENOENT
// for a missing name, or the error set by debugfs_fail_lookup, which is used up by this call.
dentry *lookup_one_len(const char *name, dentry *parent, int len) {
    std::lock_guard<std::recursive_mutex> g(tree_lock);
    auto f = lookup_faults.find(std::string(name, size_t(len)));
    if (f != lookup_faults.end()) {
        long err = f->second;
        lookup_faults.erase(f);
        return static_cast<dentry *>(ERR_PTR(err));
    }
    dentry *c = child(parent, name, size_t(len));
    if (!c)
        return static_cast<dentry *>(ERR_PTR(-ENOENT));
    return dget(c);
}

// Walks from the root one component at a time. Empty components are skipped, so "/a//b/" finds the
// same entry as "a/b", and "" or "/" gives the root. No reference is taken: a caller that keeps
// the result must hold tree_lock until it has called dget, as user::open does. The lock is
// recursive because callers here already hold it.
dentry *debugfs_lookup_path(const char *path) {
    std::lock_guard<std::recursive_mutex> g(tree_lock);
    dentry *d = get_root();
    const char *p = path;
    while (*p) {
        const char *slash = std::strchr(p, '/');
        size_t len = slash ? size_t(slash - p) : std::strlen(p);
        if (len) {
            d = child(d, p, len);
            if (!d)
                return nullptr;
        }
        if (!slash)
            break;
        p = slash + 1;
    }
    return d;
}

// A missing path and an empty directory both give an empty list.
std::vector<std::string> debugfs_list(const char *path) {
    std::lock_guard<std::recursive_mutex> g(tree_lock);
    std::vector<std::string> names;
    if (dentry *d = debugfs_lookup_path(path))
        for (dentry *c : d->d_subdirs)
            names.push_back(c->d_name_str);
    std::sort(names.begin(), names.end());
    return names;
}

void debugfs_fail_create(const char *name, void *result, int times) {
    std::lock_guard<std::recursive_mutex> g(tree_lock);
    // A count of zero or less withdraws a fault set earlier.
    if (times <= 0)
        create_faults.erase(name);
    else
        create_faults[name] = {result, times};
}
void debugfs_set_registered(bool r) {
    std::lock_guard<std::recursive_mutex> g(tree_lock);
    registered = r;
}
void debugfs_fail_lookup(const char *name, long err) {
    std::lock_guard<std::recursive_mutex> g(tree_lock);
    lookup_faults[name] = err;
}
// Clears the injected faults and the registered flag's change; the entries in the tree stay.
void debugfs_reset() {
    std::lock_guard<std::recursive_mutex> g(tree_lock);
    registered = true;
    create_faults.clear();
    lookup_faults.clear();
}

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
                                size_t available) {
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    // At or past the end is a normal end of file, not an error.
    if (size_t(pos) >= available || !count)
        return 0;
    // Caps the copy at what is left: with available 10, *ppos 8 and count 5, n is 2 and *ppos
    // becomes 10, so the next call returns 0. *ppos moves only after the whole copy succeeded.
    size_t n = std::min(count, available - size_t(pos));
    if (copy_to_user(to, static_cast<const char *>(from) + pos, n))
        return -EFAULT;
    *ppos = pos + loff_t(n);
    return ssize_t(n);
}

// ---- the user side ----

namespace user {

namespace {
// Guards the table alone; it is not held while a file's operations run, so a blocking read does
// not stop other opens.
table_lock fd_lock;
// The index is the descriptor. close leaves a null slot, which open fills again before it grows
// the table.
std::vector<file *> fds GUARDED_BY(fd_lock);

file *get(int fd) {
    table_guard g(fd_lock);
    if (fd < 0 || size_t(fd) >= fds.size())
        return nullptr;
    return fds[size_t(fd)];
}

// `want`: the rwx bits (4, 2, 1) asked for, checked for the ids uid and
// gid. Root passes, except that it may execute only what some execute
// bit allows (directories: always).
bool permitted_ids(const inode *ino, uid_t uid, gid_t gid, unsigned want) {
    // Root is refused only an execute on a non-directory without any execute bit: 0644 fails for
    // 1, 0100 passes.
    if (uid == 0)
        return !(want & 1) || is_dir_mode(ino->i_mode) || (ino->i_mode & 0111);
    unsigned bits;
    // Exactly one class counts, the first that matches. With mode 0040 the owner is refused a read
    // even when its group would be allowed one.
    if (uid == ino->i_uid)
        bits = (ino->i_mode >> 6) & 7;
    else if (gid == ino->i_gid)
        bits = (ino->i_mode >> 3) & 7;
    else
        bits = ino->i_mode & 7;
    // All the bits asked for must be present; a want of 0 passes.
    return (bits & want) == want;
}

bool permitted(const inode *ino, const cred &c, int acc) {
    bool want_r = acc == O_RDONLY || acc == O_RDWR;
    bool want_w = acc == O_WRONLY || acc == O_RDWR;
    return permitted_ids(ino, c.euid, c.egid, (want_r ? 4u : 0u) | (want_w ? 2u : 0u));
}
} // namespace

// Needs no permission on the entry. st is written only on success.
int stat(const char *path, kstat *st) {
    std::lock_guard<std::recursive_mutex> g(tree_lock);
    dentry *d = debugfs_lookup_path(path);
    if (!d)
        return -ENOENT;
    st->mode = d->d_inode->i_mode;
    st->uid = d->d_inode->i_uid;
    st->gid = d->d_inode->i_gid;
    st->size = d->d_inode->i_size;
    return 0;
}

int readdir(const char *path, std::vector<std::string> *names) {
    std::lock_guard<std::recursive_mutex> g(tree_lock);
    dentry *d = debugfs_lookup_path(path);
    if (!d)
        return -ENOENT;
    if (!is_dir(d))
        return -ENOTDIR;
    const cred &c = current()->cred_;
    // Listing needs the read bit for the effective ids, unlike access, which tests the real ones.
    if (!permitted_ids(d->d_inode, c.euid, c.egid, 4))
        return -EACCES;
    // Cleared only once the checks have passed, so on an error the caller's list is unchanged.
    names->clear();
    for (dentry *e : d->d_subdirs)
        names->push_back(e->d_name_str);
    std::sort(names->begin(), names->end());
    return 0;
}

int access(const char *path, int mode) {
    std::lock_guard<std::recursive_mutex> g(tree_lock);
    dentry *d = debugfs_lookup_path(path);
    if (!d)
        return -ENOENT;
    // A mode without any of the three bits asks for nothing, so the call then only tells whether
    // the path exists.
    unsigned want = (mode & R_OK ? 4u : 0u) | (mode & W_OK ? 2u : 0u) | (mode & X_OK ? 1u : 0u);
    const cred &c = current()->cred_;
    return permitted_ids(d->d_inode, c.uid, c.gid, want) ? 0 : -EACCES;
}

// Returns a descriptor or a negative error. The dentry reference and the module reference taken
// here belong to the open file, and close gives both back.
int open(const char *path, int flags) {
    dentry *d;
    {
        std::lock_guard<std::recursive_mutex> g(tree_lock);
        d = debugfs_lookup_path(path);
        if (!d)
            return -ENOENT;
        if (is_dir(d))
            return -EISDIR;
        if (!permitted(d->d_inode, current()->cred_, flags & O_ACCMODE))
            return -EACCES;
        // Taken before tree_lock is released; otherwise a debugfs_remove in between could free the
        // dentry used below.
        dget(d);
    }
    inode *ino = d->d_inode;
    const file_operations *fops = ino->i_fop;
    // The module is held before its open runs and stays held while the file is open, since its
    // operations are called through f_op.
    if (fops && fops->owner && !try_module_get(fops->owner)) {
        dput(d);
        return -ENODEV;
    }
    auto *f = new file;
    f->f_op = fops;
    f->f_flags = unsigned(flags);
    f->f_dentry = d;
    f->f_path.dentry = d;
    if (fops && fops->open) {
        int rc = fops->open(ino, f);
        // The file is not in the table yet, so no descriptor refers to it: undo the two references
        // and delete it here. release is not called for an open that failed.
        if (rc < 0) {
            if (fops->owner)
                module_put(fops->owner);
            dput(d);
            delete f;
            return rc;
        }
    }
    table_guard g(fd_lock);
    // The lowest free descriptor is reused: with 0 and 2 open, the next one is 1.
    for (size_t i = 0; i < fds.size(); ++i)
        if (!fds[i]) {
            fds[i] = f;
            return int(i);
        }
    fds.push_back(f);
    return int(fds.size() - 1);
}

ssize_t read(int fd, void *buf, size_t count) {
    file *f = get(fd);
    if (!f)
        return -EBADF;
    if (!f->f_op || !f->f_op->read)
        return -EINVAL;
    return f->f_op->read(f, static_cast<char *>(buf), count, &f->f_pos);
}

// The operation advances the local pos, so the file's own position, used by read and write, does
// not move.
ssize_t pread(int fd, void *buf, size_t count, loff_t pos) {
    file *f = get(fd);
    if (!f)
        return -EBADF;
    if (!f->f_op || !f->f_op->read)
        return -EINVAL;
    return f->f_op->read(f, static_cast<char *>(buf), count, &pos);
}

int set_flags(int fd, int flags) {
    file *f = get(fd);
    if (!f)
        return -EBADF;
    // Only O_NONBLOCK can change; the access mode and other flags stay as opened.
    f->f_flags = (f->f_flags & ~unsigned(O_NONBLOCK)) | (unsigned(flags) & unsigned(O_NONBLOCK));
    return 0;
}

ssize_t write(int fd, const void *buf, size_t count) {
    file *f = get(fd);
    if (!f)
        return -EBADF;
    if (!f->f_op || !f->f_op->write)
        return -EINVAL;
    return f->f_op->write(f, static_cast<const char *>(buf), count, &f->f_pos);
}

// Returns the ready events, 0 on timeout or a negative error. A negative timeout_ms waits without
// limit, and 0 checks without sleeping.
int poll(int fd, short events, int timeout_ms) {
    file *f = get(fd);
    if (!f)
        return -EBADF;
    // Without a poll operation the file counts as ready at once for the plain read and write
    // events asked for.
    if (!f->f_op || !f->f_op->poll)
        return events & (POLLIN | POLLOUT | POLLRDNORM);
    using clock = std::chrono::steady_clock;
    // For a negative timeout the deadline is just now, but neither use below looks at it then.
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    task_struct *t = current();
    for (;;) {
        poll_table pt;
        std::vector<unsigned long> seen;
        // First collect the queues, then snapshot them, then poll again, so
        // a wake-up between the poll and the sleep is not missed.
        unsigned mask = f->f_op->poll(f, &pt);
        if (mask & unsigned(events))
            return int(mask & unsigned(events));
        for (auto *q : pt.queues)
            seen.push_back(q->wakeups.load());
        // The null table keeps this second look from collecting the queues again. A wake-up after
        // the snapshot changes a counter, which woken sees before it sleeps.
        mask = f->f_op->poll(f, nullptr);
        if (mask & unsigned(events))
            return int(mask & unsigned(events));
        // With no queue to sleep on there is nothing to wait for, whatever the timeout.
        if (timeout_ms == 0 || pt.queues.empty())
            return 0;
        if (signal_pending(t))
            return -ERESTARTSYS;
        wait_queue_head_t *q = pt.queues.front();
        // Registers the sleep on the queue and in the task; both are undone after the wait on
        // every path.
        q->sleepers.fetch_add(1);
        t->sleeping_on.store(q);
        bool timed_out = false;
        {
            std::unique_lock<std::mutex> lk(q->lock);
            auto woken = [&] {
                for (size_t i = 0; i < pt.queues.size(); ++i)
                    if (pt.queues[i]->wakeups.load() != seen[i])
                        return true;
                return signal_pending(t);
            };
            // Other queues than the first are noticed at the next slice.
            auto slice = clock::now() + std::chrono::milliseconds(20);
            // The wait runs in slices of at most 20 ms: a timeout of 50 wakes at about 20, 40 and
            // 50. After each slice short of the deadline the loop polls afresh and checks for a
            // signal.
            auto until = timeout_ms < 0 ? slice : std::min(slice, deadline);
            q->cv.wait_until(lk, until, woken);
            timed_out = timeout_ms >= 0 && clock::now() >= deadline && !woken();
        }
        t->sleeping_on.store(nullptr);
        q->sleepers.fetch_sub(1);
        if (timed_out) {
            // One last look, so that an event arriving right at the deadline is still reported.
            mask = f->f_op->poll(f, nullptr);
            return int(mask & unsigned(events));
        }
    }
}

int close(int fd) {
    file *f;
    {
        table_guard g(fd_lock);
        if (fd < 0 || size_t(fd) >= fds.size() || !fds[size_t(fd)])
            return -EBADF;
        f = fds[size_t(fd)];
        // The slot is emptied under the lock, so of two closes of one descriptor only the first
        // gets the file and the second gets -EBADF.
        fds[size_t(fd)] = nullptr;
    }
    int rc = 0;
    // Order matters: release is the module's code and uses the inode, so it runs before the module
    // and dentry references go. Its result is returned, but the descriptor is gone even if it is
    // an error.
    if (f->f_op && f->f_op->release)
        rc = f->f_op->release(f->f_dentry->d_inode, f);
    if (f->f_op && f->f_op->owner)
        module_put(f->f_op->owner);
    dput(f->f_dentry);
    delete f;
    return rc;
}

int open_count() {
    table_guard g(fd_lock);
    return int(std::count_if(fds.begin(), fds.end(), [](file *f) { return f != nullptr; }));
}

} // namespace user

} // namespace kernel
