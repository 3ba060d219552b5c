#include <pthread.h>
static void *nothing(void *arg);
int main(int argc, char **argv)
{
	/* threadloop forever: makes threads one after another, for ever,
	   each doing nothing and joined (killed, it is most likely inside a
	   clone). Without an argument it returns 0. */
	pthread_t t;

	(void)argv;
	if (argc < 2)
		return 0;
	for (;;) {
		if (pthread_create(&t, 0, nothing, 0) != 0)
			return 1;
		pthread_join(t, 0);
	}
}

static void *nothing(void *arg)
{
	return arg;
}
