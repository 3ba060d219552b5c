// The calling thread's kernel-layer state (core-internal parts).
#pragma once

#include "kernel/sched.h"
#include "kernel/smp.h"
#include "kernel/uaccess.h"

namespace kernel {

void enter_softirq();
void leave_softirq();

} // namespace kernel
