#include <stdlib.h>

int main(void)
{
	/* Leaves through exit(): main never returns. */
	exit(3);
}
