/*
 * Prints one greeting line through stdio, then exits with status 0.
 */
#include <stdio.h>

int main(void)
{
	printf("Hello, world!\n");
	return 0;
}
