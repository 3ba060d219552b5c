#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* forkmany [N]: forks N children (default 500) that all run at once, each
   calling work() every 50 ms until the parent has forked the last one,
   then exiting 0. The parent waits for every child and says how many
   exited 0 and how many a signal killed (the first such signal named); it
   returns 0 when every child exited 0. */

static volatile unsigned long sink;

__attribute__((noinline)) unsigned long work(unsigned long n)
{
	sink += n;
	return sink & 0xff;
}

static void child(int go)
{
	char c;
	unsigned long i;

	/* The pipe has no writer left once every child is forked: EOF. */
	for (i = 0; read(go, &c, 1) < 0 && errno == EAGAIN; i++) {
		work(i);
		usleep(50000);
	}
	_exit(0);
}

int main(int argc, char **argv)
{
	int n = argc > 1 ? atoi(argv[1]) : 500;
	int fds[2], i, ok = 0, killed = 0, other = 0, first_sig = 0, status;

	if (pipe(fds) != 0 || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0)
		return 2;
	for (i = 0; i < n; i++) {
		pid_t pid = fork();

		if (pid < 0)
			return 2;
		if (pid == 0) {
			close(fds[1]);
			child(fds[0]);
		}
	}
	close(fds[1]);
	while (wait(&status) > 0) {
		if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
			ok++;
		} else if (WIFSIGNALED(status)) {
			if (!killed++)
				first_sig = WTERMSIG(status);
		} else {
			other++;
		}
	}
	printf("%d children: %d exited 0, %d killed by a signal", n, ok, killed);
	if (killed)
		printf(" (the first by %s)", strsignal(first_sig));
	printf(", %d otherwise\n", other);
	return ok == n ? 0 : 1;
}
