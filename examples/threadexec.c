#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
static char *self;
int main(int argc, char **argv);

static void *worker(void *arg)
{
	printf("thread: main returned %d\n", main(-1, 0));
	fflush(stdout);
	execl(self, self, "image2", (char *)0);
	printf("thread: exec failed\n");
	fflush(stdout);
	_exit(1);
	return arg;
}

int main(int argc, char **argv)
{
	/* threadexec: main's thread starts a thread and waits for it; the
	   thread calls main(-1) (which returns 2), then execs the program
	   again with the argument "image2", whose main returns 6. */
	pthread_t t;

	if (argc == -1)
		return 2;
	if (argc > 1 && strcmp(argv[1], "image2") == 0) {
		printf("image2: main\n");
		return 6;
	}
	self = argv[0];
	if (pthread_create(&t, 0, worker, 0) != 0)
		return 1;
	pthread_join(t, 0);
	printf("main: the thread returned\n");
	return 1;
}
