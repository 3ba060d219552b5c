#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	/* vforkhold hold: main says "held", then vforks a child that sits in
	   pause() until it is killed; the parent waits in vfork for it all
	   that time, where no stop reaches it. Without "hold" main returns 0. */
	pid_t pid;

	(void)argv;
	if (argc < 2)
		return 0;
	printf("held\n");
	fflush(stdout);
	pid = vfork();
	if (pid == 0) {
		pause();
		_exit(0);
	}
	return pid < 0;
}
