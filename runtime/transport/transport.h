// Load, unload, attach and the end of a session, transport side.
#pragma once

#include "kernel/debugfs.h"
#include "kernel/mutex.h"
#include "kernel/timer.h"
#include "runtime/common.h"

namespace orvik {

extern int _vnt_bufsize;
extern unsigned _vnt_subbuf_size;
extern unsigned _vnt_nsubbufs;
extern uid_t _vnt_uid;
extern gid_t _vnt_gid;
extern dentry *_vnt_lockfile;
extern dentry *__vnt_root_dir;
extern dentry *__vnt_module_dir;
extern dentry *_vnt_cmd_file;
extern atomic_t _vnt_ctl_attached;
extern timer_list _vnt_ctl_work_timer;
extern relaxed<int> _vnt_exit_flag; // 0 -> 1 only; set from any context
// Serialises the session start (VNT_START) against _vnt_cleanup_and_exit.
extern mutex _vnt_transport_mutex;
// 0 -> 1 only, under the mutex: the end of the session has run.
extern relaxed<int> _vnt_exit_called GUARDED_BY(_vnt_transport_mutex);
// 0 -> 1 only, under the mutex: the session start succeeded.
extern relaxed<int> _vnt_probes_started GUARDED_BY(_vnt_transport_mutex);
extern atomic_t _vnt_transport_failures;

// _vnt_probes_started without the mutex, for the work timer, which cannot
// sleep: the flag only goes 0 -> 1, so a stale 0 puts off the exit request
// by one tick.
inline int __vnt_probes_started_unlocked() NO_THREAD_SAFETY_ANALYSIS {
    return _vnt_probes_started;
}

int _vnt_transport_init();
void _vnt_transport_close();
int _vnt_transport_fs_init(const char *module_name);
void _vnt_transport_fs_close();
int _vnt_lock_transport_dir();
void _vnt_unlock_transport_dir();
dentry *_vnt_get_root_dir();
void _vnt_remove_root_dir();
dentry *_vnt_get_module_dir();
int _vnt_register_ctl_channel_fs();
void _vnt_unregister_ctl_channel_fs();
int _vnt_ctl_open_cmd(inode *inode, file *file);
int _vnt_ctl_close_cmd(inode *inode, file *file);
void _vnt_ctl_work_callback(unsigned long val);
void _vnt_request_exit();
void _vnt_cleanup_and_exit(int send_exit) EXCLUDES(_vnt_transport_mutex);

// Relay buffer sizing from _vnt_bufsize (0 when refused).
int _vnt_size_relay_buffers();

// Kernel-log errors of the transport: "Vantrel Error at %s:%d " then the message.
#define _vnt_transport_error(...)                                                                   \
    do {                                                                                           \
        ::kernel::printk("Vantrel Error at %s:%d ", __FUNCTION__, __LINE__);                       \
        ::kernel::printk(__VA_ARGS__);                                                             \
    } while (0)

} // namespace orvik

#include "kernel/printk.h"
