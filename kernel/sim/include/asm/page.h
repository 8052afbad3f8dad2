/*
 * Stand-in for 2.4's <asm-i386/page.h>, for BUG() only: 2.4 logs where it
 * was reached and stops with an invalid instruction (ud2), which ends a
 * simulated run with SIGILL.
 */
#ifndef _ASM_PAGE_H
#define _ASM_PAGE_H

#include <linux/kernel.h>

#define BUG()                                                                                      \
	do {                                                                                       \
		printk("kernel BUG at %s:%d!\n", __FILE__, __LINE__);                              \
		__builtin_trap();                                                                  \
	} while (0)

#endif
