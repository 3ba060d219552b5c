/* tailptr: methods called through a table, as an interpreter's arrays
   are: lookup is called through a pointer and ends with a jump through
   one (built -O2: `jmp *(%edx,%ecx,4)`) into the method it picked, which
   returns to lookup's caller; twice, called through a pointer too, ends
   with a direct jump into small. Prints the sum of what they returned. */
#include <stdio.h>

typedef int (*method)(int);

int __attribute__((noinline)) small(int x)
{
	return x + 1;
}

int __attribute__((noinline)) large(int x)
{
	return x * 100;
}

static method volatile methods[2] = {small, large};

int __attribute__((noinline)) lookup(int x)
{
	method m = methods[x > 1];

	return m(x);
}

int __attribute__((noinline)) twice(int x)
{
	return small(x * 2);
}

int (*volatile entry)(int) = lookup;
int (*volatile entry2)(int) = twice;

int main(void)
{
	int sum = 0, i;

	for (i = 0; i < 4; i++) {
		sum += entry(i);
		sum += entry2(i);
	}
	printf("%d\n", sum);
	return 0;
}
