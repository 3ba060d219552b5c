// The user side of files: what a controller does through system calls.
// Paths are relative to the debugfs root ("vantrel/orvik/.cmd"). The
// credentials are those of current(); modes and owners are checked as
// the kernel does (root passes). Results are the file operation's own
// (negative error numbers included).
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace kernel::user {

// A file descriptor, or -ENOENT, -EACCES, -EISDIR, or open's error.
int open(const char *path, int flags);
ssize_t read(int fd, void *buf, size_t count);
ssize_t write(int fd, const void *buf, size_t count);
// Waits up to timeout_ms (-1: forever) for one of `events`; returns the
// events seen, 0 on timeout, -ERESTARTSYS on a signal, -EBADF.
int poll(int fd, short events, int timeout_ms);
int close(int fd);
// Open descriptors (for leak checks).
int open_count();

} // namespace kernel::user
