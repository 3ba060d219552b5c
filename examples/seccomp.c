/* seccomp strict|filter: main, then under seccomp three calls of
   main(-1, 0), which returns 7. strict: only read, write and exit are
   left (any other system call kills the process); filter: a filter that
   traps (SIGSYS, which kills it) every system call but read, write, exit,
   exit_group and the signal returns. Says how much the calls returned
   with write(), and ends with exit(), as strict mode lets it. */
#include <linux/filter.h>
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
	return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}

static int run(const char *mode)
{
	char line[64];
	int i, n = 0;

	if (strcmp(mode, "strict") == 0) {
		if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) {
			perror("prctl");
			return 2;
		}
	} else if (strcmp(mode, "filter") == 0) {
		if (filter() != 0) {
			perror("seccomp filter");
			return 2;
		}
	} else {
		fprintf(stderr, "usage: seccomp strict|filter\n");
		return 2;
	}
	for (i = 0; i < 3; i++)
		n += main(-1, 0);
	snprintf(line, sizeof line, "3 calls of main under seccomp %s: %d\n", mode, n);
	if (write(1, line, strlen(line)) < 0)
		n = 0;
	syscall(SYS_exit, n == 21 ? 0 : 1);
	return 1;
}

int main(int argc, char **argv)
{
	if (argc < 0)
		return 7;
	return run(argc > 1 ? argv[1] : "");
}
