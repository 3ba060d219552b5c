// debugfs: a tree of directories and files in memory.
#pragma once

#include "kernel/fs.h"

namespace kernel {

// parent null means the debugfs root. Null when the name exists already
// or memory ran out (tests can force other results, below).
dentry *debugfs_create_dir(const char *name, dentry *parent);
dentry *debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data,
                            const file_operations *fops);
// Removes a file or an empty directory (a non-empty one stays); null is
// accepted. Open files keep working until released.
void debugfs_remove(dentry *d);

// For tests: look an entry up by its path under the root ("a/b/c").
dentry *debugfs_lookup_path(const char *path);
// Names of the children of a directory path ("" for the root), sorted.
std::vector<std::string> debugfs_list(const char *path);
// The next creation of `name` returns `result` (null or an error pointer)
// instead of creating; `times` creations are affected (0 clears).
void debugfs_fail_create(const char *name, void *result, int times = 1);
// Hides (or shows again) the filesystem type "debugfs" from get_fs_type.
void debugfs_set_registered(bool registered);
// The next lookup_one_len of `name` fails with `err`.
void debugfs_fail_lookup(const char *name, long err);
// Drops the whole tree (between tests).
void debugfs_reset();

} // namespace kernel
