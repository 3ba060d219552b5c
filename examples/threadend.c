#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
static int ready[2], never[2]; /* pipes: the worker is inside; nobody writes */
static int cancel;             /* 1: "cancel", 0: "exit" */
int main(int argc, char **argv);

static void cleanup(void *arg)
{
	(void)arg;
	printf("worker: cleanup ran\n");
}

static void *worker(void *arg)
{
	main(-1, 0);
	printf("worker: main returned\n");
	return arg;
}

static int innermost(void)
{
	char c;
	int n;

	if (write(ready[1], "r", 1) != 1)
		return 1;
	if (!cancel)
		pthread_exit((void *)7);
	n = read(never[0], &c, 1); /* a cancellation point */
	return n;
}

int main(int argc, char **argv)
{
	/* threadend cancel|exit: a worker thread calls main(-1), which calls
	   main(-2); there the worker is cancelled by main's thread while it
	   waits on a pipe ("cancel"), or it calls pthread_exit((void *)7)
	   ("exit"). main's thread joins it and says how it ended. */
	pthread_t t;
	void *res;
	char c;
	int r;

	if (argc == -1) {
		r = main(-2, argv);
		printf("worker: nested main returned %d\n", r);
		return 1;
	}
	if (argc == -2) {
		pthread_cleanup_push(cleanup, 0);
		r = innermost();
		pthread_cleanup_pop(0);
		return r;
	}
	if (argc < 2)
		return 1;
	cancel = strcmp(argv[1], "cancel") == 0;
	if (pipe(ready) || pipe(never) || pthread_create(&t, 0, worker, 0) != 0)
		return 1;
	if (read(ready[0], &c, 1) != 1)
		return 1;
	if (cancel && pthread_cancel(t) != 0)
		return 1;
	if (pthread_join(t, &res) != 0)
		return 1;
	if (res == PTHREAD_CANCELED)
		printf("main: worker cancelled\n");
	else
		printf("main: worker ended with %ld\n", (long)res);
	return 0;
}
