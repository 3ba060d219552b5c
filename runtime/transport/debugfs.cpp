// The control file .cmd in the module's debugfs directory.
#include "kernel/debugfs.h"

#include "kernel/module.h"
#include "kernel/printk.h"
#include "runtime/transport/control.h"
#include "runtime/transport/relay_v2.h"
#include "runtime/transport/transport.h"

namespace orvik {

// Exposes the control channel as a debugfs file that one controller can hold open at a time.
// Opening it claims the attach count, makes the relay keep unread data rather than overwrite it,
// and starts the work timer. Closing stops the timer and, unless the session is ending, turns
// overwriting back on. Registration needs the module's directory and leaves the file pointer null
// on failure.
static void _vnt_attach() {
    _vnt_transport_data_fs_overwrite(0);
    init_timer(&_vnt_ctl_work_timer);
    _vnt_ctl_work_timer.expires = jiffies + 5;
    _vnt_ctl_work_timer.function = _vnt_ctl_work_callback;
    _vnt_ctl_work_timer.data = 0;
    add_timer(&_vnt_ctl_work_timer);
}

static void _vnt_detach() {
    // Once exit is flagged the mode stays as it is, so that closing does not let the last unread
    // output be overwritten.
    if (!_vnt_exit_flag)
        _vnt_transport_data_fs_overwrite(1);
    del_timer_sync(&_vnt_ctl_work_timer);
    wake_up_interruptible(&_vnt_ctl_wq);
}

int _vnt_ctl_open_cmd(inode *, file *) {
    // The increment is the claim: the first opener gets 1; a second gets 2, takes its own count
    // back and is refused.
    if (atomic_inc_return(&_vnt_ctl_attached) > 1) {
        atomic_dec(&_vnt_ctl_attached);
        return -EBUSY;
    }
    _vnt_attach();
    return 0;
}

int _vnt_ctl_close_cmd(inode *, file *) {
    // The count drops before the detach because the work timer re-arms itself only while the count
    // is non-zero.
    atomic_dec(&_vnt_ctl_attached);
    _vnt_detach();
    return 0;
}

static const file_operations _vnt_ctl_fops = {
    .owner = THIS_MODULE,
    .llseek = nullptr,
    .read = _vnt_ctl_read_cmd,
    .write = _vnt_ctl_write_cmd,
    .poll = nullptr,
    .mmap = nullptr,
    .open = _vnt_ctl_open_cmd,
    .release = _vnt_ctl_close_cmd,
};

int _vnt_register_ctl_channel_fs() {
    dentry *module_dir = _vnt_get_module_dir();
    if (module_dir == nullptr) {
        _vnt_transport_error("no module directory found.\n");
        return -1;
    }
    _vnt_cmd_file = debugfs_create_file(".cmd", 0600, module_dir, nullptr, &_vnt_ctl_fops);
    if (_vnt_cmd_file == nullptr) {
        _vnt_transport_error("Error creating vantrel debugfs entries.\n");
        return -1;
    }
    if (IS_ERR(_vnt_cmd_file)) {
        long err = -PTR_ERR(_vnt_cmd_file);
        _vnt_cmd_file = nullptr;
        _vnt_transport_error("Error creating vantrel debugfs entries: %ld\n", err);
        return -1;
    }
    // With mode 0600 only the owner has access, so the file is handed to the user recorded by
    // _vnt_transport_init.
    _vnt_cmd_file->d_inode->i_uid = _vnt_uid;
    _vnt_cmd_file->d_inode->i_gid = _vnt_gid;
    return 0;
}

void _vnt_unregister_ctl_channel_fs() {
    if (_vnt_cmd_file)
        debugfs_remove(_vnt_cmd_file);
    _vnt_cmd_file = nullptr;
}

} // namespace orvik
