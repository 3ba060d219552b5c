/* storm [CALLS] [SIGNALS]: four threads call main(-1, 0) CALLS times each
   (2000 without CALLS) while a fifth sends them SIGNALS real-time signals
   (4000 without SIGNALS), in turn, each queued (none is merged with
   another); the handler calls main(-2, 0). Two of the four take their
   signals on an alternate signal stack. Each worker waits until it has
   handled its share; main says how many calls returned. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <sched.h>

#define WORKERS 4
static int calls = 2000, signals = 4000;
static pthread_t workers[WORKERS];
static int handled[WORKERS];  /* atomically */
static long returned;         /* atomically */
static int started;           /* atomically */

int main(int argc, char **argv);

static void on_signal(int sig, siginfo_t *si, void *uc)
{
	(void)sig;
	(void)uc;
	__atomic_add_fetch(&returned, main(-2, 0), __ATOMIC_RELAXED);
	__atomic_add_fetch(&handled[si->si_value.sival_int], 1, __ATOMIC_RELEASE);
}

static void *worker(void *arg)
{
	int me = (int)(long)arg, i;
	long n = 0;
	stack_t ss;

	if (me < 2) {
		ss.ss_sp = malloc(65536);
		ss.ss_size = 65536;
		ss.ss_flags = 0;
		if (!ss.ss_sp || sigaltstack(&ss, 0) != 0)
			return (void *)-1;
	}
	__atomic_add_fetch(&started, 1, __ATOMIC_RELEASE);
	for (i = 0; i < calls; i++)
		n += main(-1, 0);
	__atomic_add_fetch(&returned, n, __ATOMIC_RELAXED);
	while (__atomic_load_n(&handled[me], __ATOMIC_ACQUIRE) < signals / WORKERS)
		sched_yield();
	if (me < 2) {
		ss.ss_flags = SS_DISABLE;
		sigaltstack(&ss, 0);
	}
	return 0;
}

static void *signaller(void *arg)
{
	int i;

	(void)arg;
	while (__atomic_load_n(&started, __ATOMIC_ACQUIRE) < WORKERS)
		sched_yield();
	for (i = 0; i < signals; i++) {
		union sigval v;
		v.sival_int = i % WORKERS;
		while (pthread_sigqueue(workers[i % WORKERS], SIGRTMIN, v) == EAGAIN)
			sched_yield();
	}
	return 0;
}

static int run(int argc, char **argv)
{
	struct sigaction sa;
	pthread_t s;
	int i;

	if (argc > 1)
		calls = atoi(argv[1]);
	if (argc > 2)
		signals = atoi(argv[2]) / WORKERS * WORKERS;
	sa.sa_sigaction = on_signal;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
	if (sigaction(SIGRTMIN, &sa, 0) != 0)
		return 1;
	for (i = 0; i < WORKERS; i++)
		if (pthread_create(&workers[i], 0, worker, (void *)(long)i) != 0)
			return 1;
	if (pthread_create(&s, 0, signaller, 0) != 0)
		return 1;
	pthread_join(s, 0);
	for (i = 0; i < WORKERS; i++)
		pthread_join(workers[i], 0);
	printf("%d workers x %d calls of main, %d signals handled: %ld returned\n", WORKERS, calls,
	       signals, returned);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == -1)
		return 1;
	if (argc == -2)
		return 2;
	return run(argc, argv);
}
