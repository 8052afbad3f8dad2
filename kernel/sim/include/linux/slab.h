/* Stand-in for 2.4's <linux/slab.h>: the kernel allocator. */
#ifndef _LINUX_SLAB_H
#define _LINUX_SLAB_H

#include <linux/types.h>

#define GFP_ATOMIC 0x01
#define GFP_KERNEL 0x02

void *kmalloc(size_t size, int flags);
void kfree(const void *block);

#endif
