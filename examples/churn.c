#include <stdlib.h>
static long left = -1; /* calls still to make */
static int forever;

int main(int argc, char **argv)
{
	/* churn N: the outermost call of main calls main N more times, one
	   after another (0: until the process is killed), then returns 5.
	   Without N it returns 5 at once. */
	if (left >= 0)
		return 0;
	if (argc < 2)
		return 5;
	left = atol(argv[1]);
	forever = left == 0;
	while (forever || left-- > 0)
		main(argc, argv);
	return 5;
}
