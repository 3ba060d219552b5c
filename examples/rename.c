#include <pthread.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>
int main(int argc, char **argv);

static void say(const char *who)
{
	char name[17] = {0};

	prctl(PR_GET_NAME, name);
	printf("%s: my name is %s\n", who, name);
}

static void *worker(void *arg)
{
	prctl(PR_SET_NAME, "worker");
	usleep(50000);
	say("thread");
	main(-1, 0);
	return arg;
}

int main(int argc, char **argv)
{
	/* rename: main waits 50 ms, renames its thread "renamed", waits 50 ms
	   and calls
	   main(-1) twice; a thread renames itself "worker", waits 50 ms and
	   calls main(-1); then main execs the program again as
	   "rename exec", whose main returns 4. */
	pthread_t t;

	if (argc == -1)
		return 0;
	if (argc > 1) {
		say("exec");
		return 4;
	}
	say("main");
	usleep(50000); /* a name is right in the trace a jiffy after it changed */
	prctl(PR_SET_NAME, "renamed");
	usleep(50000);
	say("main");
	main(-1, argv);
	main(-1, argv);
	if (pthread_create(&t, 0, worker, 0) != 0 || pthread_join(t, 0) != 0)
		return 1;
	fflush(stdout);
	execl(argv[0], argv[0], "exec", (char *)0);
	return 1;
}
