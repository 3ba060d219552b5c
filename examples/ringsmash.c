/* ringsmash WAY [SECONDS]: a program that writes over the ring its
   tracer's inline probes record into, found by its file's name in
   /proc/self/maps (untraced, or traced by breakpoints, it has none and
   writes nothing). A child forked first calls main(-1, 0) every 10 ms for
   SECONDS seconds (2 without) and leaves its own ring alone. The parent
   calls main(-1, 0) 100 times, waits 0.2 s (its tracer reads what they
   recorded), writes over its ring as WAY says, then calls main(-1, 0)
   every 10 ms for SECONDS seconds. WAY:
     head       a new head before each of those calls
     head-once  a head far past the tail, once
     records    random bytes over all the records, before each call
     forged     a whole record of a site the tracer never made
     shape      a capacity of 4
     tail       a tail far behind the head, once
     kinds      every hit bit for every site
     threads    random keys in the table of threads
     alive      the tracer's alive word cleared
     killed     a slot reserved as a writer does, then the process killed
                (SIGKILL) before it writes the record: as a kill that lands
                inside a probe's stub */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../platform/host/agent/ring.h"

int main(int argc, char **argv);

static unsigned seed = 12345;
static unsigned long ring_end;

static unsigned next(void)
{
	seed = seed * 1103515245u + 12345u;
	return seed;
}

/* The ring's header: the start of the writable part of its file. */
static struct orvik_ring *find_ring(void)
{
	FILE *f = fopen("/proc/self/maps", "r");
	char line[512], perms[5];
	unsigned long start, end;

	if (!f)
		return 0;
	while (fgets(line, sizeof line, f))
		if (strstr(line, "orvik-ring") &&
		    sscanf(line, "%lx-%lx %4s", &start, &end, perms) == 3 && perms[1] == 'w') {
			fclose(f);
			ring_end = end;
			return (struct orvik_ring *)start;
		}
	fclose(f);
	return 0;
}

static void scribble(struct orvik_ring *r)
{
	unsigned char *p = (unsigned char *)r + r->records;

	while ((unsigned long)p < ring_end)
		*p++ = (unsigned char)next();
}

static void smash(struct orvik_ring *r, const char *way)
{
	unsigned i;

	if (strcmp(way, "head-once") == 0) {
		r->head = r->tail + 0x10000000u;
	} else if (strcmp(way, "forged") == 0) {
		struct orvik_record *rec = (struct orvik_record *)((char *)r + r->records);
		unsigned n = r->head;

		rec += n & (r->capacity - 1);
		rec->what = ORVIK_HIT_ENTRY << 24 | 0xfffff;
		rec->seq = n + 1;
		r->head = n + 1;
	} else if (strcmp(way, "shape") == 0) {
		r->capacity = 4;
	} else if (strcmp(way, "tail") == 0) {
		r->tail = r->head - 0x1000000u;
	} else if (strcmp(way, "kinds") == 0) {
		memset((char *)r + r->kinds, 0xff, r->sites);
	} else if (strcmp(way, "threads") == 0) {
		for (i = 0; i < ORVIK_TABLE_SIZE; i++)
			r->threads[i] = next();
	} else if (strcmp(way, "killed") == 0) {
		__atomic_fetch_add(&r->head, 1, __ATOMIC_SEQ_CST);
		kill(getpid(), SIGKILL);
	} else if (strcmp(way, "alive") == 0) {
		r->alive = 0;
	}
}

static int run(const char *way, int seconds)
{
	struct orvik_ring *r;
	int i, status = 0;
	pid_t child = fork();

	if (child < 0)
		return 1;
	if (child == 0) {
		for (i = 0; i < seconds * 100; i++) {
			main(-1, 0);
			usleep(10000);
		}
		exit(0);
	}
	for (i = 0; i < 100; i++)
		main(-1, 0);
	usleep(200000);
	r = find_ring();
	if (r)
		smash(r, way);
	for (i = 0; i < seconds * 100; i++) {
		if (r && strcmp(way, "head") == 0)
			r->head = next();
		if (r && strcmp(way, "records") == 0)
			scribble(r);
		main(-1, 0);
		usleep(10000);
	}
	waitpid(child, &status, 0);
	printf("%s: done, child %d\n", way, status);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 0)
		return 1;
	return run(argc > 1 ? argv[1] : "", argc > 2 ? atoi(argv[2]) : 2);
}
