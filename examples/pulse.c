#include <stdlib.h>
#include <unistd.h>
static int outermost = 1;

int main(int argc, char **argv)
{
	/* pulse [N [USEC [PROG [ARGS...]]]]: the outermost call of main calls
	   main N times (0: until the process is killed), USEC microseconds
	   apart (default 10000); then it execs PROG with ARGS if given (127
	   if that fails), else returns 0. Without N it returns 0 at once. */
	long n, usec;
	int forever;

	if (!outermost || argc < 2)
		return 0;
	outermost = 0;
	n = atol(argv[1]);
	forever = n == 0;
	usec = argc > 2 ? atol(argv[2]) : 10000;
	while (forever || n-- > 0) {
		main(argc, argv);
		usleep((useconds_t)usec);
	}
	if (argc > 3) {
		execv(argv[3], argv + 3);
		return 127;
	}
	return 0;
}
