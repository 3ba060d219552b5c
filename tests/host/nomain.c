/* A program without main, for orvik-gen to refuse: its entry point exits. */

void _start(void)
{
	__asm__ volatile("movl $1, %eax\n\txorl %ebx, %ebx\n\tint $0x80");
}
