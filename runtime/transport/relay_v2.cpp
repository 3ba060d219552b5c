// The relay data channel: one global buffer for all CPUs, the module's own
// sub-buffer switch, overwrite mode and the wake-up timer.
#include "runtime/transport/relay_v2.h"

#include <cstdio>

#include "kernel/debugfs.h"
#include "kernel/mm.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "runtime/transport/transport.h"

namespace orvik {

// Moves probe output to user space through one relay buffer split into sub-buffers. A writer
// reserves space and, when the current sub-buffer has too little left, switches to the next; the
// switch only sets a flag, and a timer wakes the readers. The state goes from stopped to
// initialized to running and back to stopped, and start and stop each act only from the state they
// expect.
_vnt_relay_data_type _vnt_relay_data;

static file_operations relay_file_operations_w_owner;

static void __vnt_relay_wakeup_readers(rchan_buf *buf) {
    // Both counts only run upwards; when they are equal no completed sub-buffer is waiting, and a
    // woken reader would find nothing.
    if (buf && waitqueue_active(&buf->read_wait) &&
        buf->subbufs_consumed != buf->subbufs_produced)
        wake_up_interruptible(&buf->read_wait);
}

static void __vnt_relay_wakeup_timer(unsigned long) {
    if (atomic_read(&_vnt_relay_data.wakeup)) {
        // Cleared before the wake-up, so that a switch setting it again meanwhile is served by a
        // later tick and not lost.
        atomic_set(&_vnt_relay_data.wakeup, 0);
        __vnt_relay_wakeup_readers(_vnt_relay_data.rchan->buf[0]);
    }
    if (atomic_read(&_vnt_relay_data.transport_state) == VNT_TRANSPORT_RUNNING)
        mod_timer(&_vnt_relay_data.timer, jiffies + 3);
}

static void __vnt_relay_timer_init() {
    atomic_set(&_vnt_relay_data.wakeup, 0);
    init_timer(&_vnt_relay_data.timer);
    _vnt_relay_data.timer.expires = jiffies + 3;
    _vnt_relay_data.timer.function = __vnt_relay_wakeup_timer;
    _vnt_relay_data.timer.data = 0;
    add_timer(&_vnt_relay_data.timer);
    smp_mb();
}

int _vnt_transport_get_state() { return atomic_read(&_vnt_relay_data.transport_state); }

void _vnt_transport_data_fs_overwrite(int overwrite) { _vnt_relay_data.overwrite_flag = overwrite; }

static int __vnt_relay_subbuf_start_callback(rchan_buf *buf, void *, void *, size_t) {
    // In overwrite mode the switch goes ahead even onto a sub-buffer that has not been read.
    // Otherwise a full buffer refuses it, and dropped counts each refusal, which costs the caller
    // its whole request.
    if (_vnt_relay_data.overwrite_flag)
        return 1;
    if (relay_buf_full(buf)) {
        atomic_inc(&_vnt_relay_data.dropped);
        return 0;
    }
    return 1;
}

static dentry *__vnt_relay_create_buf_file_callback(const char *filename, dentry *parent,
                                                    umode_t mode, rchan_buf *buf,
                                                    int *is_global) {
    dentry *file = debugfs_create_file(filename, mode, parent, buf,
                                       &relay_file_operations_w_owner);
    // Makes relay use this one buffer for every CPU, so buf[0] in the timer and the current CPU's
    // entry in _vnt_data_write_reserve are the same buffer.
    if (is_global)
        *is_global = 1;
    if (IS_ERR(file)) {
        file = nullptr;
    } else if (file) {
        file->d_inode->i_uid = _vnt_uid;
        file->d_inode->i_gid = _vnt_gid;
    }
    return file;
}

static int __vnt_relay_remove_buf_file_callback(dentry *dentry) {
    debugfs_remove(dentry);
    return 0;
}

static rchan_callbacks __vnt_relay_callbacks = {
    .subbuf_start = __vnt_relay_subbuf_start_callback,
    .buf_mapped = nullptr,
    .buf_unmapped = nullptr,
    .create_buf_file = __vnt_relay_create_buf_file_callback,
    .remove_buf_file = __vnt_relay_remove_buf_file_callback,
};

static int __vnt_relay_dropped_open(inode *, file *) { return 0; }

static ssize_t __vnt_relay_dropped_read(file *, char __user *buffer, size_t count,
                                        loff_t *ppos) {
    // Large enough for any value: at most ten digits, the newline and the terminator make 12
    // bytes.
    char buf[16];
    int len = std::snprintf(buf, sizeof buf, "%u\n",
                            unsigned(atomic_read(&_vnt_relay_data.dropped)));
    return simple_read_from_buffer(buffer, count, ppos, buf, size_t(len));
}

static const file_operations __vnt_relay_dropped_fops = {
    .owner = THIS_MODULE,
    .llseek = nullptr,
    .read = __vnt_relay_dropped_read,
    .write = nullptr,
    .poll = nullptr,
    .mmap = nullptr,
    .open = __vnt_relay_dropped_open,
    .release = nullptr,
};

// The module's counterpart of the relay switch: completes the current
// sub-buffer and starts the next, but never wakes a reader itself (this
// runs under the print lock with interrupts off; the timer wakes).
static size_t __vnt_relay_switch_subbuf(rchan_buf *buf, size_t length)
    REQUIRES(_vnt_print_lock) {
    if (!buf)
        return 0;
    rchan *chan = buf->chan;
    if (length > chan->subbuf_size)
        goto toobig;
    if (buf->offset != chan->subbuf_size + 1) {
        buf->prev_padding = chan->subbuf_size - buf->offset;
        size_t old_subbuf = buf->subbufs_produced % chan->n_subbufs;
        buf->padding[old_subbuf] = buf->prev_padding;
        // No current sub-buffer until the next one is granted, and readers
        // see that with the new count: when this completion fills the
        // ring, an offset within a sub-buffer beside that count says the
        // writer went round it (overwrite), and the reader skips the
        // oldest sub-buffer unread.
        buf->offset = chan->subbuf_size + 1;
        buf->subbufs_produced += 1;
        if (buf->dentry)
            buf->dentry->d_inode->i_size +=
                loff_t(chan->subbuf_size - buf->padding[old_subbuf]);
        smp_mb();
        if (waitqueue_active(&buf->read_wait))
            atomic_set(&_vnt_relay_data.wakeup, 1);
    }
    {
        void *old = buf->data;
        size_t new_subbuf = buf->subbufs_produced % chan->n_subbufs;
        void *nsub = static_cast<char *>(buf->start) + new_subbuf * chan->subbuf_size;
        // Refused, the offset stays past the end; even a moment's reset
        // to 0 would read as a writer gone round a full ring.
        if (!chan->cb->subbuf_start(buf, nsub, old, buf->prev_padding))
            return 0;
        buf->data = nsub;
        buf->padding[new_subbuf] = 0;
        buf->offset = 0;
    }
    return length;

toobig:
    chan->last_toobig = length;
    return 0;
}

size_t _vnt_data_write_reserve(size_t size_request, void **entry) {
    rchan_buf *buf = _vnt_relay_data.rchan->buf[smp_processor_id()];
    // A request is never split between sub-buffers, though it may fill one to its last byte. On a
    // return of 0 the entry pointer is left unset and must not be used.
    if (buf->offset + size_request > buf->chan->subbuf_size) {
        size_request = __vnt_relay_switch_subbuf(buf, size_request);
        if (!size_request)
            return 0;
    }
    *entry = static_cast<char *>(static_cast<void *>(buf->data)) + buf->offset;
    buf->offset += size_request;
    return size_request;
}

// Nothing is left to do: the reservation has already advanced the offset, and the data is written
// in place.
void _vnt_data_write_commit(void *) {}

void _vnt_transport_data_fs_start() {
    // A repeated start, or one after a failed set-up, does nothing. The state is set before the
    // timer starts because a tick re-arms only while running.
    if (atomic_read(&_vnt_relay_data.transport_state) == VNT_TRANSPORT_INITIALIZED) {
        atomic_set(&_vnt_relay_data.transport_state, VNT_TRANSPORT_RUNNING);
        __vnt_relay_timer_init();
    }
}

// relay_flush completes the writers' current sub-buffer, so it needs
// their exclusion, as a write does.
static void __vnt_relay_flush(rchan *chan) REQUIRES(_vnt_print_lock) { relay_flush(chan); }

// The last flush of the channel has its writers' exclusion without the
// print lock: the writers are the probes, and the session has stopped (or
// never started) before the transport stops. It does not take the print
// lock, as relay_flush wakes readers.
static void __vnt_relay_writers_stopped() ASSERT_CAPABILITY(_vnt_print_lock) {}

void _vnt_transport_data_fs_stop() {
    if (atomic_read(&_vnt_relay_data.transport_state) == VNT_TRANSPORT_RUNNING) {
        // The state changes first so that a tick in progress does not re-arm the timer. The flush
        // then completes the partly filled sub-buffer, which readers could not otherwise get. A
        // second call finds the state stopped and does nothing.
        atomic_set(&_vnt_relay_data.transport_state, VNT_TRANSPORT_STOPPED);
        del_timer_sync(&_vnt_relay_data.timer);
        if (_vnt_relay_data.rchan) {
            __vnt_relay_writers_stopped();
            __vnt_relay_flush(_vnt_relay_data.rchan);
        }
    }
}

void _vnt_transport_data_fs_close() {
    // Also serves as the error path of the set-up, so each resource may be missing; pointers are
    // cleared after release, which makes a repeated call harmless.
    _vnt_transport_data_fs_stop();
    if (_vnt_relay_data.dropped_file)
        debugfs_remove(_vnt_relay_data.dropped_file);
    _vnt_relay_data.dropped_file = nullptr;
    if (_vnt_relay_data.rchan) {
        relay_close(_vnt_relay_data.rchan);
        _vnt_relay_data.rchan = nullptr;
    }
}

int _vnt_transport_data_fs_init() {
    // State and pointers are reset before the first step that can fail, so that the close on the
    // error path sees only what this call made.
    atomic_set(&_vnt_relay_data.transport_state, VNT_TRANSPORT_STOPPED);
    _vnt_relay_data.overwrite_flag = 0;
    atomic_set(&_vnt_relay_data.dropped, 0);
    _vnt_relay_data.dropped_file = nullptr;
    _vnt_relay_data.rchan = nullptr;

    _vnt_relay_data.dropped_file = debugfs_create_file("dropped", 0444, __vnt_module_dir, nullptr,
                                                       &__vnt_relay_dropped_fops);
    if (!_vnt_relay_data.dropped_file)
        goto err;
    if (IS_ERR(_vnt_relay_data.dropped_file)) {
        _vnt_relay_data.dropped_file = nullptr;
        goto err;
    }
    _vnt_relay_data.dropped_file->d_inode->i_uid = _vnt_uid;
    _vnt_relay_data.dropped_file->d_inode->i_gid = _vnt_gid;

    // The relay buffer must fit in free and buffer memory together. The
    // refusal is reported from here, the set-up's own name in the log.
    {
        // Counts 4096-byte pages, 256 to the MB: the default 8 sub-buffers of 262144 bytes need
        // 512 pages, reported as 2 MB.
        unsigned long pages = uint32_t(_vnt_nsubbufs * _vnt_subbuf_size) / 4096u;
        sysinfo si;
        si_meminfo(&si);
        if (pages > si.freeram + si.bufferram) {
            _vnt_transport_error("Not enough free+buffered memory(%luMB) for log buffer(%luMB)\n",
                                 (si.freeram + si.bufferram) / 256, pages / 256);
            goto err;
        } else if (pages > si.freeram) {
            printk("<4>log buffer size exceeds free memory(%luMB)\n", si.freeram / 256);
        }
    }

    // Copied before relay_open, whose file callback hands out this table. Setting the owner keeps
    // the module loaded while the trace file is open.
    relay_file_operations_w_owner = relay_file_operations;
    relay_file_operations_w_owner.owner = THIS_MODULE;

    _vnt_relay_data.rchan = relay_open("trace", __vnt_module_dir, _vnt_subbuf_size, _vnt_nsubbufs,
                                       &__vnt_relay_callbacks, nullptr);
    if (!_vnt_relay_data.rchan)
        goto err;

    atomic_set(&_vnt_relay_data.transport_state, VNT_TRANSPORT_INITIALIZED);
    return 0;

err:
    _vnt_transport_data_fs_close();
    return -1;
}

} // namespace orvik
