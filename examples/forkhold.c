#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
static pid_t child = -1; /* 0 in the child */

int main(int argc, char **argv)
{
	/* forkhold FIFO: main forks; the child waits for a byte on FIFO,
	   calls main once more (which returns 0 at once) and returns 3 from
	   the main it was forked in. The parent waits for the child and
	   returns its exit status (100 + the signal if a signal killed it). */
	int status, fd;
	char c;

	if (child == 0)
		return 0;
	if (argc < 2)
		return 1;
	child = fork();
	if (child < 0)
		return 1;
	if (child == 0) {
		fd = open(argv[1], O_RDONLY);
		if (fd < 0 || read(fd, &c, 1) != 1)
			return 1;
		main(argc, argv);
		return 3;
	}
	if (waitpid(child, &status, 0) != child)
		return 1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}
