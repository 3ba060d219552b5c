/* labels: functions whose inner labels are symbols of their own, as
   hand-written assembly leaves them (nm shows them as local t symbols
   inside a function's code): sum_to, a loop with its head and its exit
   named, and pick, which jumps through a table to one of four named
   cases. classify is C with a switch that the compiler makes a jump table
   of (its labels are kept when the assembler is told to, -Wa,-L). main
   calls each; each returns its own value, main 0. */

__asm__("	.text\n"
	"	.globl	sum_to\n"
	"	.type	sum_to, @function\n"
	"sum_to:\n"
	"	movl	4(%esp), %ecx\n"
	"	xorl	%eax, %eax\n"
	"sum_to_loop:\n"
	"	testl	%ecx, %ecx\n"
	"	je	sum_to_done\n"
	"	addl	%ecx, %eax\n"
	"	decl	%ecx\n"
	"	jmp	sum_to_loop\n"
	"sum_to_done:\n"
	"	ret\n"
	"	.size	sum_to, .-sum_to\n"
	"\n"
	"	.globl	pick\n"
	"	.type	pick, @function\n"
	"pick:\n"
	"	movl	4(%esp), %eax\n"
	"	andl	$3, %eax\n"
	"	jmp	*pick_table(,%eax,4)\n"
	"pick_case0:\n"
	"	movl	$10, %eax\n"
	"	ret\n"
	"pick_case1:\n"
	"	movl	$11, %eax\n"
	"	ret\n"
	"pick_case2:\n"
	"	movl	$12, %eax\n"
	"	ret\n"
	"pick_case3:\n"
	"	movl	$13, %eax\n"
	"	ret\n"
	"	.size	pick, .-pick\n"
	"	.section .rodata\n"
	"	.align	4\n"
	"pick_table:\n"
	"	.long	pick_case0, pick_case1, pick_case2, pick_case3\n"
	"	.text\n");

int sum_to(int n);
int pick(int n);

int classify(int n)
{
	switch (n) {
	case 0: return 100;
	case 1: return 101;
	case 2: return 102;
	case 3: return 103;
	case 4: return 104;
	case 5: return 105;
	case 6: return 106;
	default: return 0;
	}
}

int main(void)
{
	int r = sum_to(3) + pick(2) + classify(4) + pick(1);

	return r == 6 + 12 + 104 + 11 ? 0 : 1;
}
