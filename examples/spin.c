#include <pthread.h>
#include <stdlib.h>
static int left = -1; /* calls of main still to make */
static void *spin(void *arg);

int main(int argc, char **argv)
{
	/* spin DEPTH [THREADS]: main calls itself DEPTH times, the innermost
	   call starts THREADS more threads (default 0), and every thread then
	   loops until the process is killed. Without DEPTH it returns 0. */
	pthread_t t;
	int i;

	if (argc < 2)
		return 0;
	if (left < 0)
		left = atoi(argv[1]);
	if (left > 0) {
		left--;
		return main(argc, argv);
	}
	for (i = argc > 2 ? atoi(argv[2]) : 0; i > 0; i--)
		if (pthread_create(&t, 0, spin, 0) != 0)
			return 1;
	spin(0);
	return 0;
}

static void *spin(void *arg)
{
	volatile unsigned long n = 0;

	for (;;)
		n++;
	return arg;
}
