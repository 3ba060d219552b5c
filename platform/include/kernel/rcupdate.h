// The RCU read side as this layer gives it: readers of the task list (and
// of anything else published the same way) run between rcu_read_lock and
// rcu_read_unlock.
//
// NOTE: a reader here holds the task list's read side, so the worlds'
// writers (a task linked at clone, unlinked at reap) wait for it instead
// of publishing behind its back. Readers may sleep, as with preemptible
// RCU; they only block writers, never each other, and read sections nest.
#pragma once

namespace kernel {

void rcu_read_lock();
void rcu_read_unlock();
// Waits until every read section that began before the call has ended.
// May sleep; not from inside a read section.
void synchronize_rcu();

class RcuReadGuard {
  public:
    RcuReadGuard() { rcu_read_lock(); }
    ~RcuReadGuard() { rcu_read_unlock(); }
    RcuReadGuard(const RcuReadGuard &) = delete;
    RcuReadGuard &operator=(const RcuReadGuard &) = delete;
};

} // namespace kernel
