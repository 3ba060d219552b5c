#include <stdio.h>
#include <stdlib.h>

/* tight [N]: small functions as a release build makes them (this example
   alone is built -O2 -fPIC, see CMakeLists.txt), each leaving a jump over
   its first bytes little room: one whose first five bytes hold several
   instructions with the ret right behind them, in the cdecl, stdcall and
   regparm conventions; functions whose first bytes another function jumps
   into (rel8, rel32, through a jump table); a first instruction of 13
   bytes, nine of them prefixes; a two-byte function; and, through -fPIC,
   a call of a get-pc thunk in most of them. main calls each N times
   (default 2) and prints what they return. */

#define KEEP __attribute__((noipa))

KEEP int mix(int a, int b, int c)
{
	return a * b + c;
}

KEEP __attribute__((stdcall)) int mix_std(int a, int b, int c)
{
	return a * b + c;
}

KEEP __attribute__((regparm(3))) int mix_reg(int a, int b, int c)
{
	return a * b + c;
}

KEEP int zero(void)
{
	return 0;
}

KEEP int seven(void)
{
	return 7;
}

int total; /* reached through the GOT: a thunk call in each user */

KEEP int add_total(int n)
{
	total += n;
	return total;
}

KEEP int get_total(void)
{
	return total;
}

/* Written out byte for byte (naked: no prologue of the compiler's, and
   debug information of their own). into_rel8(x) = x + 3, and via_rel8(x)
   = x + 13 jumps back into into_rel8's second instruction with a rel8
   jump; into_rel32 and via_rel32 the same with a rel32 jump. into_table(x)
   = x + 3, and via_table(k, x) jumps through a table in .rodata to
   into_table's second instruction (k = 0: x + 1) or to its own tail (k =
   1: x + 102). prefixed(x, f) = f() + x, its first instruction `call
   *8(%esp)` behind nine %ds prefixes. */
#define NAKED __attribute__((naked, noinline))
#define UNUSED __attribute__((unused))

NAKED int into_rel8(int x UNUSED)
{
	__asm__("mov 4(%esp), %eax\n"
		"into_rel8_join:\n"
		"inc %eax\n"
		"add $2, %eax\n"
		"ret\n");
}

NAKED int via_rel8(int x UNUSED)
{
	__asm__("mov 4(%esp), %eax\n"
		"add $10, %eax\n"
		"jmp into_rel8_join\n");
}

NAKED int into_rel32(int x UNUSED)
{
	__asm__("mov 4(%esp), %eax\n"
		"into_rel32_join:\n"
		"inc %eax\n"
		"add $2, %eax\n"
		"ret\n");
}

NAKED int via_rel32(int x UNUSED)
{
	__asm__("mov 4(%esp), %eax\n"
		"add $10, %eax\n"
		".byte 0xe9\n"
		".long into_rel32_join - . - 4\n");
}

NAKED int into_table(int x UNUSED)
{
	__asm__("mov 4(%esp), %eax\n"
		"into_table_join:\n"
		"inc %eax\n"
		"add $2, %eax\n"
		"ret\n");
}

NAKED int via_table(int k UNUSED, int x UNUSED)
{
	__asm__("mov 4(%esp), %ecx\n"
		"mov 8(%esp), %eax\n"
		"and $1, %ecx\n"
		"jmp *tight_table(,%ecx,4)\n"
		"via_table_far:\n"
		"add $99, %eax\n"
		"jmp into_table_join\n"
		".pushsection .rodata\n"
		".p2align 2\n"
		"tight_table:\n"
		".long into_table_join, via_table_far\n"
		".popsection\n");
}

NAKED int prefixed(int x UNUSED, int (*f)(void) UNUSED)
{
	__asm__(".byte 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e\n"
		"call *8(%esp)\n"
		"add 4(%esp), %eax\n"
		"ret\n");
}

int main(int argc, char **argv)
{
	int n = argc > 1 ? atoi(argv[1]) : 2;
	for (int i = 0; i < n; ++i) {
		printf("mix %d %d %d\n", mix(i, 3, 4), mix_std(i, 5, 6), mix_reg(i, 7, 8));
		printf("zero %d seven %d\n", zero(), seven());
		printf("rel8 %d %d\n", into_rel8(i), via_rel8(i));
		printf("rel32 %d %d\n", into_rel32(i), via_rel32(i));
		printf("table %d %d %d\n", into_table(i), via_table(0, i), via_table(1, i));
		printf("prefixed %d\n", prefixed(i, seven));
		int sum = add_total(i);
		printf("total %d %d\n", sum, get_total());
	}
	return 0;
}
