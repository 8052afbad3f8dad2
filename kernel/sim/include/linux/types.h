/*
 * Stand-in for 2.4's <linux/types.h>: fixed-width integers and the sizes the
 * file and memory interfaces use.  Built on the compiler's own type macros so
 * that the headers need no C library.
 */
#ifndef _LINUX_TYPES_H
#define _LINUX_TYPES_H

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef unsigned char __u8;
typedef unsigned short __u16;
typedef unsigned int __u32;

typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ssize_t;
typedef __INT64_TYPE__ loff_t;

#endif
