/*
 * Keeps two threads busy summing integers, exiting 0 once both finish.
 */
#include <pthread.h>
static void *spin(void *arg);
int main(void)
{
	/* Two threads that loop, then join. */
	pthread_t t[2];
	int i;

	for (i = 0; i < 2; i++)
		if (pthread_create(&t[i], 0, spin, 0) != 0)
			return 1;
	for (i = 0; i < 2; i++)
		pthread_join(t[i], 0);
	return 0;
}

static void *spin(void *arg)
{
	/* Volatile, so the compiler cannot drop the loop's additions. */
	volatile unsigned long n = 0;
	unsigned long i;

	for (i = 0; i < 1000000; i++)
		n += i;
	return n ? arg : 0;
}
