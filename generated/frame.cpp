// The frame every probe handler runs its body in: stack, state and busy
// checks, the context reset, the overload detector and error reports.
#include <cstddef>

#include "generated/context.h"
#include "generated/limits.h"
#include "generated/uprobes.h"
#include "kernel/time.h"
#include "runtime/io.h"
#include "runtime/transport/transport.h"

namespace orvik {

context *contexts[NR_CPUS];

namespace {

inline bool stack_too_low(const void *local) {
    return kernel_stack_position(local) < MINSTACKSPACE;
}

void reset_context(context *c, const vant_probe *probe) {
    c->last_stmt = nullptr;
    c->last_error = nullptr;
    c->nesting = -1;
    c->regs = nullptr;
    c->probe_point = probe->pp;
    c->probe_name = nullptr;
    c->pi = nullptr;
    c->pi_longs = 0;
    c->regflags = 0;
    c->regparm = 0;
    c->marker_name = nullptr;
    c->marker_format = nullptr;
    c->actionremaining = MAXACTION;
    c->ri = nullptr;
}

// Steps after the body: report a script error left in the context, then
// release the context.
void report_and_release(context *c) {
    c->probe_point = nullptr;
    c->probe_name = nullptr;
    if (c->last_error && c->last_error[0] != '\0') {
        if (c->last_stmt != nullptr)
            _vnt_softerror("%s near %s", c->last_error, c->last_stmt);
        else
            _vnt_softerror("%s", c->last_error);
        if (atomic_inc_return(&error_count) > MAXERRORS) {
            atomic_set(&session_state, VANT_SESSION_ERROR);
            _vnt_exit_flag = 1;
        }
    }
    atomic_dec(&c->busy);
}

// Every path out of a handler: more than MAXSKIPPED skips (or the limit
// the module was built with) ends the session, reported by the one
// handler whose exchange succeeds.
void skip_limit() {
    if (atomic_read(&skipped_count) > vnt_max_skipped) {
        if (atomic_cmpxchg(&session_state, VANT_SESSION_RUNNING, VANT_SESSION_ERROR) ==
            VANT_SESSION_RUNNING)
            _vnt_error("Skipped too many probes, check MAXSKIPPED or try again with vant -t for "
                       "more details.");
    }
}

// Takes this CPU's context; null when it is busy (nothing counted).
context *claim_context() {
    context *c = contexts[smp_processor_id()];
    if (!c)
        return nullptr;
    if (atomic_inc_return(&c->busy) != 1) {
        atomic_dec(&c->busy);
        return nullptr;
    }
    return c;
}

void overload_check(context *c, cycles_t cycles_atstart) {
    cycles_t cycles_atend = get_cycles();
    int32_t cycles_elapsed = int32_t(uint32_t(cycles_atend) - uint32_t(cycles_atstart));
    c->cycles_sum += uint64_t(int64_t(cycles_elapsed));
    uint64_t interval =
        cycles_atend > c->cycles_base ? cycles_atend - c->cycles_base : VNT_OVERLOAD_INTERVAL + 1;
    if (interval > VNT_OVERLOAD_INTERVAL) {
        if (c->cycles_sum > VNT_OVERLOAD_THRESHOLD) {
            _vnt_error("probe overhead exceeded threshold");
            atomic_inc(&error_count);
            atomic_set(&session_state, VANT_SESSION_ERROR);
        }
        c->cycles_base = cycles_atend;
        c->cycles_sum = 0;
    }
}

// The probe site of a slot (null: the slot names none).
const vant_uprobe_spec *spec_of(const vant_uprobe *sup) {
    int i = sup->spec_index;
    if (i < 0 || i >= VANT_NUM_UPROBE_SPECS)
        return nullptr;
    return &vant_uprobe_specs[i];
}

} // namespace

void enter_be_probe(const vant_be_probe *entry) {
    preempt_disable();
    context *c = nullptr;
    if (stack_too_low(&c)) {
        atomic_inc(&skipped_count);
        goto probe_epilogue;
    }
    if (atomic_read(&session_state) != entry->state)
        goto probe_epilogue;
    c = claim_context();
    if (!c)
        goto probe_epilogue;
    reset_context(c, entry->probe);
    entry->probe->ph(c);
    report_and_release(c);
probe_epilogue:
    skip_limit();
    preempt_enable_no_resched();
}

namespace {

// Steps shared by the entry and the return handler: everything between the
// first cycle-counter read and re-enabling preemption. During the body the
// instruction pointer of `regs` holds `ip` (the probe or return address);
// the saved value is put back afterwards.
void run_user_probe(const vant_uprobe *sup, pt_regs *regs, uretprobe_instance *ri,
                    unsigned long ip, cycles_t cycles_atstart) {
    const vant_uprobe_spec *sups;
    context *c = nullptr;
    if (stack_too_low(&c)) {
        atomic_inc(&skipped_count);
        goto probe_epilogue;
    }
    if (atomic_read(&session_state) != VANT_SESSION_RUNNING)
        goto probe_epilogue;
    c = claim_context();
    if (!c)
        goto probe_epilogue;
    sups = spec_of(sup);
    if (!sups) {
        atomic_dec(&c->busy);
        goto probe_epilogue;
    }
    reset_context(c, sups->probe);
    c->regs = regs;
    c->ri = ri;
    c->regflags |= _VNT_REGS_USER_FLAG;
    {
        uint32_t uprobes_ip = regs->ip;
        regs->ip = uint32_t(ip);
        sups->probe->ph(c);
        regs->ip = uprobes_ip;
    }
    overload_check(c, cycles_atstart);
    report_and_release(c);
probe_epilogue:
    skip_limit();
}

} // namespace

void enter_uprobe_probe(uprobe *inst, pt_regs *regs) {
    cycles_t cycles_atstart = get_cycles();
    preempt_disable();
    // An entry hit has no return instance: ri is the all-ones pointer.
    run_user_probe(container_of(inst, vant_uprobe, up), regs,
                   reinterpret_cast<uretprobe_instance *>(~0ul), inst->vaddr, cycles_atstart);
    preempt_enable_no_resched();
}

void enter_uretprobe_probe(uretprobe_instance *inst, pt_regs *regs) {
    cycles_t cycles_atstart = get_cycles();
    preempt_disable();
    run_user_probe(container_of(inst->rp, vant_uprobe, urp), regs, inst, inst->ret_addr,
                   cycles_atstart);
    preempt_enable_no_resched();
}

} // namespace orvik
