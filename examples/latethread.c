#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv);

static void *worker(void *arg)
{
	(void)arg;
	return (void *)(long)main(-1, 0);
}

int main(int argc, char **argv)
{
	/* latethread FIFO: main waits for a byte on FIFO, then starts a
	   thread (one the process did not have before) that calls main once;
	   says what that call returned. main(-1) returns 3, main 5. */
	pthread_t t;
	void *ret = 0;
	char c;
	int fd;

	if (argc == -1)
		return 3;
	if (argc < 2)
		return 1;
	fd = open(argv[1], O_RDONLY);
	if (fd < 0 || read(fd, &c, 1) != 1)
		return 1;
	close(fd);
	if (pthread_create(&t, 0, worker, 0) != 0 || pthread_join(t, &ret) != 0)
		return 1;
	printf("the new thread's main returned %ld\n", (long)ret);
	return 5;
}
