// Files, inodes, dentries and file operations, as the debugfs and relay
// files of this layer use them.
#pragma once

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <vector>

#include "kernel/atomic.h"
#include "kernel/list.h"
#include "kernel/mutex.h"
#include "kernel/types.h"

namespace kernel {

struct module;
struct file;
struct inode;
struct dentry;
struct poll_table_struct;
struct wait_queue_head_t;
struct vm_area_struct;

using fmode_t = unsigned;
constexpr umode_t S_IFMT_ = 0170000, S_IFDIR_ = 0040000, S_IFREG_ = 0100000;

struct file_operations {
    module *owner = nullptr;
    loff_t (*llseek)(file *, loff_t, int) = nullptr;
    ssize_t (*read)(file *, char __user *, size_t, loff_t *) = nullptr;
    ssize_t (*write)(file *, const char __user *, size_t, loff_t *) = nullptr;
    unsigned (*poll)(file *, poll_table_struct *) = nullptr;
    int (*mmap)(file *, vm_area_struct *) = nullptr;
    int (*open)(inode *, file *) = nullptr;
    int (*release)(inode *, file *) = nullptr;
};

struct inode {
    umode_t i_mode = 0;
    uid_t i_uid = 0;
    gid_t i_gid = 0;
    relaxed<loff_t> i_size{0}; // read by readers without the writer's lock
    void *i_private = nullptr;
    const file_operations *i_fop = nullptr;
    mutex i_mutex;
};

struct qstr {
    const char *name;
    unsigned len;
};

struct dentry {
    std::string d_name_str;
    qstr d_name{};
    dentry *d_parent = nullptr;
    inode *d_inode = nullptr;
    std::vector<dentry *> d_subdirs; // children (the tree's lock)
    std::atomic<int> d_count{1};     // references; the tree holds one while linked
    bool d_linked = false;
};

struct vfsmount;
struct path {
    vfsmount *mnt = nullptr;
    ::kernel::dentry *dentry = nullptr;
};

struct file {
    const file_operations *f_op = nullptr;
    unsigned f_flags = 0;
    fmode_t f_mode = 0;
    loff_t f_pos = 0;
    void *private_data = nullptr;
    dentry *f_dentry = nullptr;
    path f_path{};
};

struct poll_table_struct {
    std::vector<wait_queue_head_t *> queues;
};
using poll_table = poll_table_struct;
inline void poll_wait(file *, wait_queue_head_t *q, poll_table *pt) {
    if (pt)
        pt->queues.push_back(q);
}

struct super_block {
    list_head s_instances{};
    dentry *s_root = nullptr;
};

struct file_system_type {
    const char *name = nullptr;
    list_head fs_supers{};
};

// Null when no filesystem type of that name is registered.
file_system_type *get_fs_type(const char *name);
// The child `name` (len bytes) of `parent`, with a reference the caller
// drops with dput; ERR_PTR(-ENOENT) when there is none. Caller holds the
// parent inode's i_mutex.
dentry *lookup_one_len(const char *name, dentry *parent, int len);
dentry *dget(dentry *d);
void dput(dentry *d);
// 1 when the directory has no children.
int simple_empty(dentry *d);

// Copies from `from` (available bytes) at *ppos to the user buffer,
// advancing *ppos; returns bytes copied, 0 at the end, -EFAULT on a fault.
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
                                size_t available);

} // namespace kernel
