#include <sys/wait.h>
#include <unistd.h>

/* twovalues: value() is one instruction, `movl $1, %eax`, and a ret. The
   process forks a child that runs the program again (exec: a new image of
   the same file), which exits with what value() returned there; the parent
   returns the child's value * 16 + its own (33 when a tracer changed the
   child's immediate to 2 before it ran, 17 untouched). */
int value(void);
__asm__(".text\n"
	".globl value\n"
	".type value, @function\n"
	"value:\n"
	"	movl $1, %eax\n"
	"	ret\n"
	".size value, . - value\n");

int main(int argc, char **argv)
{
	int v = value(), st;
	pid_t pid;

	if (argc > 1)
		return v;
	pid = fork();
	if (pid == 0) {
		execl(argv[0], argv[0], "child", (char *)0);
		_exit(127);
	}
	if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
		return 255;
	return WEXITSTATUS(st) * 16 + v;
}
