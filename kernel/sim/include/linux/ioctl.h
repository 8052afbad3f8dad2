/* Stand-in for 2.4's <linux/ioctl.h>. */
#ifndef _LINUX_IOCTL_H
#define _LINUX_IOCTL_H

#include <asm/ioctl.h>

#endif
