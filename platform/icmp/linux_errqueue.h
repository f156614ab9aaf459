// linux/errqueue.h, for sock_extended_err and SO_EE_ORIGIN_*: it uses struct
// timespec without including time.h, so time.h comes first, here alone.
#ifndef HOPTRACE_PLATFORM_ICMP_LINUX_ERRQUEUE_H_
#define HOPTRACE_PLATFORM_ICMP_LINUX_ERRQUEUE_H_

#include <linux/errqueue.h>
#include <time.h>

#endif  // HOPTRACE_PLATFORM_ICMP_LINUX_ERRQUEUE_H_
