#include <stdio.h>
#include <stdlib.h>
static int left = -1; /* calls of main still to make */

int main(int argc, char **argv)
{
	/* nestprint [DEPTH]: main calls itself DEPTH times (default 3), the
	   innermost call prints a line, and the outermost returns 7. */
	int outermost = left < 0;

	if (outermost)
		left = argc > 1 ? atoi(argv[1]) : 3;
	if (left > 0) {
		left--;
		main(argc, argv);
	} else {
		printf("bottom\n");
	}
	return outermost ? 7 : 0;
}
