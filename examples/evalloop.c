#include <stdlib.h>

/* evalloop [DEPTH]: eval(DEPTH) calls eval(DEPTH - 1) over and over from
   one call site, as an interpreter's eval loop runs nested code, until the
   process is killed: the calls of eval above the innermost stay open, and
   the innermost return, thousands of times a millisecond, where theirs
   will. eval(0) ends with a jump to leaf (so eval's returns are caught
   where they land, not at its exits). Without DEPTH it returns 0. */

volatile long sink;

__attribute__((noinline)) long leaf(long n)
{
	return n + 1;
}

__attribute__((optimize("O2", "optimize-sibling-calls"), noinline)) long eval(long depth)
{
	if (depth == 0)
		return leaf(depth);
	for (;;)
		sink += eval(depth - 1);
}

int main(int argc, char **argv)
{
	return argc > 1 ? (int)eval(atol(argv[1])) : 0;
}
