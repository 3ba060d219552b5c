// Load, unload, the debugfs tree, the work timer and the transport side of
// the end of a session.
//
// Lock order: _vnt_transport_mutex comes before every other lock of the
// module: the session's start (generated/session.cpp) and end run under it
// and take the uprobe slots' mutex, the task finder's tables, the print
// lock and the control channel's spin locks.
#include "runtime/transport/transport.h"

#include <cstring>

#include "generated/session.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/time.h"
#include "runtime/io.h"
#include "runtime/print.h"
#include "runtime/transport/control.h"
#include "runtime/transport/relay_v2.h"

namespace orvik {

// Brings the transport up on load and takes it down on unload. Load sizes the relay buffer, builds
// the debugfs directories and the data channel under a lock directory, then adds the control
// channel and printing, undoing the finished steps if one fails. While a controller is attached, a
// timer wakes it for queued messages and passes on a request to exit. The session's end runs once
// under the transport mutex, whether a command or the unload triggers it.
int _vnt_bufsize = 0;
// These two defaults, 8 times 262144 bytes or 2 MB, stand when _vnt_bufsize is 0.
unsigned _vnt_subbuf_size = 262144;
unsigned _vnt_nsubbufs = 8;
uid_t _vnt_uid;
gid_t _vnt_gid;
dentry *_vnt_lockfile;
dentry *__vnt_root_dir;
dentry *__vnt_module_dir;
dentry *_vnt_cmd_file;
atomic_t _vnt_ctl_attached;
timer_list _vnt_ctl_work_timer;
relaxed<int> _vnt_exit_flag;
mutex _vnt_transport_mutex;
relaxed<int> _vnt_exit_called;
relaxed<int> _vnt_probes_started;
atomic_t _vnt_transport_failures;

static const char *const VNT_ROOT_DIR = "vantrel";
static const char *const VNT_LOCK_DIR = "vantrel_lock";

// The relay size in bytes is computed in 32 bits; 4096 MB or more would
// wrap, so such sizes (and negative ones) are refused.
int _vnt_size_relay_buffers() {
    if (_vnt_bufsize == 0)
        return 1;
    if (_vnt_bufsize < 0 || _vnt_bufsize >= 4096) {
        printk("<3>orvik: _vnt_bufsize=%d is out of range (1 to 4095 MB)\n", _vnt_bufsize);
        return 0;
    }
    uint32_t size = uint32_t(_vnt_bufsize) * 1048576u;
    _vnt_subbuf_size = 65536;
    // Doubles the sub-buffer size until at most 64 are needed or it reaches 1 MB. For 16 MB the
    // counts are 256, 128 and 64, giving 64 sub-buffers of 262144 bytes; for 4095 MB the size
    // stops at 1 MB and the count is 4095.
    while (size / _vnt_subbuf_size > 64 && _vnt_subbuf_size < 1048576)
        _vnt_subbuf_size *= 2;
    _vnt_nsubbufs = size / _vnt_subbuf_size;
    return 1;
}

int _vnt_lock_transport_dir() {
    int numtries = 0;
    for (;;) {
        // The directory itself is the lock: creating it fails while another module has it, and
        // removing it unlocks. With 50 waits of 50 ms between 51 attempts, the call gives up after
        // at least 2.5 seconds.
        _vnt_lockfile = debugfs_create_dir(VNT_LOCK_DIR, nullptr);
        if (!IS_ERR_OR_NULL(_vnt_lockfile))
            return 1;
        _vnt_lockfile = nullptr;
        if (numtries == 50)
            return 0;
        msleep(50);
        ++numtries;
    }
}

void _vnt_unlock_transport_dir() {
    if (_vnt_lockfile) {
        debugfs_remove(_vnt_lockfile);
        _vnt_lockfile = nullptr;
    }
}

// Called with the transport directory lock held.
dentry *_vnt_get_root_dir() {
    if (__vnt_root_dir != nullptr)
        return __vnt_root_dir;
    file_system_type *fs = get_fs_type("debugfs");
    if (!fs) {
        _vnt_transport_error("Couldn't find debugfs filesystem.\n");
        return nullptr;
    }
    __vnt_root_dir = debugfs_create_dir(VNT_ROOT_DIR, nullptr);
    if (!__vnt_root_dir) {
        // It exists already: another module made it.
        super_block *sb = list_first_entry(&fs->fs_supers, super_block, s_instances);
        // lookup_one_len requires the parent directory's i_mutex to be held.
        mutex_lock(&sb->s_root->d_inode->i_mutex);
        __vnt_root_dir =
            lookup_one_len(VNT_ROOT_DIR, sb->s_root, int(std::strlen(VNT_ROOT_DIR)));
        mutex_unlock(&sb->s_root->d_inode->i_mutex);
        if (IS_ERR(__vnt_root_dir)) {
            __vnt_root_dir = nullptr;
            _vnt_transport_error("Could not create or find transport directory.\n");
        } else if (__vnt_root_dir) {
            dput(__vnt_root_dir); // debugfs keeps the directory alive
        }
    } else if (IS_ERR(__vnt_root_dir)) {
        long err = -PTR_ERR(__vnt_root_dir);
        __vnt_root_dir = nullptr;
        _vnt_transport_error("Could not create root directory \"%s\", error %ld\n", VNT_ROOT_DIR,
                             err);
    }
    return __vnt_root_dir;
}

void _vnt_remove_root_dir() {
    if (__vnt_root_dir) {
        // Other modules may still have directories in here, so it is removed only when empty. The
        // pointer is forgotten either way.
        if (simple_empty(__vnt_root_dir))
            debugfs_remove(__vnt_root_dir);
        __vnt_root_dir = nullptr;
    }
}

dentry *_vnt_get_module_dir() { return __vnt_module_dir; }

int _vnt_transport_fs_init(const char *module_name) {
    if (_vnt_lock_transport_dir() == 0) {
        _vnt_transport_error("Couldn't lock transport directory.\n");
        return -1;
    }
    dentry *root_dir = _vnt_get_root_dir();
    if (root_dir == nullptr) {
        _vnt_unlock_transport_dir();
        return -1;
    }
    __vnt_module_dir = debugfs_create_dir(module_name, root_dir);
    if (!__vnt_module_dir) {
        _vnt_transport_error("Could not create module directory \"%s\"\n", module_name);
        goto err_rem_root;
    } else if (IS_ERR(__vnt_module_dir)) {
        long err = -PTR_ERR(__vnt_module_dir);
        _vnt_transport_error("Could not create module directory \"%s\", error %ld\n", module_name,
                             err);
        goto err_rem_root;
    }
    if (_vnt_transport_data_fs_init() != 0)
        goto err_rem_module;
    _vnt_unlock_transport_dir();
    return 0;

// A failed data channel set-up has already released its own files, so only the directories and the
// lock remain to be undone. The pointer is cleared for both labels, as it may hold an error value.
err_rem_module:
    debugfs_remove(__vnt_module_dir);
err_rem_root:
    __vnt_module_dir = nullptr;
    _vnt_remove_root_dir();
    _vnt_unlock_transport_dir();
    return -1;
}

void _vnt_transport_fs_close() {
    // The data channel's files lie in the module directory, so they go before it.
    _vnt_transport_data_fs_close();
    if (__vnt_module_dir == nullptr)
        return;
    if (!_vnt_lock_transport_dir()) {
        _vnt_transport_error("Couldn't lock transport directory.\n");
        return;
    }
    debugfs_remove(__vnt_module_dir);
    __vnt_module_dir = nullptr;
    _vnt_remove_root_dir();
    _vnt_unlock_transport_dir();
}

int _vnt_transport_init() {
    _vnt_uid = current_uid();
    _vnt_gid = current_gid();
    // Must precede the control file: an exit command written there takes this mutex.
    mutex_init(&_vnt_transport_mutex);
    if (!_vnt_size_relay_buffers())
        return -1;
    if (_vnt_transport_fs_init(THIS_MODULE->name) != 0)
        return -1;
    if (_vnt_register_ctl_channel() != 0)
        goto err_fs;
    if (_vnt_print_init() != 0)
        goto err_ctl;
    _vnt_transport_data_fs_start();
    // The message stays queued until a controller reads it. Its result is ignored, so a failure to
    // queue it does not fail the load.
    _vnt_ctl_send(VNT_TRANSPORT, nullptr, 0);
    return 0;

err_ctl:
    _vnt_unregister_ctl_channel();
err_fs:
    _vnt_transport_fs_close();
    return -1;
}

void _vnt_transport_close() {
    // The session ends first because its final flush still needs the relay channel that is closed
    // below. If an exit command has ended it already, this call changes nothing.
    _vnt_cleanup_and_exit(0);
    _vnt_unregister_ctl_channel();
    _vnt_transport_fs_close();
    _vnt_print_cleanup();
}

// Timer context: it must not sleep, so it tries once and, when the pool is
// empty, leaves `called` clear so that a later tick tries again.
void _vnt_request_exit() {
    static int called = 0;
    if (called == 0) {
        if (_vnt_ctl_write(VNT_REQUEST_EXIT, nullptr, 0) > 0) {
            called = 1;
            wake_up_interruptible(&_vnt_ctl_wq);
        }
    }
}

void _vnt_ctl_work_callback(unsigned long) {
    unsigned long flags;
    spin_lock_irqsave(&_vnt_ctl_ready_lock, flags);
    int do_io = !list_empty(&_vnt_ctl_ready_q);
    spin_unlock_irqrestore(&_vnt_ctl_ready_lock, flags);
    // _vnt_ctl_write queues without waking anyone, so its messages reach a sleeping reader through
    // this tick.
    if (do_io)
        wake_up_interruptible(&_vnt_ctl_wq);
    if (_vnt_exit_flag && __vnt_probes_started_unlocked())
        _vnt_request_exit();
    // Without a controller the timer lapses; the next open of the control file sets it up again.
    if (atomic_read(&_vnt_ctl_attached))
        mod_timer(&_vnt_ctl_work_timer, jiffies + 5);
}

void _vnt_cleanup_and_exit(int send_exit) {
    mutex_lock(&_vnt_transport_mutex);
    // A caller that waited for the mutex while another ended the session finds this set and
    // leaves, so probe_exit runs at most once.
    if (!_vnt_exit_called) {
        _vnt_exit_flag = 1;
        _vnt_exit_called = 1;
        // Probes stop before the relay does, since the flush needs their writes to be over. The
        // failure count is read in between, so failures during probe_exit are included.
        if (_vnt_probes_started)
            probe_exit();
        int failures = atomic_read(&_vnt_transport_failures);
        if (failures)
            _vnt_warn("There were %d transport failures.\n", failures);
        _vnt_transport_data_fs_stop();
        // Queued after the flush, so by the time the controller reads it the last output is
        // already in completed sub-buffers. This may sleep while the pool is empty, so the caller
        // must be in process context.
        if (send_exit)
            _vnt_ctl_send(VNT_EXIT, nullptr, 0);
    }
    mutex_unlock(&_vnt_transport_mutex);
}

} // namespace orvik
