/* sharedtls threads|vm|both [CALLS]: threads and processes made by a raw
   clone that share the caller's thread-local storage, each calling
   main(-1, 0) CALLS times (1000 without CALLS) while the main thread does
   the same. threads: two threads (CLONE_THREAD, no CLONE_SETTLS: the same
   TLS block, so the same thread pointer); vm: a process that shares the
   memory (CLONE_VM without CLONE_THREAD); both: two threads and such a
   process. None of them touches the C library. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/sched.h>

static int calls = 1000;
static long returned; /* atomically */
static int go;        /* atomically: everyone starts at once */

int main(int argc, char **argv);

/* clone(flags, stack, ptid, 0, ctid); the child pops its function off the
   new stack, calls it and exits. */
int raw_clone(unsigned flags, void *stack, int *tid);
__asm__(".text\n"
	".globl raw_clone\n"
	"raw_clone:\n"
	"  pushl %ebx\n"
	"  pushl %esi\n"
	"  pushl %edi\n"
	"  movl 16(%esp), %ebx\n"
	"  movl 20(%esp), %ecx\n"
	"  movl 24(%esp), %edx\n"
	"  movl %edx, %edi\n"
	"  xorl %esi, %esi\n"
	"  movl $120, %eax\n"
	"  int $0x80\n"
	"  testl %eax, %eax\n"
	"  jnz 1f\n"
	"  popl %eax\n"
	"  call *%eax\n"
	"  movl $1, %eax\n"
	"  xorl %ebx, %ebx\n"
	"  int $0x80\n"
	"1:\n"
	"  popl %edi\n"
	"  popl %esi\n"
	"  popl %ebx\n"
	"  ret\n");

static void calls_of_main(void)
{
	long n = 0;
	int i;

	while (!__atomic_load_n(&go, __ATOMIC_ACQUIRE))
		;
	for (i = 0; i < calls; i++)
		n += main(-1, 0);
	__atomic_add_fetch(&returned, n, __ATOMIC_RELAXED);
}

/* A stack for a clone, with calls_of_main on top for it to pop. */
static void *stack_for(void)
{
	char *s = malloc(1 << 16);
	void **top = (void **)(s + (1 << 16) - 16);

	*top = (void *)calls_of_main;
	return top;
}

static int run(const char *mode)
{
	unsigned common = CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
	unsigned thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
			  CLONE_SYSVSEM | common;
	int threads = 0, vm = 0, i, t[3] = {0, 0, 0}, made = 0;

	if (strcmp(mode, "threads") == 0)
		threads = 2;
	else if (strcmp(mode, "vm") == 0)
		vm = 1;
	else if (strcmp(mode, "both") == 0)
		threads = 2, vm = 1;
	else {
		fprintf(stderr, "usage: sharedtls threads|vm|both [CALLS]\n");
		return 2;
	}
	for (i = 0; i < threads; i++)
		if (raw_clone(thread, stack_for(), &t[made++]) < 0)
			return 1;
	if (vm && raw_clone(CLONE_VM | SIGCHLD | common, stack_for(), &t[made++]) < 0)
		return 1;
	__atomic_store_n(&go, 1, __ATOMIC_RELEASE);
	calls_of_main();
	for (i = 0; i < made; i++)
		while (__atomic_load_n(&t[i], __ATOMIC_ACQUIRE) != 0)
			usleep(1000);
	if (vm)
		while (wait(0) > 0)
			;
	printf("%d threads and %d processes sharing the TLS of main's x %d calls of main: %ld "
	       "returned\n",
	       threads, vm, calls, returned);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 0)
		return 1;
	if (argc > 2)
		calls = atoi(argv[2]);
	return run(argc > 1 ? argv[1] : "");
}
