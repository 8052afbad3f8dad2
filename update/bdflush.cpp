/*
 * bdflush() as the system call itself.
 *
 * Only 32-bit x86 has the call (number 134).  The kernel hands back a
 * negated error number from -125 to -1 on failure; that becomes -1 with
 * errno set, and every other result is passed through unchanged.  Other
 * architectures have no such call, and their number 134 is a different one
 * that must never be made, so there the wrapper fails with ENOSYS without
 * entering the kernel.
 */
#include "bdflush.h"

#include <errno.h>

enum {
    BDFLUSH_MAX_ERRNO = 125, /* highest error number returned as a result */
};

#if defined(__i386__)

enum { NR_BDFLUSH_I386 = 134 };

int bdflush(int function, long data)
{
    long result;

    __asm__ volatile("int $0x80"
                     : "=a"(result)
                     : "0"((long)NR_BDFLUSH_I386), "b"(function), "c"(data)
                     : "memory");
    if (result >= -BDFLUSH_MAX_ERRNO && result <= -1) {
        errno = (int)-result;
        return -1;
    }
    return (int)result;
}

#else

int bdflush(int function, long data)
{
    (void)function;
    (void)data;
    errno = ENOSYS;
    return -1;
}

#endif
