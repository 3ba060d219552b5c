#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char **argv);

/* Is addr inside an executable mapping of libc? */
static int in_libc_code(void *addr)
{
	unsigned long a = (unsigned long)addr, lo, hi;
	char perms[8], line[512];
	int found = 0;
	FILE *maps = fopen("/proc/self/maps", "r");

	while (maps && !found && fgets(line, sizeof line, maps))
		found = sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && a >= lo &&
			a < hi && perms[2] == 'x' &&
			(strstr(line, "/libc.so") || strstr(line, "/libc-"));
	if (maps)
		fclose(maps);
	return found;
}

/* Does ra follow a direct call of main (e8 rel32)? */
static int after_call_of_main(void *ra)
{
	const unsigned char *call = (const unsigned char *)ra - 5;
	int32_t rel;

	if (call[0] != 0xe8)
		return 0;
	memcpy(&rel, call + 1, 4);
	return (uintptr_t)ra + (uint32_t)rel == (uintptr_t)main;
}

static void *worker(void *arg)
{
	printf("a thread's call of main returns after its call: %s\n",
	       main(-1, 0) == 10 ? "yes" : "no");
	return arg;
}

int main(int argc, char **argv)
{
	/* retaddr: main reads its own return address and says whether it
	   lies in libc's code; a nested call of main (argc -1), from main
	   and from a thread, says whether its return address follows the
	   call that made it (10: yes, 11: no). */
	void *ra = __builtin_return_address(0);
	pthread_t t;

	if (argc == -1)
		return after_call_of_main(ra) ? 10 : 11;
	printf("main returns into libc's code: %s\n", in_libc_code(ra) ? "yes" : "no");
	printf("a nested call of main returns after its call: %s\n",
	       main(-1, argv) == 10 ? "yes" : "no");
	if (pthread_create(&t, 0, worker, 0) != 0 || pthread_join(t, 0) != 0)
		return 1;
	return 0;
}
