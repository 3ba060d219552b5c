#include "hammer.h"

/* firstloop [CALLS]: see hammer.h; main's first bytes are a branch
   target: a loop right after its first instruction (2 bytes) jumps back
   to main+2 three times. */
HAMMER_ASM_MAIN("xorl %eax, %eax\n"
		"1:\tincl %eax\n\t"
		"cmpl $4, %eax\n\t"
		"jb 1b")
