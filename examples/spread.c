#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

/*
 * Nested calls in three threads of each of two processes: the parent and
 * the child of a fork each run work() in two threads of their own and in
 * their first one, and work() calls leaf() a few times.
 */
static volatile unsigned long sink;

static void leaf(unsigned long n)
{
	unsigned long i;

	for (i = 0; i < n; i++)
		sink += i;
}

static void work(int k)
{
	int i;

	for (i = 0; i < k; i++)
		leaf(20000);
}

static void *thread(void *arg)
{
	work(3);
	return arg;
}

static int run(void)
{
	pthread_t t[2];
	int i;

	for (i = 0; i < 2; i++)
		if (pthread_create(&t[i], 0, thread, 0) != 0)
			return 1;
	work(2);
	for (i = 0; i < 2; i++)
		pthread_join(t[i], 0);
	return 0;
}

int main(void)
{
	int status;
	pid_t pid = fork();

	if (pid < 0)
		return 1;
	if (pid == 0)
		_exit(run());
	if (run() != 0 || waitpid(pid, &status, 0) != pid)
		return 1;
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
