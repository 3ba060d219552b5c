// The per-CPU probe execution record, the probe tables and the script's
// globals.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "generated/state.h"
#include "kernel/ptrace.h"
#include "kernel/rwlock.h"
#include "kernel/uprobes.h"
#include "runtime/common.h"
#include "runtime/map.h"
#include "runtime/probe_lock.h"

namespace orvik {

constexpr int MAXSTRINGLEN = 256;
using string_t = char[MAXSTRINGLEN];

constexpr int MAXNESTING = 5;
constexpr int MAXACTION = 10000;
constexpr int MAXSKIPPED = 100;
constexpr int MAXERRORS = 0;
constexpr unsigned long MINSTACKSPACE = 1096;
constexpr uint64_t VNT_OVERLOAD_INTERVAL = 1000000000ull;
constexpr uint64_t VNT_OVERLOAD_THRESHOLD = 500000000ull;

struct context;

// The temporaries of each probe body.
struct probe_1999_locals {
    string_t __tmp0;
    string_t __tmp2;
    string_t __tmp3;
    string_t __tmp4;
};
struct probe_2000_locals {
    string_t __tmp0;
    int64_t __tmp1;
    string_t __tmp2;
    string_t __tmp3;
    int64_t __tmp4;
    string_t __tmp5;
};
struct probe_2001_locals {};

// The frames of the script functions.
struct function_thread_indent_locals {
    int64_t delta;
    int64_t __tmp0;
    string_t __tmp1;
    string_t __tmp2;
    int64_t __tmp3;
    string_t __tmp4;
    int64_t __tmp5;
    string_t __retvalue;
};
struct function__generic_indent_locals {
    int64_t ts;
    int64_t x;
    int64_t idx;
    string_t desc;
    int64_t delta;
    union {
        struct {
            int64_t __tmp0;
            int64_t __tmp1;
            int64_t __tmp2;
            int64_t __tmp3;
            int64_t __tmp4;
            int64_t __tmp5;
            string_t __tmp6;
            string_t __tmp7;
        };
    };
    string_t __retvalue;
};
struct function___indent_timestamp_locals {
    int64_t __retvalue;
};
struct function_gettimeofday_us_locals {
    int64_t __tmp0;
    int64_t __retvalue;
};
struct function_gettimeofday_ns_locals {
    int64_t __retvalue;
};
struct function_tid_locals {
    int64_t __retvalue;
};
struct function_execname_locals {
    string_t __retvalue;
};
struct function_pp_locals {
    string_t __retvalue;
};
struct function_probefunc_locals {
    string_t __retvalue;
};
struct function__dwarf_tvar_get_return_0_locals {
    int64_t __retvalue;
};

union function_locals {
    function_thread_indent_locals function_thread_indent;
    function__generic_indent_locals function__generic_indent;
    function___indent_timestamp_locals function___indent_timestamp;
    function_gettimeofday_us_locals function_gettimeofday_us;
    function_gettimeofday_ns_locals function_gettimeofday_ns;
    function_tid_locals function_tid;
    function_execname_locals function_execname;
    function_pp_locals function_pp;
    function_probefunc_locals function_probefunc;
    function__dwarf_tvar_get_return_0_locals function__dwarf_tvar_get_return_0;
};

// One per CPU, from session start to stop; a run owns it while `busy`.
struct context {
    atomic_t busy;
    const char *probe_point;
    const char *probe_name;
    int actionremaining;
    int nesting;
    string_t error_buffer;
    string_t tok_str;
    char *tok_start;
    char *tok_end;
    const char *last_error;
    const char *last_stmt;
    pt_regs *regs;
    void *pi;
    int pi_longs;
    unsigned long regflags;
    int regparm;
    va_list *mark_va_list;
    const char *marker_name;
    const char *marker_format;
    void *data;
    uint64_t cycles_base;
    uint64_t cycles_sum;
    uretprobe_instance *ri;
    union {
        probe_1999_locals probe_1999;
        probe_2000_locals probe_2000;
        probe_2001_locals probe_2001;
    } probe_locals;
    function_locals locals[MAXNESTING + 1];
};

// Bit 0 of regflags: regs holds user-mode registers.
constexpr unsigned long _VNT_REGS_USER_FLAG = 1;

extern context *contexts[NR_CPUS];

struct vant_probe {
    void (*ph)(context *);
    const char *pp;
};
// The script's probes: an entry and a return probe on each probed
// function (probe_1999 and probe_2000, each with that function's probe
// point), then the end probe (probe_2001). Defined by the target
// description, whose functions they probe; 3 entries for main alone.
extern const vant_probe vant_probes[];
extern const unsigned VANT_NUM_PROBES;

// When a begin/end/error entry runs (vant_be_probe::type).
enum vant_be_type : int {
    VANT_BE_BEGIN = 0, // at session start
    VANT_BE_END = 1,   // at session stop, and when a start fails
    VANT_BE_ERROR = 2, // after every end entry, on the same occasions
};

struct vant_be_probe {
    const vant_probe *probe;
    int state; // the session state it runs in
    int type;  // a vant_be_type
};
// The end probe, the last entry of vant_probes; defined beside it.
extern const vant_be_probe vant_be_probes[1];
constexpr unsigned VANT_NUM_BE_PROBES = 1;

// The script's globals; each array is guarded by its reader-writer lock
// (the pointers themselves are set and cleared at session start and stop,
// while no probe runs).
struct vnt_globals {
    MAP s__indent_counters PT_GUARDED_BY(s__indent_counters_lock);
    rwlock_t s__indent_counters_lock ACQUIRED_BEFORE(s__indent_timestamps_lock);
    MAP s__indent_timestamps PT_GUARDED_BY(s__indent_timestamps_lock);
    rwlock_t s__indent_timestamps_lock;
};
extern vnt_globals global;

void enter_be_probe(const vant_be_probe *entry);
void enter_uprobe_probe(uprobe *inst, pt_regs *regs);
void enter_uretprobe_probe(uretprobe_instance *inst, pt_regs *regs);

// The probe bodies and script functions.
void probe_1999(context *c);
void probe_2000(context *c);
void probe_2001(context *c);
// thread_indent and _generic_indent use both arrays: the caller holds both
// write locks, as the probe bodies do.
void function_thread_indent(context *c)
    REQUIRES(global.s__indent_counters_lock, global.s__indent_timestamps_lock);
void function__generic_indent(context *c)
    REQUIRES(global.s__indent_counters_lock, global.s__indent_timestamps_lock);
void function___indent_timestamp(context *c);
void function_gettimeofday_us(context *c);
void function_gettimeofday_ns(context *c);
void function_tid(context *c);
void function_execname(context *c);
void function_pp(context *c);
void function_probefunc(context *c);
void function__dwarf_tvar_get_return_0(context *c);

} // namespace orvik
