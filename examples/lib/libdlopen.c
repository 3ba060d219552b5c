/* Loads libfixture with dlopen, calls it, closes it, loads it again and
   calls it again, then forks a child that calls it; exits 4. Its RUNPATH
   is where it finds the library. */
#include <dlfcn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

static int call_add(void *lib, int a, int b) {
    int (*add)(int, int) = (int (*)(int, int))dlsym(lib, "fx_add");
    return add ? add(a, b) : -1;
}

int main(void) {
    void *lib = dlopen("libfixture.so", RTLD_NOW);
    if (!lib) {
        printf("dlopen: %s\n", dlerror());
        return 1;
    }
    printf("first %d\n", call_add(lib, 1, 2));
    dlclose(lib);
    lib = dlopen("libfixture.so", RTLD_NOW);
    if (!lib)
        return 1;
    printf("again %d\n", call_add(lib, 3, 4));
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        printf("child %d\n", call_add(lib, 5, 6));
        return 0;
    }
    int status = 0;
    waitpid(child, &status, 0);
    dlclose(lib);
    printf("child exited %d\n", WEXITSTATUS(status));
    return 4;
}
