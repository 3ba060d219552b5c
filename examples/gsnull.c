/* gsnull null|ldt|limit [CALLS]: calls of main with %gs not the thread's
   own TLS selector.
   null: main(-4, 0) loads a null selector into %gs and returns 4 so; then
   main(-1, 0) (which returns 1) runs with it; then %gs is put back and
   main(-1, 0) runs once more.
   ldt: a thread loads a selector of the program's own (an LDT entry)
   whose segment has the main thread's thread pointer at offset 8, and
   calls main(-1, 0) CALLS times (100 without CALLS) with it.
   limit: the same with a selector whose segment is 4 bytes long: offset 8
   of it cannot be read. */
#include <asm/ldt.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int calls = 100;
static unsigned fake_tcb[1024];
static unsigned short ldt_sel = 7; /* LDT entry 0, ring 3 */

int main(int argc, char **argv);

static unsigned short get_gs(void)
{
	unsigned short gs;

	__asm__ volatile("movw %%gs, %0" : "=r"(gs));
	return gs;
}

static void set_gs(unsigned short gs)
{
	__asm__ volatile("movw %0, %%gs" : : "r"(gs));
}

static int null_gs(void)
{
	unsigned short gs = get_gs();
	int r;

	r = main(-4, 0);  /* returns with %gs null */
	r += main(-1, 0); /* entered and returns with it null */
	set_gs(gs);
	r += main(-1, 0);
	return r;
}

static void *with_selector(void *arg)
{
	unsigned short gs = get_gs();
	long n = 0;
	int i;

	(void)arg;
	set_gs(ldt_sel);
	for (i = 0; i < calls; i++)
		n += main(-1, 0);
	set_gs(gs);
	return (void *)n;
}

static int other_selector(unsigned limit)
{
	struct user_desc d;
	pthread_t t;
	void *n;
	unsigned key;

	__asm__ volatile("movl %%gs:8, %0" : "=r"(key));
	fake_tcb[2] = key; /* the main thread's thread pointer, where %gs:8 reads */
	memset(&d, 0, sizeof d);
	d.entry_number = 0;
	d.base_addr = (unsigned)fake_tcb;
	d.limit = limit;
	d.seg_32bit = 1;
	d.useable = 1;
	if (syscall(SYS_modify_ldt, 1, &d, sizeof d) != 0) {
		perror("modify_ldt");
		return -1;
	}
	if (pthread_create(&t, 0, with_selector, 0) != 0)
		return -1;
	pthread_join(t, &n);
	return (int)(long)n;
}

static int run(const char *mode)
{
	int r;

	if (strcmp(mode, "null") == 0)
		r = null_gs();
	else if (strcmp(mode, "ldt") == 0)
		r = other_selector(sizeof fake_tcb - 1);
	else if (strcmp(mode, "limit") == 0)
		r = other_selector(3);
	else {
		fprintf(stderr, "usage: gsnull null|ldt|limit [CALLS]\n");
		return 2;
	}
	printf("%s: %d\n", mode, r);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == -1)
		return 1;
	if (argc == -4) {
		set_gs(0);
		return 4;
	}
	if (argc > 2)
		calls = atoi(argv[2]);
	return run(argc > 1 ? argv[1] : "");
}
