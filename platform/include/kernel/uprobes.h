// User-space probes: breakpoints at an address of a process, and return
// probes that fire when the function entered there returns.
//
// The registry and the return instances live here, shared by both worlds;
// a world reports hits and returns in the hitting thread's context.
#pragma once

#include <cstddef>

#include "kernel/list.h"
#include "kernel/ptrace.h"
#include "kernel/sched.h"
#include "kernel/types.h"

namespace kernel {

struct uprobe_kimg;

enum uprobe_type { UPTY_UPROBE = 0, UPTY_URETPROBE = 1 };

struct uprobe {
    pid_t pid;           // thread-group id of the process
    unsigned long vaddr; // absolute probe address
    void (*handler)(uprobe *, pt_regs *);
    void (*registration_callback)(uprobe *, int reg, uprobe_type, int result);
    uprobe_kimg *kdata; // owned by the registry
};

struct uretprobe_instance;

struct uretprobe {
    uprobe u;
    void (*handler)(uretprobe_instance *, pt_regs *);
};

struct uretprobe_instance {
    uretprobe *rp;
    unsigned long ret_addr; // where the function returns to
    hlist_node hlist;
    unsigned long sp; // stack pointer at the entry (the return address's slot)
    unsigned long reserved1;
};

// 0 when placed, -EEXIST when this record is already registered, or a
// failure (-ESRCH: no such process; a world's own refusal).
int register_uprobe(uprobe *u);
int register_uretprobe(uretprobe *rp);
// Once these return, the handler is not running and will not be called for
// the record; it may be registered again (for another process, say).
void unregister_uprobe(uprobe *u);
void unregister_uretprobe(uretprobe *rp);
// The same, for a process whose image is going away (exec, exit).
void unmap_uprobe(uprobe *u);
void unmap_uretprobe(uretprobe *rp);

// ---- for the worlds ----

// The thread `t` (current) hit `vaddr`: runs the entry handlers registered
// for its process there, then records a return instance for each return
// probe there with `ret_addr` and `sp`. Returns how many probes exist at
// the address (0: not ours).
int uprobe_handle_hit(task_struct *t, unsigned long vaddr, pt_regs *regs, unsigned long ret_addr,
                      unsigned long sp);
// The thread `t` (current) returned through its newest return instance:
// runs its handler (if the record is still registered) with regs->ip set
// to the instance's return address and returns that address; 0 when `t`
// has no instance. Instances whose frame lies below `regs->sp` were left
// behind (longjmp) and are dropped first, unused.
unsigned long uretprobe_handle_return(task_struct *t, pt_regs *regs);
// The thread `t` (current) returned to the return site of the instance
// whose return address was held in the stack slot `slot` (so the stack
// pointer at the return site is slot + 4): runs its handler (if the record
// is still registered) with regs->ip set to its return address, drops it
// and returns that address; 0 when `t` has no instance at `slot`. Other
// instances stay: a thread that switches stacks (coroutines) returns out
// of order.
unsigned long uretprobe_handle_return_at(task_struct *t, pt_regs *regs, unsigned long slot);
// Drops, unused, `t`'s instances at `slot` (a new call stored its return
// address there, so the old frame is gone). Returns how many.
size_t uprobe_drop_instances_at(task_struct *t, unsigned long slot);
// Drops every return instance of `t` (exec, exit).
void uprobe_drop_instances(task_struct *t);
// The image of process `tgid` was replaced (exec): every probe registered
// for it is forgotten, as if unmapped; the unregister hook is called for
// each address. Records stay the caller's and may be registered again.
void uprobe_forget_process(pid_t tgid);
// Pending return instances of `t`.
size_t uprobe_pending_returns(task_struct *t);
// Probes registered in process `tgid` (at `vaddr`, or anywhere with 0).
size_t uprobes_registered(pid_t tgid, unsigned long vaddr = 0);
bool uprobe_has_return_probe(pid_t tgid, unsigned long vaddr);

// A world's hook, called at every registration before it takes effect: a
// nonzero result refuses it with that error (a breakpoint that cannot be
// written, a test's forced failure). Null: accept all.
void set_uprobe_register_hook(int (*hook)(const uprobe *u, uprobe_type type));
// And at every removal of a record, after it left the registry; `last`:
// no probe of the process is left at the address.
void set_uprobe_unregister_hook(void (*hook)(pid_t tgid, unsigned long vaddr, bool last));
// And before every removal, outside every lock of the registry: a world
// that records hits to run them later runs those of process `tgid` now,
// so that no hit made before the removal is lost.
void set_uprobe_flush_hook(void (*hook)(pid_t tgid));

} // namespace kernel
