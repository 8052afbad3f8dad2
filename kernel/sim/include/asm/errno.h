/*
 * Stand-in for <asm-i386/errno.h>: the Linux error numbers the modules and
 * the simulation return, negated.
 */
#ifndef _ASM_ERRNO_H
#define _ASM_ERRNO_H

#define ENOENT	2
#define EIO	5
#define ENOEXEC 8
#define EBADF	9
#define ENOMEM	12
#define EFAULT	14
#define EBUSY	16
#define EEXIST	17
#define ENODEV	19
#define EINVAL	22
#define ENFILE	23
#define ENOTTY	25
#define ESPIPE	29

#endif
