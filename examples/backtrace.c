#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>

/* Is addr inside an executable mapping of this process? */
static int in_code(void *addr)
{
	unsigned long a = (unsigned long)addr, lo, hi;
	char perms[8], line[512];
	int found = 0;
	FILE *maps = fopen("/proc/self/maps", "r");

	while (maps && !found && fgets(line, sizeof line, maps))
		found = sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && a >= lo &&
			a < hi && perms[2] == 'x';
	if (maps)
		fclose(maps);
	return found;
}

static void report(const char *who)
{
	void *frames[64];
	int n = backtrace(frames, 64), i, outside = 0;

	for (i = 0; i < n; i++)
		outside += !in_code(frames[i]);
	printf("%s: backtrace of %d frames, %d outside the code\n", who, n, outside);
}

int main(int argc, char **argv)
{
	/* backtrace: main takes a backtrace and says how deep it is and how
	   many of its return addresses lie outside executable code; then the
	   same from a nested call of main (argc 0), which returns 3. */
	report(argc > 0 ? "main" : "nested main");
	if (argc == 0)
		return 3;
	printf("nested main returned %d\n", main(0, argv));
	return 0;
}
