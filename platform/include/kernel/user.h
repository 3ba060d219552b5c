// The user side of files: what a controller does through system calls.
// Paths are relative to the debugfs root ("vantrel/orvik/.cmd"). The
// credentials are those of current(); modes and owners are checked as
// the kernel does (root passes). Results are the file operation's own
// (negative error numbers included).
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kernel/types.h"

namespace kernel::user {

// What stat tells of an entry of the tree.
struct kstat {
    umode_t mode = 0; // type and permission bits
    uid_t uid = 0;
    gid_t gid = 0;
    loff_t size = 0;
};

// 0, -ENOENT.
int stat(const char *path, kstat *st);
// The names in a directory, sorted: 0, -ENOENT, -ENOTDIR, or -EACCES
// (the directory is not readable by current()).
int readdir(const char *path, std::vector<std::string> *names);
// access(2): `mode` (R_OK, W_OK, X_OK, or F_OK) checked against the real
// ids of current(): 0, -ENOENT, -EACCES.
int access(const char *path, int mode);

// A file descriptor, or -ENOENT, -EACCES, -EISDIR, or open's error.
int open(const char *path, int flags);
ssize_t read(int fd, void *buf, size_t count);
// A read at `pos`; the file's own position does not move.
ssize_t pread(int fd, void *buf, size_t count, loff_t pos);
ssize_t write(int fd, const void *buf, size_t count);
// fcntl(F_SETFL): sets O_NONBLOCK as `flags` has it (the only flag that
// can change after open here). 0 or -EBADF.
int set_flags(int fd, int flags);
// Waits up to timeout_ms (-1: forever) for one of `events`; returns the
// events seen, 0 on timeout, -ERESTARTSYS on a signal, -EBADF.
int poll(int fd, short events, int timeout_ms);
int close(int fd);
// Open descriptors (for leak checks).
int open_count();

} // namespace kernel::user
