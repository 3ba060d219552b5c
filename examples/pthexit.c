#include <pthread.h>
#include <stdio.h>
static pthread_t leader;
int main(int argc, char **argv);

static void *worker(void *arg)
{
	/* Waits until main's thread has gone, then calls main once. */
	if (pthread_join(leader, 0) != 0) {
		printf("worker: cannot join main's thread\n");
		return arg;
	}
	printf("worker: main's thread has exited\n");
	printf("worker: main returned %d\n", main(-1, 0));
	return arg;
}

int main(int argc, char **argv)
{
	/* pthexit: main starts a worker and leaves through pthread_exit(0)
	   while the worker runs on; the worker's end ends the process with
	   status 0. main(-1, 0), called by the worker, returns 4. */
	pthread_t t;

	(void)argv;
	if (argc < 0)
		return 4;
	leader = pthread_self();
	if (pthread_create(&t, 0, worker, 0) != 0)
		return 1;
	printf("main: leaving through pthread_exit\n");
	pthread_exit(0);
}
