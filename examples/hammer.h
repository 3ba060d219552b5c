/* What the programs whose main eight threads call at once share: the body
   of main, hammer_main, to which each program's main comes (an assembly
   main, where its first instructions are what the program is about,
   jumps to it with the stack as it found it).

   PROG [CALLS]: main starts eight threads that each call main(-1, 0)
   CALLS times (200 without CALLS), which returns 1; then says how many
   calls returned, and how many calls of main saw the trap flag set. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#define HAMMER_THREADS 8
static int hammer_calls = 200;
static int hammer_trap_flag; /* calls that saw it, atomically */

int main(int argc, char **argv);

static void *hammer(void *arg)
{
	long n = 0;
	int i;

	for (i = 0; i < hammer_calls; i++)
		n += main(-1, 0);
	(void)arg;
	return (void *)n;
}

int hammer_main(int argc, char **argv)
{
	pthread_t t[HAMMER_THREADS];
	unsigned long flags;
	long total = 0;
	void *n;
	int i;

	__asm__ volatile("pushfl\n\tpopl %0" : "=r"(flags));
	if (flags & 0x100)
		__atomic_add_fetch(&hammer_trap_flag, 1, __ATOMIC_RELAXED);
	if (argc == -1)
		return 1;
	if (argc > 1)
		hammer_calls = atoi(argv[1]);
	for (i = 0; i < HAMMER_THREADS; i++)
		if (pthread_create(&t[i], 0, hammer, 0) != 0)
			return 1;
	for (i = 0; i < HAMMER_THREADS; i++) {
		pthread_join(t[i], &n);
		total += (long)n;
	}
	printf("%d threads x %d calls of main: %ld returned\n", HAMMER_THREADS, hammer_calls,
	       total);
	printf("calls that saw the trap flag: %d\n", hammer_trap_flag);
	return 0;
}

/* main in assembly: no prologue, no code of the compiler's (O2: at O0 a
   position-independent build would load the GOT first). */
#define HAMMER_ASM_MAIN(code)                                                        \
	__attribute__((naked, optimize("O2"))) int main(int argc __attribute__((unused)), \
							char **argv __attribute__((unused))) \
	{                                                                            \
		__asm__(code "\n\tjmp hammer_main");                                 \
	}
