#include "hammer.h"

int main(int argc, char **argv)
{
	/* hammer [CALLS]: see hammer.h; main is an ordinary function. */
	return hammer_main(argc, argv);
}
