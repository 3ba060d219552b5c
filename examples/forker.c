#include <sys/wait.h>
#include <unistd.h>
int main(void)
{
	/* The child loops a little and exits; the parent waits for it. */
	volatile unsigned long n = 0;
	unsigned long i;
	int status;
	pid_t pid = fork();

	if (pid < 0)
		return 1;
	if (pid == 0) {
		for (i = 0; i < 1000000; i++)
			n += i;
		_exit(n == 0);
	}
	if (waitpid(pid, &status, 0) != pid)
		return 1;
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
