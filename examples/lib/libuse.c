/* Calls libfixture, which it is linked with, then forks a child that
   calls it too; exits 3. */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int fx_add(int a, int b);
int fx_mul(int a, int b);
int fx_twice(int a);
int fy_scale(int a);

int main(void) {
    printf("add %d mul %d twice %d scale %d\n", fx_add(2, 3), fx_mul(4, 5), fx_twice(6),
           fy_scale(7));
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        printf("child add %d\n", fx_add(10, 20));
        return 0;
    }
    int status = 0;
    waitpid(child, &status, 0);
    printf("child exited %d\n", WEXITSTATUS(status));
    return 3;
}
