// Timers: one pending list for all CPUs, run by the world at each jiffy.
#include "kernel/timer.h"

#include "kernel/annotations.h"
#include "kernel/smp.h"
#include "thread_state.h"

namespace kernel {

namespace {

// Guards every timer's entry, pending and seq, and the list.
table_lock timer_lock;
list_head pending_timers GUARDED_BY(timer_lock) = LIST_HEAD_INIT(pending_timers);
unsigned long arm_seq GUARDED_BY(timer_lock) = 0;

void __arm(timer_list *t, unsigned long expires, int cpu) REQUIRES(timer_lock) {
    if (t->pending)
        list_del(&t->entry);
    t->expires = expires;
    t->cpu = cpu;
    t->pending = true;
    t->seq = ++arm_seq;
    list_add_tail(&t->entry, &pending_timers);
}

} // namespace

void init_timer(timer_list *t) {
    INIT_LIST_HEAD(&t->entry);
    t->pending = false;
    t->running.store(0);
}
void setup_timer(timer_list *t, void (*fn)(unsigned long), unsigned long data) {
    init_timer(t);
    t->function = fn;
    t->data = data;
}
void add_timer(timer_list *t) {
    table_guard g(timer_lock);
    __arm(t, t->expires, smp_processor_id());
}
void add_timer_on(timer_list *t, int cpu) {
    table_guard g(timer_lock);
    __arm(t, t->expires, cpu);
}
int mod_timer(timer_list *t, unsigned long expires) {
    table_guard g(timer_lock);
    int was = t->pending ? 1 : 0;
    __arm(t, expires, smp_processor_id());
    return was;
}
int del_timer(timer_list *t) {
    table_guard g(timer_lock);
    if (!t->pending)
        return 0;
    list_del(&t->entry);
    t->pending = false;
    return 1;
}
int del_timer_sync(timer_list *t) {
    // A running function may re-arm the timer, and once it is done another
    // run may pick it up again before we look: done only when, under the
    // lock, it is neither pending nor running.
    int was = 0;
    for (;;) {
        {
            table_guard g(timer_lock);
            if (t->pending) {
                list_del(&t->entry);
                t->pending = false;
                was = 1;
            }
            if (t->running.load(std::memory_order_acquire) == 0)
                return was;
        }
        yield();
    }
}
int timer_pending(const timer_list *t) {
    table_guard g(timer_lock);
    return t->pending ? 1 : 0;
}

bool next_timer_expiry(unsigned long *expires) {
    table_guard g(timer_lock);
    bool any = false;
    timer_list *t;
    list_for_each_entry(t, &pending_timers, entry) {
        if (!any || time_after(*expires, t->expires))
            *expires = t->expires;
        any = true;
    }
    return any;
}

int run_timers() {
    unsigned long now = jiffies.load();
    unsigned long limit;
    {
        table_guard g(timer_lock);
        limit = arm_seq; // timers armed while running wait for the next run
    }
    int ran = 0;
    for (;;) {
        timer_list *due = nullptr;
        {
            table_guard g(timer_lock);
            timer_list *t;
            list_for_each_entry(t, &pending_timers, entry) {
                if (t->seq > limit || time_after(t->expires, now))
                    continue;
                if (!due || time_after(due->expires, t->expires) ||
                    (due->expires == t->expires && t->seq < due->seq))
                    due = t;
            }
            if (!due)
                break;
            list_del(&due->entry);
            due->pending = false;
            due->running.fetch_add(1);
        }
        auto &ts = this_thread_state();
        int saved_cpu = ts.cpu;
        ts.cpu = due->cpu;
        enter_softirq();
        void (*fn)(unsigned long) = due->function;
        unsigned long data = due->data;
        fn(data);
        leave_softirq();
        ts.cpu = saved_cpu;
        due->running.fetch_sub(1, std::memory_order_release);
        ++ran;
    }
    return ran;
}

} // namespace kernel
