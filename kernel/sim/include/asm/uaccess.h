/*
 * Copies between kernel and user memory.  User memory may fault: the copy
 * functions return the number of bytes they could not copy, and
 * get_user/put_user return 0 or -EFAULT.
 */
#ifndef _ASM_UACCESS_H
#define _ASM_UACCESS_H

#include <asm/errno.h>
#include <linux/types.h>

unsigned long copy_from_user(void *to, const void *from, unsigned long n);
unsigned long copy_to_user(void *to, const void *from, unsigned long n);

/* Reads one integer-sized object; x becomes 0 when the read faults. */
#define get_user(x, ptr)                                                                           \
	({                                                                                         \
		unsigned long __gu_val = 0;                                                        \
		int __gu_err = copy_from_user(&__gu_val, (ptr), sizeof(*(ptr))) ? -EFAULT : 0;     \
		if (__gu_err)                                                                      \
			__gu_val = 0;                                                              \
		(x) = (__typeof__(*(ptr)))__gu_val;                                                \
		__gu_err;                                                                          \
	})

#define put_user(x, ptr)                                                                           \
	({                                                                                         \
		__typeof__(*(ptr)) __pu_val = (x);                                                 \
		copy_to_user((ptr), &__pu_val, sizeof(__pu_val)) ? -EFAULT : 0;                    \
	})

#endif
