/*
 * The kernel's buffer-flush interface, one call with a function number and
 * an argument:
 *   0, 0          become the kernel's flush daemon (returns only on kernels
 *                 that do not run their flush daemon in a user process)
 *   1, 0          flush old buffers now; 0 when done
 *   2i + 2, &int  read flush parameter i into the int; 0 on success
 *   2i + 3, value set flush parameter i; 0 on success
 * Failure is -1 with errno set.
 */
#pragma once

int bdflush(int function, long data);
