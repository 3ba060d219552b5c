#include <stdio.h>
#include <string.h>
#include <ucontext.h>
static ucontext_t outer, a, b;
static char stacks[2][65536];
int main(int argc, char **argv);

static void run_a(void)
{
	printf("A main returned %d\n", main(-1, 0));
	swapcontext(&a, &b);
}

static void run_b(void)
{
	printf("B main returned %d\n", main(-2, 0));
}

int main(int argc, char **argv)
{
	/* coroutine low|high: coroutines A and B each call main. A's call
	   (argc -1) switches to B; B's call (argc -2) switches back to A, so
	   A's call returns first (10) while B's is still open; A then lets
	   B's call return (20), and B ends in main, which says "done". A's
	   stack is below B's ("low") or above it ("high"). */
	int low;

	if (argc == -1) {
		swapcontext(&a, &b);
		return 10;
	}
	if (argc == -2) {
		swapcontext(&b, &a);
		return 20;
	}
	low = argc > 1 && strcmp(argv[1], "low") == 0;
	getcontext(&a);
	a.uc_stack.ss_sp = stacks[low ? 0 : 1];
	a.uc_stack.ss_size = sizeof stacks[0];
	a.uc_link = &outer;
	makecontext(&a, run_a, 0);
	getcontext(&b);
	b.uc_stack.ss_sp = stacks[low ? 1 : 0];
	b.uc_stack.ss_size = sizeof stacks[0];
	b.uc_link = &outer;
	makecontext(&b, run_b, 0);
	swapcontext(&outer, &a);
	printf("done\n");
	return 0;
}
