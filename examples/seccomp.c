/* seccomp strict|filter: main, then under seccomp three calls of
   main(-1, 0), which returns 7. strict: only read, write and exit are
   left (any other system call kills the process), and the calls are the
   main thread's; filter: a filter on every thread that traps (SIGSYS,
   which kills the process) every system call but read, write, exit,
   exit_group and the signal returns, and the calls are those of a thread
   that was waiting for it, its first. Says how much the calls returned
   with write(), and ends with exit() (exit_group with the filter). */
#include <linux/filter.h>
#include <pthread.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef AUDIT_ARCH_I386
#define AUDIT_ARCH_I386 0x40000003u
#endif

int main(int argc, char **argv);

static int filter(void)
{
	struct sock_filter code[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_read, 6, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 5, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 4, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 3, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 2, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sigreturn, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = {sizeof code / sizeof code[0], code};

	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		return -1;
	return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog);
}

static int ready, go, done, sum; /* atomically */

/* Waits for the filter without a system call, calls main, and ends
   without the C library's thread exit (which makes system calls). */
static void *caller(void *arg)
{
	int i, n = 0;

	(void)arg;
	__atomic_store_n(&ready, 1, __ATOMIC_RELEASE);
	while (!__atomic_load_n(&go, __ATOMIC_ACQUIRE))
		;
	for (i = 0; i < 3; i++)
		n += main(-1, 0);
	__atomic_store_n(&sum, n, __ATOMIC_RELAXED);
	__atomic_store_n(&done, 1, __ATOMIC_RELEASE);
	syscall(SYS_exit, 0);
	return 0;
}

static int run(const char *mode)
{
	char line[64];
	int i, n = 0;
	pthread_t t;

	if (strcmp(mode, "strict") == 0) {
		if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) {
			perror("prctl");
			return 2;
		}
		for (i = 0; i < 3; i++)
			n += main(-1, 0);
	} else if (strcmp(mode, "filter") == 0) {
		if (pthread_create(&t, 0, caller, 0) != 0)
			return 2;
		while (!__atomic_load_n(&ready, __ATOMIC_ACQUIRE))
			;
		if (filter() != 0) {
			perror("seccomp filter");
			return 2;
		}
		__atomic_store_n(&go, 1, __ATOMIC_RELEASE);
		while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE))
			;
		n = __atomic_load_n(&sum, __ATOMIC_RELAXED);
	} else {
		fprintf(stderr, "usage: seccomp strict|filter\n");
		return 2;
	}
	snprintf(line, sizeof line, "3 calls of main under seccomp %s: %d\n", mode, n);
	if (write(1, line, strlen(line)) < 0)
		n = 0;
	syscall(strcmp(mode, "strict") == 0 ? SYS_exit : SYS_exit_group, n == 21 ? 0 : 1);
	return 1;
}

int main(int argc, char **argv)
{
	if (argc < 0)
		return 7;
	return run(argc > 1 ? argv[1] : "");
}
