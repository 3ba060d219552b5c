/* manyfuncs: 700 small functions, each called once from main through a
   table, each calling leaf: a program probed at every function needs
   more site numbers and more stub room than a few dozen functions do (an
   entry and an exit each: straight code, whose exit can be patched).
   Prints the sum of what they returned. */
#include <stdio.h>

static int __attribute__((noinline)) leaf(int x)
{
	return x * 3;
}

#define F1(n)                                  \
	int f##n(int x);                       \
	int __attribute__((noinline)) f##n(int x) \
	{                                      \
		return leaf(x) + 1;            \
	}
#define F10(p) F1(p##0) F1(p##1) F1(p##2) F1(p##3) F1(p##4) F1(p##5) F1(p##6) F1(p##7) F1(p##8) F1(p##9)
#define F100(p) F10(p##0) F10(p##1) F10(p##2) F10(p##3) F10(p##4) F10(p##5) F10(p##6) F10(p##7) F10(p##8) F10(p##9)
F100(0) F100(1) F100(2) F100(3) F100(4) F100(5) F100(6)

#define T1(n) f##n,
#define T10(p) T1(p##0) T1(p##1) T1(p##2) T1(p##3) T1(p##4) T1(p##5) T1(p##6) T1(p##7) T1(p##8) T1(p##9)
#define T100(p) T10(p##0) T10(p##1) T10(p##2) T10(p##3) T10(p##4) T10(p##5) T10(p##6) T10(p##7) T10(p##8) T10(p##9)
static int (*const table[])(int) = {T100(0) T100(1) T100(2) T100(3) T100(4) T100(5) T100(6)};

int main(void)
{
	long sum = 0;
	unsigned i;

	for (i = 0; i < sizeof table / sizeof table[0]; i++)
		sum += table[i]((int)i);
	printf("%ld\n", sum);
	return 0;
}
