/*
 * HOPTRACE_AUDIT_ARCH: the audit architecture (linux/audit.h) of the machine
 * this is compiled for, as a seccomp filter reads it in seccomp_data.arch
 * (seccomp(2)). A filter compares it before it reads a call's number, since
 * the same number names another call in another architecture's calls
 * (i386's in a 64-bit process, say). Known for each of Debian's release
 * architectures (amd64, arm64, armel, armhf, i386, mips64el, ppc64el, riscv64,
 * s390x) and for their other-endian and other-ABI kin; undefined elsewhere,
 * where a filter cannot be written and its test says so. C and C++ alike:
 * the unit tests and the lab's sandbox (tests/lab/refuse_capset.c) take it.
 */
#ifndef HOPTRACE_TESTS_AUDIT_ARCH_H_
#define HOPTRACE_TESTS_AUDIT_ARCH_H_

#include <linux/audit.h>

/* x32 shares amd64's: its numbers carry __X32_SYSCALL_BIT, which the
 * kernel's own __NR_ constants include. */
#if defined(__x86_64__)
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && defined(__ARMEB__)
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_ARMEB
#elif defined(__arm__)
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__mips__) && defined(_MIPS_SIM) && _MIPS_SIM == _ABI64
#if defined(__MIPSEL__)
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_MIPSEL64
#else
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_MIPS64
#endif
#elif defined(__mips__) && defined(_MIPS_SIM) && _MIPS_SIM == _ABIN32
#if defined(__MIPSEL__)
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_MIPSEL64N32
#else
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_MIPS64N32
#endif
#elif defined(__mips__)
#if defined(__MIPSEL__)
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_MIPSEL
#else
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_MIPS
#endif
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__powerpc64__)
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_PPC64
#elif defined(__powerpc__)
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_PPC
#elif defined(__s390x__)
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_S390X
#elif defined(__s390__)
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_S390
#elif defined(__riscv) && __riscv_xlen == 64
#define HOPTRACE_AUDIT_ARCH AUDIT_ARCH_RISCV64
#endif

#endif /* HOPTRACE_TESTS_AUDIT_ARCH_H_ */
