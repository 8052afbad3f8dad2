/*
 * Stand-in for 2.4's <linux/miscdevice.h>: character devices on the misc
 * major, told apart by their minor number.
 */
#ifndef _LINUX_MISCDEVICE_H
#define _LINUX_MISCDEVICE_H

#include <linux/fs.h>

#define WATCHDOG_MINOR 130

struct miscdevice {
	int minor;
	const char *name;
	struct file_operations *fops;
	struct miscdevice *next;
};

/* 0, or -EBUSY when the minor is already registered. */
int misc_register(struct miscdevice *misc);
int misc_deregister(struct miscdevice *misc);

#endif
