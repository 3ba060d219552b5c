// The relay facility.
#include "kernel/relay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>

#include "kernel/annotations.h"
#include "kernel/debugfs.h"
#include "kernel/mutex.h"
#include "kernel/slab.h"
#include "kernel/smp.h"
#include "kernel/uaccess.h"

namespace kernel {

namespace {

// A buffer and its ring; freed when the channel is closed and no reader
// holds it any more.
struct buf_storage {
    rchan_buf buf;
    std::atomic<int> refs{1};
};

buf_storage *storage_of(rchan_buf *b) { return reinterpret_cast<buf_storage *>(b); }

void buf_put(rchan_buf *b) {
    buf_storage *s = storage_of(b);
    if (s->refs.fetch_sub(1) != 1)
        return;
    kfree(b->start);
    kfree(b->padding);
    s->~buf_storage();
    kfree(s);
}

// fn(b) for each buffer of chan once (a global buffer serves every CPU).
template <typename Fn> void for_each_buf(rchan *chan, Fn fn) {
    rchan_buf *last = nullptr;
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
        rchan_buf *b = chan->buf[cpu];
        if (!b || b == last)
            continue;
        last = b;
        fn(b);
    }
}

// Open channels, for relay_backlogged (its own lock: taken by the world,
// never inside a write). Lock order: open_lock, then a buffer's wait queue
// lock (relay_backlogged wakes the readers of a full buffer).
table_lock open_lock;
std::set<rchan *> open_chans GUARDED_BY(open_lock);

rchan_buf *buf_create(rchan *chan) {
    void *mem = kmalloc(sizeof(buf_storage), GFP_KERNEL | __GFP_ZERO);
    if (!mem)
        return nullptr;
    auto *s = new (mem) buf_storage;
    rchan_buf *b = &s->buf;
    b->chan = chan;
    b->start = kmalloc(chan->alloc_size, GFP_KERNEL | __GFP_ZERO);
    void *pad = kmalloc(sizeof(relaxed<size_t>) * chan->n_subbufs, GFP_KERNEL | __GFP_ZERO);
    if (!b->start || !pad) {
        kfree(pad);
        buf_put(b);
        return nullptr;
    }
    b->padding = new (pad) relaxed<size_t>[chan->n_subbufs];
    b->data = b->start;
    return b;
}

// Bytes readable at the consumer's position: a completed sub-buffer from
// bytes_consumed to its padding, or the current one up to its offset.
// Returns the address and sets *len, *whole (reading it completes it).
const char *readable(rchan_buf *b, size_t *len, bool *whole) {
    rchan *c = b->chan;
    size_t produced = b->subbufs_produced, consumed = b->subbufs_consumed;
    // After a refused start (offset past the end) the writer holds back and
    // all n completed sub-buffers are intact.
    bool refused = b->offset > c->subbuf_size;
    if (produced - consumed > c->n_subbufs ||
        (produced - consumed == c->n_subbufs && !refused)) {
        // The writer went round the ring (overwrite): skip to the oldest
        // sub-buffer that still holds what it held when it was completed.
        consumed = produced - c->n_subbufs + 1;
        b->subbufs_consumed = consumed;
        b->bytes_consumed = 0;
    }
    size_t idx = consumed % c->n_subbufs;
    const char *sub = static_cast<const char *>(b->start) + idx * c->subbuf_size;
    size_t end;
    if (consumed < produced) {
        end = c->subbuf_size - b->padding[idx];
        *whole = true;
    } else {
        size_t off = b->offset;
        if (off > c->subbuf_size)
            off = 0; // the last start was refused: nothing current
        end = off;
        *whole = false;
    }
    size_t from = b->bytes_consumed;
    *len = end > from ? end - from : 0;
    if (*whole && *len == 0) {
        // An empty completed sub-buffer: consume it and look again.
        b->subbufs_consumed = consumed + 1;
        b->bytes_consumed = 0;
        return readable(b, len, whole);
    }
    return sub + from;
}

int relay_open_file(inode *ino, file *filp) {
    auto *b = static_cast<rchan_buf *>(ino->i_private);
    storage_of(b)->refs.fetch_add(1);
    filp->private_data = b;
    return 0;
}

int relay_release_file(inode *, file *filp) {
    buf_put(static_cast<rchan_buf *>(filp->private_data));
    return 0;
}

// The consumer's position (subbufs_consumed, bytes_consumed) is shared by
// every reader of the buffer: readers, and pollers (readable() may move it
// past overwritten sub-buffers), serialise on the file's inode mutex, as
// the kernel's relay reads do.
inode *buf_inode(file *filp) { return filp->f_dentry ? filp->f_dentry->d_inode : nullptr; }

// A reader's turn on the buffer file's inode mutex, for the guard's scope
// (none for a buffer without a file). The lock analysis cannot follow a
// lock taken on a condition: it is not asked to here.
class ReaderTurn {
  public:
    explicit ReaderTurn(file *filp) NO_THREAD_SAFETY_ANALYSIS : ino_(buf_inode(filp)) {
        if (ino_)
            mutex_lock(&ino_->i_mutex);
    }
    ~ReaderTurn() NO_THREAD_SAFETY_ANALYSIS {
        if (ino_)
            mutex_unlock(&ino_->i_mutex);
    }
    ReaderTurn(const ReaderTurn &) = delete;
    ReaderTurn &operator=(const ReaderTurn &) = delete;

