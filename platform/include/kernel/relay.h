// The relay facility: a ring of fixed-size sub-buffers that a writer fills
// and a reader consumes through a debugfs file.
//
// The writer (the client's own reservation code) updates start/data/offset/
// padding/subbufs_produced under its own lock; readers read them without
// it, so the shared fields are relaxed atomics. Readers tell a full ring
// whose writer was refused (offset past the end: every sub-buffer intact)
// from one whose writer went round it (overwrite) by the offset alone, so
// a writer that completes a sub-buffer sets the offset past the end before
// it publishes the new count, and resets it only once the next sub-buffer
// is granted.
#pragma once

#include <cstddef>
#include <string>

#include "kernel/atomic.h"
#include "kernel/fs.h"
#include "kernel/smp.h"
#include "kernel/wait.h"

namespace kernel {

struct rchan;
struct rchan_buf;

struct rchan_callbacks {
    // A new sub-buffer is about to be used; 0 refuses it.
    int (*subbuf_start)(rchan_buf *buf, void *subbuf, void *prev_subbuf,
                        size_t prev_padding) = nullptr;
    void (*buf_mapped)(rchan_buf *buf, file *filp) = nullptr;
    void (*buf_unmapped)(rchan_buf *buf, file *filp) = nullptr;
    // Creates the buffer file; setting *is_global asks for one buffer for
    // all CPUs.
    dentry *(*create_buf_file)(const char *filename, dentry *parent, umode_t mode,
                               rchan_buf *buf, int *is_global) = nullptr;
    int (*remove_buf_file)(dentry *d) = nullptr;
};

struct rchan_buf {
    void *start = nullptr;       // first byte of the ring
    relaxed<void *> data;        // current sub-buffer
    relaxed<size_t> offset;      // bytes used in the current sub-buffer
    published<size_t> subbufs_produced; // its increment publishes the completed sub-buffer
    // Its increment publishes that the reader is done with a sub-buffer
    // (the writer may fill it again once it has seen it).
    published<size_t> subbufs_consumed;
    rchan *chan = nullptr;
    wait_queue_head_t read_wait;
    ::kernel::dentry *dentry = nullptr; // the buffer's file
    relaxed<size_t> *padding = nullptr; // unused bytes at the end, per sub-buffer
    relaxed<size_t> prev_padding;
    relaxed<size_t> bytes_consumed; // read position inside the oldest sub-buffer
    unsigned cpu = 0;
    bool finalized = false;
    // Where the writers were when relay_wake_readers last woke the readers.
    relaxed<size_t> woken_produced, woken_offset;
};

struct rchan {
    size_t subbuf_size = 0;
    size_t n_subbufs = 0;
    size_t alloc_size = 0;
    rchan_callbacks *cb = nullptr;
    void *private_data = nullptr;
    relaxed<size_t> last_toobig;
    rchan_buf *buf[NR_CPUS] = {};
    int is_global = 0;
    dentry *parent = nullptr;
    char base_filename[64] = {};
};

// Opens a channel with a buffer (or one global buffer) whose file is made
// through cb->create_buf_file as base_filename followed by the buffer
// number. Null on failure.
rchan *relay_open(const char *base_filename, dentry *parent, size_t subbuf_size,
                  size_t n_subbufs, rchan_callbacks *cb, void *private_data);
// Removes the buffer files (cb->remove_buf_file) and frees the channel.
void relay_close(rchan *chan);
// Completes the partly filled current sub-buffer of every buffer so that
// readers can read it, and wakes them. Caller provides synchronization: no
// writer of the channel runs meanwhile (the exclusion its writers keep
// among themselves, see above).
void relay_flush(rchan *chan);
// Produced less consumed sub-buffers fill the ring.
inline int relay_buf_full(rchan_buf *buf) {
    return buf->subbufs_produced - buf->subbufs_consumed >= buf->chan->n_subbufs;
}

// For a world that may hold writers back: whether some open buffer has no
// sub-buffer left after its current one (the next switch would find the
// ring full); its readers are woken. *read: how far readers have read in
// all, so that a world can tell a slow reader from a stuck one. Not for
// the write path.
bool relay_backlogged(size_t *read = nullptr);

// For a world that watches what is written while it runs something (a
// probe's handlers): where every open buffer's writer stands now, and the
// bytes written since, appended to *out. Only for writes of the calling
// thread, with no other writer running meanwhile: the bytes are read as
// they lie in the ring, and a ring gone round since the mark gives none.
// Not for the write path.
struct relay_mark {
    struct at {
        rchan *chan;
        rchan_buf *buf;
        size_t produced, offset;
    };
    at bufs[4];
    unsigned n = 0;
};
void relay_mark_now(relay_mark *m);
void relay_written_since(const relay_mark &m, std::string *out);
// For a world that runs the writers itself (the host's tracer runs every
// handler): wakes the sleeping readers of each open buffer that was written
// since they were last woken, so that a line reaches its reader when it is
// written rather than at the reader's next timeout. The writers' own
// wake-ups (a completed sub-buffer, at the module's timer) stay as they
// are. Not for the write path.
void relay_wake_readers();

// Operations of a buffer file: open, poll (readable data), read (from the
// oldest unconsumed sub-buffer, skipping padding, advancing
// subbufs_consumed as sub-buffers are read whole) and release. The file's
// inode private data is the rchan_buf. `owner` is null: callers copy it.
extern const file_operations relay_file_operations;

} // namespace kernel
