// The relay data channel.
#pragma once

#include "kernel/relay.h"
#include "kernel/timer.h"
#include "runtime/common.h"
#include "runtime/print.h"

namespace orvik {

enum _vnt_transport_state {
    VNT_TRANSPORT_STOPPED = 0,
    VNT_TRANSPORT_INITIALIZED = 1,
    VNT_TRANSPORT_RUNNING = 2,
};

struct _vnt_relay_data_type {
    ::kernel::rchan *rchan;
    atomic_t transport_state;
    dentry *dropped_file;
    atomic_t dropped;
    atomic_t wakeup;
    timer_list timer;
    relaxed<int> overwrite_flag; // written by attach/detach, read inside flushes
};
extern _vnt_relay_data_type _vnt_relay_data;

int _vnt_transport_data_fs_init();
void _vnt_transport_data_fs_start();
void _vnt_transport_data_fs_stop();
void _vnt_transport_data_fs_close();
void _vnt_transport_data_fs_overwrite(int overwrite);
int _vnt_transport_get_state();
// The channel's writers are serialised by _vnt_print_lock (the relay
// facility takes no lock on its write side); interrupts are off meanwhile.
size_t _vnt_data_write_reserve(size_t size_request, void **entry) REQUIRES(_vnt_print_lock);
void _vnt_data_write_commit(void *entry) REQUIRES(_vnt_print_lock);

} // namespace orvik
