#include "hammer.h"

/* firstpushf [CALLS]: see hammer.h; main's first instructions push and
   pop the flags (pushfl; popfl): a trap flag set while they run stays
   set, and the calls that see it say so. */
HAMMER_ASM_MAIN("pushfl\n\tpopfl")
