/*
 * Stand-in for Linux 2.4's <linux/config.h>: the kernel's configuration,
 * which "make config" writes into <linux/autoconf.h>.
 */
#ifndef _LINUX_CONFIG_H
#define _LINUX_CONFIG_H

#include <linux/autoconf.h>

#endif
