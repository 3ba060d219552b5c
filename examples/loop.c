#include <stdlib.h>

int main(int argc, char **argv)
{
	/* loop N: main calls main N times, one after another, one level
	   deep (each inner call returns 0 at once); then it returns 0. */
	long n, i;

	if (argc != 2)
		return 0;
	n = atol(argv[1]);
	for (i = 0; i < n; i++)
		main(1, argv);
	return 0;
}
