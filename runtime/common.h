// What every file of the module sees: the kernel layer's facilities, used
// unqualified inside namespace orvik.
#pragma once

#include "kernel/atomic.h"
#include "kernel/list.h"
#include "kernel/smp.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"

namespace orvik {
using namespace kernel;
} // namespace orvik

// Entry points and data the loader finds by name.
#define VNT_EXPORT extern "C" __attribute__((visibility("default")))
