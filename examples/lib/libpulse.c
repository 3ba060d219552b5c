/* libpulse USEC: calls libfixture's fx_add every USEC microseconds until it
   is killed: a running process to take with -p. Without USEC it returns 0
   at once. */
#include <stdlib.h>
#include <unistd.h>

int fx_add(int a, int b);

int main(int argc, char **argv) {
    if (argc < 2)
        return 0;
    long usec = atol(argv[1]);
    for (int i = 0;; i++) {
        fx_add(i, 1);
        usleep((useconds_t)usec);
    }
}
