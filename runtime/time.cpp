// Time of day for probes.
#include "runtime/time.h"

#include <new>

#include "generated/state.h"
#include "kernel/percpu.h"
#include "kernel/time.h"
#include "runtime/alloc.h"
#include "runtime/io.h"

namespace orvik {

vnt_time_t *vnt_time = nullptr;

namespace {

constexpr int64_t NSEC_PER_SEC = 1000000000;
constexpr uint64_t NSEC_PER_MSEC = 1000000;
// Reads that see the count move are retried this often, this far apart.
constexpr int VNT_TIMELOCKTRIES = 10;
constexpr unsigned long VNT_TIMELOCKDELAY = 100; // ns

inline int64_t ts_to_ns(const struct timespec &ts) {
    return int64_t(ts.tv_sec) * NSEC_PER_SEC + int64_t(ts.tv_nsec);
}

} // namespace

void __vnt_ktime_get_real_ts(struct timespec *ts) {
    getnstimeofday(ts);
}

void __vnt_init_time(void *) {
    vnt_time_t *time = per_cpu_ptr(vnt_time, smp_processor_id());
    seqlock_init(&time->lock);
    struct timespec ts;
    __vnt_ktime_get_real_ts(&ts);
    time->base_cycles = get_cycles();
    time->base_ns = ts_to_ns(ts);
    time->freq = tsc_khz;
    init_timer(&time->timer);
    time->timer.expires = jiffies + 1;
    time->timer.function = __vnt_time_timer_callback;
    time->timer.data = 0;
}

void __vnt_time_timer_callback(unsigned long) {
    unsigned long flags;
    local_irq_save(flags);
    struct timespec ts;
    __vnt_ktime_get_real_ts(&ts);
    cycles_t cycles = get_cycles();
    int64_t ns = ts_to_ns(ts);
    vnt_time_t *time = per_cpu_ptr(vnt_time, smp_processor_id());
    write_seqlock(&time->lock);
    time->base_ns = ns;
    time->base_cycles = cycles;
    write_sequnlock(&time->lock);
    local_irq_restore(flags);
    if (atomic_read(&session_state) != VANT_SESSION_STOPPED)
        mod_timer(&time->timer, jiffies + 1);
}

int _vnt_init_time() {
    _vnt_kill_time();
    void *p = _vnt_alloc_percpu(sizeof(vnt_time_t));
    if (!p)
        return -1;
    int cpu;
    // Zero-filled already; constructing gives the atomics a lifetime. A CPU
    // not online now keeps this zeroed record: frequency 0, no timer.
    for_each_possible_cpu(cpu) new (per_cpu_ptr(static_cast<vnt_time_t *>(p), cpu)) vnt_time_t();
    vnt_time = static_cast<vnt_time_t *>(p);
    int ret = on_each_cpu(__vnt_init_time, nullptr, 1);
    for_each_online_cpu(cpu) {
        vnt_time_t *time = per_cpu_ptr(vnt_time, cpu);
        // A CPU that came online after the initialisers ran has no timer.
        if (time->timer.function)
            add_timer_on(&time->timer, cpu);
    }
    if (ret) {
        _vnt_kill_time();
        return ret;
    }
    return 0;
}

void _vnt_kill_time() {
    if (!vnt_time)
        return;
    int cpu;
    // Every possible CPU, not just those online now: a CPU that went
    // offline keeps its armed timer, which must not outlive the records.
    for_each_possible_cpu(cpu) del_timer_sync(&per_cpu_ptr(vnt_time, cpu)->timer);
    _vnt_free_percpu(vnt_time);
    vnt_time = nullptr;
}

int64_t _vnt_gettimeofday_ns() {
    if (!vnt_time)
        return -1;
    preempt_disable();
    vnt_time_t *time = per_cpu_ptr(vnt_time, smp_processor_id());
    int64_t base;
    cycles_t last, now;
    unsigned int freq;
    for (int i = 1;; i++) {
        unsigned seq;
        while ((seq = raw_seqcount(&time->lock)) & 1)
            cpu_relax();
        base = time->base_ns;
        last = time->base_cycles;
        freq = time->freq;
        // Read inside the attempt, on this CPU: counters of two CPUs never mix.
        now = get_cycles();
        if (likely(!read_seqretry(&time->lock, seq)))
            break;
        if (unlikely(i >= VNT_TIMELOCKTRIES)) {
            preempt_enable_no_resched();
            _vnt_warn("_vnt_gettimofday_ns seqlock timeout; see VNT_TIMELOCK*");
            return 0;
        }
        ndelay(VNT_TIMELOCKDELAY);
    }
    preempt_enable_no_resched();
    if (unlikely(freq == 0))
        return 0;
    uint64_t delta = (now - last) * NSEC_PER_MSEC / freq;
    return int64_t(uint64_t(base) + delta);
}

} // namespace orvik
