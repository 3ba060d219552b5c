// The module's uprobe slots as a range: the target description sizes the
// table, so its length is known at run time only.
#pragma once

#include <cstddef>
#include <span>

#include "generated/uprobes.h"

namespace orvik_test {

inline std::span<orvik::vant_uprobe> all_slots() {
    return {orvik::vant_uprobes, size_t(orvik::VANT_MAXUPROBES)};
}

} // namespace orvik_test
