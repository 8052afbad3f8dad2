/* Stand-in for the <linux/version.h> of a 2.4.22 tree. */
#ifndef _LINUX_VERSION_H
#define _LINUX_VERSION_H

#define UTS_RELEASE		"2.4.22"
#define LINUX_VERSION_CODE	0x020416
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))

#endif
