#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	/* vforkmain exit|exec: main vforks; the child, sharing its parent's
	   memory, calls main(-1) (which returns 5), says so with write(2),
	   then calls _exit(0) ("exit") or execs the program as
	   "vforkmain image", whose main returns 4 ("exec"). The parent waits
	   for the child and says how it ended. */
	static char line[] = "child: main returned ?\n";
	pid_t pid;
	int st;

	if (argc == -1)
		return 5;
	if (argc < 2)
		return 1;
	if (strcmp(argv[1], "image") == 0) {
		printf("image: main\n");
		return 4;
	}
	fflush(stdout);
	pid = vfork();
	if (pid < 0)
		return 1;
	if (pid == 0) {
		line[sizeof line - 3] = (char)('0' + main(-1, argv));
		if (write(1, line, sizeof line - 1) != sizeof line - 1)
			_exit(1);
		if (strcmp(argv[1], "exec") == 0)
			execl(argv[0], argv[0], "image", (char *)0);
		_exit(0);
	}
	if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
		return 1;
	printf("parent: the child exited with %d\n", WEXITSTATUS(st));
	return 0;
}
