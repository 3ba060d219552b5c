// The default limits. Weak, so that the definitions of a target
// description made with other limits take their place at link time: the
// module's objects are compiled once, for every description.
#include "generated/limits.h"

#include "generated/context.h"
#include "runtime/map.h"

namespace orvik {

__attribute__((weak)) extern const int vnt_max_map_entries = MAXMAPENTRIES;
__attribute__((weak)) extern const int vnt_max_skipped = MAXSKIPPED;

} // namespace orvik
