/*
 * refuse_capset [-u UID] PROGRAM [ARG...]: runs PROGRAM under a seccomp
 * filter that fails every capset(2) with EPERM, as a sandbox that forbids
 * changing capabilities does; with -u, as the user UID (and the group of
 * the same number, no other groups), who gains only what PROGRAM's file
 * grants. Run by root, so that the filter needs no no_new_privs, which
 * would keep the kernel from granting file capabilities
 * (seccomp(2), PR_SET_NO_NEW_PRIVS in prctl(2)).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../audit_arch.h"

#ifndef HOPTRACE_AUDIT_ARCH
#error "refuse_capset: no audit architecture known for this machine (tests/audit_arch.h)"
#endif

int main(int argc, char **argv) {
  int first = 1;
  long uid = -1;
  if (argc > 2 && strcmp(argv[1], "-u") == 0) {
    uid = strtol(argv[2], NULL, 10);
    first = 3;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: refuse_capset [-u UID] PROGRAM [ARG...]\n");
    return 126;
  }
  struct sock_filter program[] = {
      /* Another architecture's calls have other numbers: refused whole. */
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, HOPTRACE_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_capset, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog filter = {sizeof program / sizeof program[0], program};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    perror("refuse_capset: prctl PR_SET_SECCOMP");
    return 126;
  }
  /* setresuid from root to another user empties every capability set
     (capabilities(7)): the program starts as that user would start it. */
  if (uid >= 0 &&
      (setgroups(0, NULL) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) {
    perror("refuse_capset: setresuid");
    return 126;
  }
  execv(argv[first], argv + first);
  perror("refuse_capset: execv");
  return 127;
}
