// The control channel: typed messages between the module and its controller.
#pragma once

#include <cstdint>

#include "kernel/fs.h"
#include "kernel/wait.h"
#include "runtime/common.h"

namespace orvik {

enum {
    VNT_START = 0,
    VNT_EXIT = 1,
    VNT_OOB_DATA = 2,
    VNT_SYSTEM = 3,
    VNT_TRANSPORT = 4,
    VNT_CONNECT = 5,
    VNT_DISCONNECT = 6,
    VNT_BULK = 7,
    VNT_READY = 8,
    VNT_RELOCATION = 9,
    VNT_BUF_INFO = 10,
    VNT_SUBBUFS_CONSUMED = 11,
    VNT_REALTIME_DATA = 12,
    VNT_REQUEST_EXIT = 13,
    VNT_TZINFO = 14,
    VNT_MAX_CMD = 15,
};

constexpr int VNT_CTL_BUFFER_SIZE = 256;
constexpr unsigned VNT_DEFAULT_BUFFERS = 50;

// Wire payloads: exact sizes, no gaps.
struct _vnt_msg_start {
    int32_t target;
    int32_t res;
};
static_assert(sizeof(_vnt_msg_start) == 8);

struct _vnt_msg_relocation {
    char module[128];
    char reloc[128];
    uint64_t address;
};
static_assert(sizeof(_vnt_msg_relocation) == 264);

struct __attribute__((packed)) _vnt_msg_tzinfo {
    int64_t tz_gmtoff;
    char tz_name[64];
};
static_assert(sizeof(_vnt_msg_tzinfo) == 72);

// An outgoing message; the 4 + len bytes from `type` are its wire form.
struct _vnt_buffer {
    list_head list;
    int len;
    int type;
    char buf[VNT_CTL_BUFFER_SIZE];
};

extern wait_queue_head_t _vnt_ctl_wq;
extern spinlock_t _vnt_ctl_ready_lock; // taken with interrupts off
extern list_head _vnt_ctl_ready_q GUARDED_BY(_vnt_ctl_ready_lock);

int _vnt_register_ctl_channel();
void _vnt_unregister_ctl_channel();
int _vnt_ctl_write(int type, void *data, unsigned len);
int _vnt_ctl_send(int type, void *data, unsigned len);
ssize_t _vnt_ctl_read_cmd(file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t _vnt_ctl_write_cmd(file *file, const char __user *buf, size_t count, loff_t *ppos);
void _vnt_handle_tzinfo(struct _vnt_msg_tzinfo *tzi);
void _vnt_do_relocation(const char __user *buf, size_t count);

// The last time zone received.
extern uint64_t tz_gmtoff;
extern char tz_name[256];

} // namespace orvik
