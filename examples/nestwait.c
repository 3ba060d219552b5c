#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	/* nestwait FIFO: main calls main(-1), which calls main(-2), which
	   waits for a byte on FIFO; each call then says what the one it made
	   returned. main returns 7. */
	static const char *fifo;
	char c = 0;
	int fd;

	if (argc == -2) {
		fd = open(fifo, O_RDONLY);
		if (fd < 0 || read(fd, &c, 1) != 1)
			return 1;
		close(fd);
		return 2;
	}
	if (argc == -1) {
		printf("main(-1): main(-2) returned %d\n", main(-2, argv));
		return 1;
	}
	if (argc < 2)
		return 1;
	fifo = argv[1];
	printf("main: main(-1) returned %d\n", main(-1, argv));
	return 7;
}
