/* Stand-in for 2.4's <linux/string.h>; memset is exported by a 2.4 i386 kernel. */
#ifndef _LINUX_STRING_H
#define _LINUX_STRING_H

#include <linux/types.h>

void *memset(void *s, int c, size_t n);

#endif
