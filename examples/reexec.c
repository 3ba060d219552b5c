#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static char **args;
static int image, images;

static void next_image(void)
{
	char n[16];

	if (image >= images)
		return;
	snprintf(n, sizeof n, "%d", image + 1);
	fflush(stdout);
	execl(args[0], args[0], args[1], args[2], n, (char *)0);
	printf("image %d: exec failed\n", image);
	fflush(stdout);
	_exit(1);
}

int main(int argc, char **argv)
{
	/* reexec after|inside N [I]: image I (0 without I) says so and execs
	   the program again as image I+1 until I is N; "after": from an
	   atexit handler, once main has returned I; "inside": from inside
	   main, so that only the last image's main returns. The last image
	   exits with status N. */
	if (argc < 3)
		return 1;
	args = argv;
	images = atoi(argv[2]);
	image = argc > 3 ? atoi(argv[3]) : 0;
	printf("image %d of %d\n", image, images);
	if (strcmp(argv[1], "after") == 0)
		atexit(next_image);
	else
		next_image();
	return image;
}
