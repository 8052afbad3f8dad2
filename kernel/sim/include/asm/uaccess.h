/*
 * Stand-in for 2.4's <asm-i386/uaccess.h>: copies between kernel and user
 * memory through the names a 2.4 i386 kernel exports, so that a module
 * built on these headers imports only those.  The copy functions return
 * the number of bytes they could not copy; get_user and put_user return 0
 * or -EFAULT.
 *
 * 2.4 copies a constant number of bytes inline and stores put_user's value
 * inline, each with an exception-table entry that turns a fault into an
 * error; the simulation cannot take a fault, so here those go through the
 * exported __generic_copy_to_user and __generic_copy_from_user.  2.4's
 * __get_user_1/2/4 take the address in a register; the simulation's take
 * C arguments.  Only the names have to match: nothing built on these
 * headers is loaded into a real kernel.
 */
#ifndef _ASM_UACCESS_H
#define _ASM_UACCESS_H

#include <asm/errno.h>
#include <linux/types.h>

unsigned long __generic_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long __generic_copy_to_user(void *to, const void *from, unsigned long n);

#define copy_from_user(to, from, n) __generic_copy_from_user((to), (from), (n))
#define copy_to_user(to, from, n)   __generic_copy_to_user((to), (from), (n))

/* Read 1, 2 or 4 bytes into *val, zero-extended; 0 or -EFAULT (*val 0). */
int __get_user_1(unsigned long *val, const void *addr);
int __get_user_2(unsigned long *val, const void *addr);
int __get_user_4(unsigned long *val, const void *addr);
/* Defined nowhere: reading an object of another size fails to load. */
int __get_user_bad(void);

#define get_user(x, ptr)                                                                           \
	({                                                                                         \
		unsigned long __gu_val;                                                            \
		int __gu_err;                                                                      \
		switch (sizeof(*(ptr))) {                                                          \
		case 1:                                                                            \
			__gu_err = __get_user_1(&__gu_val, (ptr));                                 \
			break;                                                                     \
		case 2:                                                                            \
			__gu_err = __get_user_2(&__gu_val, (ptr));                                 \
			break;                                                                     \
		case 4:                                                                            \
			__gu_err = __get_user_4(&__gu_val, (ptr));                                 \
			break;                                                                     \
		default:                                                                           \
			__gu_val = 0;                                                              \
			__gu_err = __get_user_bad();                                               \
			break;                                                                     \
		}                                                                                  \
		(x) = (__typeof__(*(ptr)))__gu_val;                                                \
		__gu_err;                                                                          \
	})

#define put_user(x, ptr)                                                                           \
	({                                                                                         \
		__typeof__(*(ptr)) __pu_val = (x);                                                 \
		__generic_copy_to_user((ptr), &__pu_val, sizeof(__pu_val)) ? -EFAULT : 0;          \
	})

#endif
