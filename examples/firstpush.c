#include "hammer.h"

/* firstpush [CALLS]: see hammer.h; main's first instruction pushes an
   immediate (pushl $0). */
HAMMER_ASM_MAIN("pushl $0\n\taddl $4, %esp")