  private:
    inode *ino_;
};

// Caller holds the buffer file's inode mutex.
ssize_t __relay_read_file(rchan_buf *b, char __user *ubuf, size_t count) {
    size_t done = 0;
    while (done < count) {
        size_t len;
        bool whole;
        const char *from = readable(b, &len, &whole);
        if (!len)
            break;
        if (!whole) {
            // The current sub-buffer's writer reserves before it copies,
            // within one atomic section: once every CPU has left its atomic
            // section, the bytes up to the offset seen are complete. Bytes
            // reserved after that look may still be in flight, so the copy
            // stops at what was seen before the wait.
            synchronize_sched();
            size_t seen = len;
            bool now_whole;
            from = readable(b, &len, &now_whole);
            if (len > seen)
                len = seen;
            whole = false;
        }
        size_t n = std::min(len, count - done);
        if (copy_to_user(ubuf + done, from, n))
            return done ? ssize_t(done) : -EFAULT;
        done += n;
        b->bytes_consumed += n;
        if (whole && n == len) {
            b->subbufs_consumed = b->subbufs_consumed + 1;
            b->bytes_consumed = 0;
        }
        if (!whole)
            break;
    }
    return ssize_t(done);
}

unsigned relay_poll_file(file *filp, poll_table *wait) {
    auto *b = static_cast<rchan_buf *>(filp->private_data);
    if (b->finalized)
        return POLLERR;
    poll_wait(filp, &b->read_wait, wait);
    size_t len;
    bool whole;
    {
        ReaderTurn turn(filp);
        readable(b, &len, &whole);
    }
    return len ? (POLLIN | POLLRDNORM) : 0;
}

ssize_t relay_read_file(file *filp, char __user *ubuf, size_t count, loff_t *ppos) {
    auto *b = static_cast<rchan_buf *>(filp->private_data);
    ssize_t n;
    {
        ReaderTurn turn(filp);
        n = __relay_read_file(b, ubuf, count);
    }
    if (n > 0)
        *ppos += loff_t(n);
    return n;
}

loff_t relay_no_llseek(file *, loff_t, int) { return -ESPIPE; }

} // namespace

const file_operations relay_file_operations = {
    .owner = nullptr,
    .llseek = relay_no_llseek,
    .read = relay_read_file,
    .write = nullptr,
    .poll = relay_poll_file,
    .mmap = nullptr,
    .open = relay_open_file,
    .release = relay_release_file,
};

rchan *relay_open(const char *base_filename, dentry *parent, size_t subbuf_size,
                  size_t n_subbufs, rchan_callbacks *cb, void *private_data) {
    might_sleep();
    if (!subbuf_size || !n_subbufs || subbuf_size > ~size_t(0) / n_subbufs || !cb ||
        !cb->create_buf_file || !base_filename)
        return nullptr;
    void *mem = kmalloc(sizeof(rchan), GFP_KERNEL | __GFP_ZERO);
    if (!mem)
        return nullptr;
    auto *chan = new (mem) rchan;
    chan->subbuf_size = subbuf_size;
    chan->n_subbufs = n_subbufs;
    chan->alloc_size = subbuf_size * n_subbufs;
    chan->cb = cb;
    chan->private_data = private_data;
    chan->parent = parent;
    std::snprintf(chan->base_filename, sizeof chan->base_filename, "%s", base_filename);
    int cpu;
    for_each_possible_cpu(cpu) {
        if (chan->is_global) {
            chan->buf[cpu] = chan->buf[0];
            continue;
        }
        rchan_buf *b = buf_create(chan);
        if (!b) {
            relay_close(chan);
            return nullptr;
        }
        b->cpu = unsigned(cpu);
        char name[80];
        std::snprintf(name, sizeof name, "%s%d", base_filename, cpu);
        int is_global = 0;
        b->dentry = cb->create_buf_file(name, parent, 0400, b, &is_global);
        chan->buf[cpu] = b;
        if (!b->dentry) {
            relay_close(chan);
            return nullptr;
        }
        if (is_global)
            chan->is_global = 1;
        if (cb->subbuf_start)
            cb->subbuf_start(b, b->start, nullptr, 0);
    }
    table_guard g(open_lock);
    open_chans.insert(chan);
    return chan;
}

