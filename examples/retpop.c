#include <stdio.h>
#include <stdlib.h>

/* retpop [N]: functions whose returns pop more than their return address
   (`ret $N`), called N times each (default 3), with what they returned
   printed. make_pair returns a struct: its caller passes where it goes,
   and it pops that pointer (`ret $4`) and returns it in %eax, so main
   prints the address of its own struct. sum3 and wrap are stdcall (they
   pop their arguments: `ret $12`); wrap ends with a call of sum3 that an
   optimising build makes a jump. pair_sum, stdcall, calls make_pair.
   Built twice: retpop (-O0) and retpop-O2. */

struct pair {
	int a, b;
};

__attribute__((noipa)) struct pair make_pair(int a, int b)
{
	struct pair p = {a, 2 * b};
	return p;
}

__attribute__((noipa, stdcall)) int sum3(int a, int b, int c)
{
	return a + 10 * b + 100 * c;
}

__attribute__((noipa, stdcall)) int wrap(int a, int b, int c)
{
	return sum3(c, b, a);
}

__attribute__((noipa, stdcall)) int pair_sum(int n)
{
	struct pair p = make_pair(n, n + 1);
	return p.a + p.b;
}

int main(int argc, char **argv)
{
	int n = argc > 1 ? atoi(argv[1]) : 3;
	int i;

	for (i = 1; i <= n; i++) {
		struct pair p = make_pair(i, i + 1);
		printf("make_pair %p\n", (void *)&p);
		printf("sum3 %#x\n", sum3(i, 2, 3));
		printf("wrap %#x\n", wrap(i, 4, 5));
		printf("pair_sum %#x\n", pair_sum(i));
		if (p.a != i || p.b != 2 * (i + 1))
			return 1;
	}
	return 0;
}
