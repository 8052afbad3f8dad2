/*
 * Stand-in for the <linux/autoconf.h> of a configured 2.4 tree, as the
 * simulation's build of the modules sees it: a uniprocessor kernel without
 * MODVERSIONS or CONFIG_WATCHDOG_NOWAYOUT.  The tests that build the
 * modules through their Makefile write other ones into stand-in trees.
 */
#ifndef _LINUX_AUTOCONF_H
#define _LINUX_AUTOCONF_H

#define CONFIG_X86 1

#endif
