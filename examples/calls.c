#include <stdlib.h>

/* calls [N]: main calls helper(N) (default 2), which calls leaf; countdown(N),
   which calls itself down to 0; tailcall(N), whose last act is a call of leaf
   made as a jump; and the parse_ functions, which only return. Each function
   returns its own value; main returns 0. */

int leaf(int n)
{
	return 2 * n;
}

int helper(int n)
{
	return leaf(n) + 1;
}

int countdown(int n)
{
	return n > 0 ? countdown(n - 1) : 0;
}

/* Optimised as a release build would be: the call of leaf is a jump, so
   leaf returns straight to tailcall's caller. */
__attribute__((optimize("O2", "optimize-sibling-calls"), noinline))
int tailcall(int n)
{
	return leaf(n + 1);
}

int parse_args(int n)
{
	return n + 10;
}

int parse_file(int n)
{
	return n + 20;
}

int parse_x(int n)
{
	return n + 30;
}

static int parse_local(int n)
{
	return n + 40;
}

int unparse(int n)
{
	return n + 50;
}

int counter; /* a data symbol */

int main(int argc, char **argv)
{
	int n = argc > 1 ? atoi(argv[1]) : 2;

	counter = helper(n) + countdown(n) + tailcall(n);
	counter += parse_args(n) + parse_file(n) + parse_x(n) + parse_local(n) + unparse(n);
	return 0;
}
