/* A system-call-heavy program, as dd bs=1 is: N (default 200000) reads of
   one byte from /dev/zero, each written to /dev/null. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
    long n = argc > 1 ? atol(argv[1]) : 200000;
    int in = open("/dev/zero", O_RDONLY), out = open("/dev/null", O_WRONLY);
    char c;
    long copied = 0;
    for (long i = 0; i < n && read(in, &c, 1) == 1; i++)
        copied += write(out, &c, 1);
    printf("%ld bytes copied\n", copied);
    return 0;
}
