#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	/* forkmain: main forks; the child calls main(-1) (which returns 5)
	   and returns 3 from the main it was forked in; the parent waits for
	   it, then calls main(-1) too. */
	pid_t pid;
	int st;

	if (argc == -1)
		return 5;
	fflush(stdout);
	pid = fork();
	if (pid < 0)
		return 1;
	if (pid == 0) {
		printf("child: main returned %d\n", main(-1, argv));
		return 3;
	}
	if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
		return 1;
	printf("parent: the child exited with %d\n", WEXITSTATUS(st));
	printf("parent: main returned %d\n", main(-1, argv));
	return 0;
}
