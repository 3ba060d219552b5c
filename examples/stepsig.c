/* stepsig [SIGNALS]: a thread calls main(-1, 0) over and over while main's
   own thread sends it SIGNALS real-time signals (300 without SIGNALS), one
   at a time, each queued with its number: the next goes once the handler
   has seen the last and the thread has called main again, or after a
   second without that. main's first
   instruction is a pushfl, which a breakpoint cannot emulate and steps
   instead, so that signals come while the thread is stepped. Says how
   many signals were handled once, more than once and never. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <time.h>

static int signals = 300;
static int *seen;      /* times each signal was handled, atomically */
static int stop;       /* atomically */
static int calls;      /* atomically */

int main(int argc, char **argv);

static void on_signal(int sig, siginfo_t *si, void *uc)
{
	(void)sig;
	(void)uc;
	__atomic_add_fetch(&seen[si->si_value.sival_int], 1, __ATOMIC_RELEASE);
}

static void *worker(void *arg)
{
	(void)arg;
	while (!__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) {
		main(-1, 0);
		__atomic_add_fetch(&calls, 1, __ATOMIC_RELEASE);
	}
	return 0;
}

static double now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

int stepsig_main(int argc, char **argv)
{
	struct sigaction sa;
	pthread_t t;
	int i, once = 0, more = 0, never = 0;

	if (argc == -1)
		return 1;
	if (argc > 1)
		signals = atoi(argv[1]);
	seen = calloc(signals, sizeof *seen);
	sa.sa_sigaction = on_signal;
	sa.sa_flags = SA_SIGINFO | SA_RESTART;
	sigemptyset(&sa.sa_mask);
	if (!seen || sigaction(SIGRTMIN + 1, &sa, 0) != 0 || pthread_create(&t, 0, worker, 0) != 0)
		return 1;
	for (i = 0; i < signals; i++) {
		union sigval v;
		double until = now() + 1;
		int before = __atomic_load_n(&calls, __ATOMIC_ACQUIRE);

		v.sival_int = i;
		if (pthread_sigqueue(t, SIGRTMIN + 1, v) != 0)
			return 1;
		while ((!__atomic_load_n(&seen[i], __ATOMIC_ACQUIRE) ||
			__atomic_load_n(&calls, __ATOMIC_ACQUIRE) == before) && now() < until)
			sched_yield();
	}
	__atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
	pthread_join(t, 0);
	for (i = 0; i < signals; i++) {
		once += seen[i] == 1;
		more += seen[i] > 1;
		never += seen[i] == 0;
	}
	printf("%d signals: %d handled once, %d more than once, %d never\n", signals, once, more,
	       never);
	return 0;
}

/* main in assembly: its first instruction is the one to step. */
__attribute__((naked, optimize("O2"))) int main(int argc __attribute__((unused)),
						char **argv __attribute__((unused)))
{
	__asm__("pushfl\n\tpopfl\n\tjmp stepsig_main");
}
