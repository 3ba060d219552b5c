#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

static void show(const char *who)
{
	cpu_set_t set;
	int i;

	if (sched_getaffinity(0, sizeof set, &set) != 0) {
		printf("%s: sched_getaffinity failed\n", who);
		return;
	}
	printf("%s: %d CPUs:", who, CPU_COUNT(&set));
	for (i = 0; i < CPU_SETSIZE; i++)
		if (CPU_ISSET(i, &set))
			printf(" %d", i);
	printf("\n");
}

static void *worker(void *arg)
{
	show("thread");
	return arg;
}

int main(void)
{
	/* affinity: the CPUs main's thread may run on, then those of a
	   thread and of a child it forks. */
	pthread_t t;
	pid_t pid;
	int st;

	show("main");
	if (pthread_create(&t, 0, worker, 0) != 0 || pthread_join(t, 0) != 0)
		return 1;
	fflush(stdout);
	pid = fork();
	if (pid == 0) {
		show("child");
		fflush(stdout);
		_exit(0);
	}
	if (pid < 0 || waitpid(pid, &st, 0) != pid)
		return 1;
	return 0;
}
