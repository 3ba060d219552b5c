#include <stdlib.h>
static int left = -1; /* calls of main still to make */
int main(int argc, char **argv)
{
	/* recurse [N]: main calls itself N times (default 3), then returns. */
	if (left < 0)
		left = argc > 1 ? atoi(argv[1]) : 3;
	if (left == 0)
		return 0;
	left--;
	return main(argc, argv);
}
