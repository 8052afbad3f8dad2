/*
 * Stand-in for 2.4's <linux/init.h>: module entry points.  A module names its
 * load and unload functions with module_init and module_exit; the loader
 * calls them as init_module and cleanup_module.  The simulation keeps a
 * module's code whole, so the __init and __exit markers place nothing in a
 * section of their own.
 */
#ifndef _LINUX_INIT_H
#define _LINUX_INIT_H

#define __init
#define __exit
#define __initdata
#define __devinitdata

#define module_init(fn)                                                                            \
	int init_module(void);                                                                     \
	int init_module(void)                                                                      \
	{                                                                                          \
		return fn();                                                                       \
	}
#define module_exit(fn)                                                                            \
	void cleanup_module(void);                                                                 \
	void cleanup_module(void)                                                                  \
	{                                                                                          \
		fn();                                                                              \
	}

#endif
