#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	/* longname: main waits 50 ms, gives its thread the longest name a
	   thread can have, 15 characters ("fifteen-letters"), waits 50 ms
	   and calls main(-1), which returns 0. */
	if (argc == -1)
		return 0;
	usleep(50000);
	prctl(PR_SET_NAME, "fifteen-letters");
	usleep(50000); /* a name is right in the trace a jiffy after it changed */
	main(-1, argv);
	return 0;
}