void relay_close(rchan *chan) {
    if (!chan)
        return;
    {
        table_guard g(open_lock);
        open_chans.erase(chan);
    }
    for_each_buf(chan, [chan](rchan_buf *b) {
        b->finalized = true;
        if (b->dentry && chan->cb->remove_buf_file)
            chan->cb->remove_buf_file(b->dentry);
        wake_up_interruptible(&b->read_wait);
        buf_put(b);
    });
    chan->~rchan();
    kfree(chan);
}

bool relay_backlogged(size_t *read) {
    table_guard g(open_lock);
    bool full = false;
    size_t total = 0;
    for (rchan *chan : open_chans)
        for_each_buf(chan, [&](rchan_buf *b) {
            total += b->subbufs_consumed * chan->subbuf_size + b->bytes_consumed;
            if (b->subbufs_produced - b->subbufs_consumed + 1 >= chan->n_subbufs) {
                full = true;
                wake_up_interruptible(&b->read_wait);
            }
        });
    if (read)
        *read = total;
    return full;
}

void relay_wake_readers() {
    table_guard g(open_lock);
    for (rchan *chan : open_chans)
        for_each_buf(chan, [](rchan_buf *b) {
            if (b->finalized || !waitqueue_active(&b->read_wait))
                return;
            size_t produced = b->subbufs_produced, offset = b->offset;
            if (produced == b->woken_produced && offset == b->woken_offset)
                return;
            b->woken_produced = produced;
            b->woken_offset = offset;
            wake_up_interruptible(&b->read_wait);
        });
}

void relay_flush(rchan *chan) {
    if (!chan)
        return;
    for_each_buf(chan, [chan](rchan_buf *b) {
        // As a writer's switch does, inside one atomic section: a reader
        // that took the offset with the count of the sub-buffer after this
        // one waits for the section to end, then sees the offset reset.
        unsigned long flags;
        local_irq_save(flags);
        size_t off = b->offset;
        if (off > 0 && off <= chan->subbuf_size) {
            size_t old = b->subbufs_produced % chan->n_subbufs;
            b->prev_padding = chan->subbuf_size - off;
            b->padding[old] = b->prev_padding;
            // Past the end before the count is published, as in a
            // writer's switch (relay.h): a reader that sees a full ring
            // with an offset inside a sub-buffer skips the oldest one.
            b->offset = chan->subbuf_size + 1;
            b->subbufs_produced = b->subbufs_produced + 1;
            if (b->dentry)
                b->dentry->d_inode->i_size += loff_t(off);
            smp_mb();
            size_t next = b->subbufs_produced % chan->n_subbufs;
            void *nsub = static_cast<char *>(b->start) + next * chan->subbuf_size;
            void *osub = b->data;
            // A full ring gets no new sub-buffer here: the flush loses no
            // data, so it is not a refusal for the client to count.
            if (relay_buf_full(b) || (chan->cb->subbuf_start &&
                                      !chan->cb->subbuf_start(b, nsub, osub, b->prev_padding))) {
                b->offset = chan->subbuf_size + 1;
            } else {
                b->data = nsub;
                b->padding[next] = 0;
                b->offset = 0;
            }
        }
        local_irq_restore(flags);
        wake_up_interruptible(&b->read_wait);
    });
}

void relay_mark_now(relay_mark *m) {
    m->n = 0;
    table_guard g(open_lock);
    for (rchan *chan : open_chans)
        for_each_buf(chan, [&](rchan_buf *b) {
            if (m->n < sizeof m->bufs / sizeof m->bufs[0])
                m->bufs[m->n++] = {chan, b, b->subbufs_produced, b->offset};
        });
}

void relay_written_since(const relay_mark &m, std::string *out) {
    table_guard g(open_lock); // a channel still open is still there
    for (unsigned i = 0; i < m.n; ++i) {
        const relay_mark::at &a = m.bufs[i];
        if (!open_chans.count(a.chan))
            continue;
        rchan_buf *b = a.buf;
        const size_t size = a.chan->subbuf_size, n = a.chan->n_subbufs;
        const size_t produced = b->subbufs_produced, offset = b->offset;
        if (produced - a.produced >= n)
            continue; // gone round: what was written is not all there
        // An offset past the end is no current sub-buffer: the next one
        // granted starts at 0.
        size_t from = a.offset > size ? 0 : a.offset;
        for (size_t s = a.produced; s <= produced; ++s) {
            size_t end = s < produced ? size - b->padding[s % n] : offset > size ? 0 : offset;
            const char *sub = static_cast<const char *>(b->start) + (s % n) * size;
            if (end > from)
                out->append(sub + from, end - from);
            from = 0;
        }
    }
}

} // namespace kernel
