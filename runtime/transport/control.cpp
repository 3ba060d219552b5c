// The control channel: the message pool, the ready queue, and the read and
// write handlers of .cmd.
#include "runtime/transport/control.h"

#include <cstring>

#include "generated/session.h"
#include "kernel/printk.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "kernel/wait.h"
#include "runtime/alloc.h"
#include "runtime/mempool.h"
#include "runtime/sym.h"
#include "runtime/transport/transport.h"

namespace orvik {

// Carries messages between the module and its controller. Outgoing ones are copied into pool
// buffers and appended to a ready queue under a spin lock; a read takes the oldest, copies it out
// and gives the buffer back to the pool. Incoming ones are dispatched on their leading 32-bit type
// to the start, exit, relocation or time zone handling. The pool must exist before a message can
// be queued.
DECLARE_WAIT_QUEUE_HEAD(_vnt_ctl_wq);
DEFINE_SPINLOCK(_vnt_ctl_ready_lock);
LIST_HEAD(_vnt_ctl_ready_q);

static _vnt_mempool_t *_vnt_pool_q;

uint64_t tz_gmtoff;
char tz_name[256];

int _vnt_register_ctl_channel() {
    INIT_LIST_HEAD(&_vnt_ctl_ready_q);
    _vnt_pool_q = _vnt_mempool_init(sizeof(_vnt_buffer), VNT_DEFAULT_BUFFERS);
    if (!_vnt_pool_q)
        goto err0;
    __atomic_fetch_add(&_vnt_allocated_net_memory, int(VNT_DEFAULT_BUFFERS * sizeof(_vnt_buffer)),
                       __ATOMIC_RELAXED);
    // The file comes last: once it exists a read or write can arrive, and by then the queue and
    // the pool must be ready.
    if (_vnt_register_ctl_channel_fs() != 0)
        goto err0;
    return 0;
err0:
    _vnt_mempool_destroy(_vnt_pool_q);
    _vnt_pool_q = nullptr;
    _vnt_transport_error("Error creating vantrel control channel.\n");
    return -1;
}

void _vnt_unregister_ctl_channel() {
    // The file goes first, so that it cannot be opened afresh while the queue and the pool are
    // torn down.
    _vnt_unregister_ctl_channel_fs();
    // The queue is emptied under the ready lock onto a local list, and its
    // buffers go back to the pool after it: the ready lock and the pool
    // lock are never held together.
    LIST_HEAD(unread);
    unsigned long flags;
    spin_lock_irqsave(&_vnt_ctl_ready_lock, flags);
    _vnt_buffer *bptr, *tmp;
    list_for_each_entry_safe(bptr, tmp, &_vnt_ctl_ready_q, list) {
        list_del(&bptr->list);
        list_add_tail(&bptr->list, &unread);
    }
    spin_unlock_irqrestore(&_vnt_ctl_ready_lock, flags);
    list_for_each_entry_safe(bptr, tmp, &unread, list) {
        list_del(&bptr->list);
        _vnt_mempool_free(bptr);
    }
    _vnt_mempool_destroy(_vnt_pool_q);
    // With the pool pointer null, a later _vnt_ctl_write returns -ENOMEM instead of touching the
    // destroyed pool.
    _vnt_pool_q = nullptr;
}

// Never waits and never wakes readers: safe in any context.
int _vnt_ctl_write(int type, void *data, unsigned len) {
    // A message that is too long gives 0, which _vnt_ctl_send takes as final; -ENOMEM makes it try
    // again.
    if (len > VNT_CTL_BUFFER_SIZE)
        return 0;
    auto *bptr = static_cast<_vnt_buffer *>(_vnt_pool_q ? _vnt_mempool_alloc(_vnt_pool_q) : nullptr);
    if (!bptr)
        return -ENOMEM;
    bptr->type = type;
    if (len)
        std::memcpy(bptr->buf, data, len);
    bptr->len = int(len);
    unsigned long flags;
    spin_lock_irqsave(&_vnt_ctl_ready_lock, flags);
    list_add_tail(&bptr->list, &_vnt_ctl_ready_q);
    spin_unlock_irqrestore(&_vnt_ctl_ready_lock, flags);
    // The 4 is the type word, so a queued message without data still returns a positive value and
    // differs from the 0 of a refused one.
    return int(len) + 4;
}

// Process context only: sleeps between attempts while the pool is empty.
int _vnt_ctl_send(int type, void *data, unsigned len) {
    // Allows 50 retries after the first attempt, 5 ms apart: with the pool still empty, the call
    // gives up after 51 attempts and at least 250 ms.
    int trylimit = 50;
    int err;
    for (;;) {
        err = _vnt_ctl_write(type, data, len);
        if (err > 0) {
            wake_up_interruptible(&_vnt_ctl_wq);
            return err;
        }
        if (err < 0 && trylimit) {
            --trylimit;
            msleep(5);
            continue;
        }
        break;
    }
    printk("<3>ctl_send (type=%d len=%d) failed: %d\n", type, int(len), err);
    return err;
}

// Takes the lock itself because the wait in _vnt_ctl_read_cmd evaluates it with the lock released.
static bool ready_queue_empty() {
    unsigned long flags;
    spin_lock_irqsave(&_vnt_ctl_ready_lock, flags);
    bool empty = list_empty(&_vnt_ctl_ready_q);
    spin_unlock_irqrestore(&_vnt_ctl_ready_lock, flags);
    return empty;
}

ssize_t _vnt_ctl_read_cmd(file *file, char __user *buf, size_t count, loff_t *) {
    unsigned long flags;
    spin_lock_irqsave(&_vnt_ctl_ready_lock, flags);
    // Another reader may take the message between the wake-up and the lock, so emptiness is tested
    // again under the lock. The lock is dropped before waiting because a spin lock must not be
    // held across a sleep.
    while (list_empty(&_vnt_ctl_ready_q)) {
        spin_unlock_irqrestore(&_vnt_ctl_ready_lock, flags);
        if (file->f_flags & O_NONBLOCK)
            return -EAGAIN;
        if (wait_event_interruptible(_vnt_ctl_wq, !ready_queue_empty()))
            return -ERESTARTSYS;
        spin_lock_irqsave(&_vnt_ctl_ready_lock, flags);
    }
    _vnt_buffer *bptr = list_first_entry(&_vnt_ctl_ready_q, _vnt_buffer, list);
    list_del(&bptr->list);
    spin_unlock_irqrestore(&_vnt_ctl_ready_lock, flags);

    // The copy starts at type and runs on into buf, which follows it directly, so a message
    // without data is 4 bytes. It has already left the queue: one that does not fit in count is
    // not offered again.
    int len = bptr->len + 4;
    if (size_t(len) > count || copy_to_user(buf, &bptr->type, unsigned(len))) {
        _vnt_transport_error("Supplied buffer too small. count:%d len:%d\n", int(count), len);
        _vnt_mempool_free(bptr);
        return -EFAULT;
    }
    _vnt_mempool_free(bptr);
    return len;
}

ssize_t _vnt_ctl_write_cmd(file *, const char __user *buf, size_t count, loff_t *) {
    static int started = 0;
    uint32_t type;
    if (count < sizeof(uint32_t))
        return 0;
    if (get_user_fn(type, buf))
        return -EFAULT;
    count -= sizeof(uint32_t);
    buf += sizeof(uint32_t);

    switch (type) {
    case VNT_START:
        // The first start acts and sets the flag; a later one is accepted without effect, and its
        // payload is not even read.
        if (started == 0) {
            _vnt_msg_start st;
            if (count < sizeof(st))
                return 0;
            if (copy_from_user(&st, buf, sizeof(st)))
                return -EFAULT;
            _vnt_handle_start(&st);
            started = 1;
        }
        break;
    case VNT_EXIT:
        _vnt_cleanup_and_exit(1);
        break;
    case VNT_BULK:
        return -EINVAL;
    case VNT_READY:
        break;
    case VNT_RELOCATION:
        _vnt_do_relocation(buf, count);
        break;
    case VNT_TZINFO: {
        _vnt_msg_tzinfo tzi;
        if (count < sizeof(tzi))
            return 0;
        if (copy_from_user(&tzi, buf, sizeof(tzi)))
            return -EFAULT;
        _vnt_handle_tzinfo(&tzi);
        break;
    }
    default:
        _vnt_transport_error("invalid command type %d\n", int(type));
        return -EINVAL;
    }
    return ssize_t(count);
}

void _vnt_handle_tzinfo(_vnt_msg_tzinfo *tzi) {
    tz_gmtoff = uint64_t(tzi->tz_gmtoff);
    // The name may fill all 64 bytes without a terminator, so the scan is bounded. In that case n
    // is 64 and the terminator goes to index 64 of the 256-byte copy.
    size_t n = strnlen(tzi->tz_name, sizeof tzi->tz_name);
    std::memcpy(tz_name, tzi->tz_name, n);
    tz_name[n] = '\0';
}

void _vnt_do_relocation(const char __user *buf, size_t count) {
    _vnt_msg_relocation msg;
    // The type word is already taken off count, so exactly 264 bytes must remain.
    if (count != sizeof(msg)) {
        _vnt_transport_error("VNT_RELOCATE message size mismatch (%lu vs %lu)\n",
                             (unsigned long)sizeof(msg), (unsigned long)count);
        return;
    }
    if (copy_from_user(&msg, buf, sizeof(msg)))
        return;
    // Both names come from user space and may lack a terminator; without these two lines strcmp
    // could run past the arrays.
    msg.module[sizeof(msg.module) - 1] = '\0';
    msg.reloc[sizeof(msg.reloc) - 1] = '\0';
    // The search goes on after a match, so each loaded entry with this module name is updated, and
    // in each the first section of the given name.
    for (unsigned mi = 0; mi < _vnt_num_modules; ++mi) {
        _vnt_module *m = _vnt_modules[mi];
        if (std::strcmp(m->name, msg.module) != 0)
            continue;
        unsigned long address = static_cast<uint32_t>(msg.address);
        if (std::strcmp(msg.reloc, ".note.gnu.build-id") == 0)
            m->notes_sect = address;
        for (unsigned si = 0; si < m->num_sections; ++si)
            if (std::strcmp(m->sections[si].name, msg.reloc) == 0) {
                m->sections[si].static_addr = address;
                break;
            }
    }
}

} // namespace orvik
