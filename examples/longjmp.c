/* protect sets a jump and calls outer, which calls thrower, which jumps
   back into protect: outer and thrower never return, protect does. Then
   main calls outer again, and this time every call returns. */
#include <setjmp.h>

static jmp_buf env;

int thrower(int jump)
{
	if (jump)
		longjmp(env, 1);
	return 7;
}

int outer(int jump)
{
	return thrower(jump) + 1;
}

int protect(void)
{
	if (setjmp(env))
		return -1;
	return outer(1);
}

int main(void)
{
	int caught = protect();

	return caught == -1 && outer(0) == 8 ? 0 : 1;
}
