#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	/* tick [N]: main calls main(-1) N times (10 without N), 100 ms
	   apart, then says how many calls it made and returns 3. */
	int i, n;

	if (argc == -1)
		return 0;
	n = argc > 1 ? atoi(argv[1]) : 10;
	for (i = 0; i < n; i++) {
		main(-1, argv);
		usleep(100000);
	}
	printf("%d calls of main\n", n);
	return 3;
}
