/* entryregs wait: main waits until its word `poked` is no longer 1 (a probe
   handler writes it through a page it pins), then calls main(-1, 0) from
   assembly with every general register and the flags set to known values
   (eax 0x1a1a1a1a, ebx 0x2b2b2b2b, ecx 0x3c3c3c3c, edx 0x4d4d4d4d,
   esi 0x5e5e5e5e, edi 0x6f6f6f6f, ebp the stack pointer before the call,
   flags 0xad7: CF PF AF ZF SF OF) after saving its segment selectors in
   `selectors` (cs ss ds es fs gs); then waits until `poked` is 3 and
   returns it. The call returns to entryregs_back. Without an argument
   main returns 0 at once. */
#include <sched.h>

volatile int poked = 1;
unsigned selectors[6];

int main(int argc, char **argv);

static void call_with_known_registers(void)
{
	__asm__ volatile("mov %%cs, %%eax\n\tmov %%eax, selectors\n\t"
			 "mov %%ss, %%eax\n\tmov %%eax, selectors+4\n\t"
			 "mov %%ds, %%eax\n\tmov %%eax, selectors+8\n\t"
			 "mov %%es, %%eax\n\tmov %%eax, selectors+12\n\t"
			 "mov %%fs, %%eax\n\tmov %%eax, selectors+16\n\t"
			 "mov %%gs, %%eax\n\tmov %%eax, selectors+20\n\t"
			 "pushl %%ebp\n\t"
			 "pushl $0\n\t"          /* argv */
			 "pushl $-1\n\t"         /* argc */
			 "mov $0x1a1a1a1a, %%eax\n\t"
			 "mov $0x2b2b2b2b, %%ebx\n\t"
			 "mov $0x3c3c3c3c, %%ecx\n\t"
			 "mov $0x4d4d4d4d, %%edx\n\t"
			 "mov $0x5e5e5e5e, %%esi\n\t"
			 "mov $0x6f6f6f6f, %%edi\n\t"
			 "mov %%esp, %%ebp\n\t"
			 "pushl $0xad7\n\t"
			 "popfl\n\t"
			 "call main\n"
			 ".globl entryregs_back\n"
			 "entryregs_back:\n\t"
			 "addl $8, %%esp\n\t"
			 "popl %%ebp\n\t"
			 :
			 :
			 : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
}

int main(int argc, char **argv)
{
	(void)argv;
	if (argc < 2)
		return 0;
	while (poked == 1)
		sched_yield();
	call_with_known_registers();
	while (poked != 3)
		sched_yield();
	return poked;
}
