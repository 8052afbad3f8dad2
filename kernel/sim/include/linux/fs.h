/*
 * Stand-in for 2.4's <linux/fs.h>: files and the operations a character
 * device offers on them.  The operations come in 2.4's order, up to the
 * last one a driver here sets; the file and inode records hold only what
 * the simulation uses.
 */
#ifndef _LINUX_FS_H
#define _LINUX_FS_H

#include <linux/types.h>

struct module;

struct inode {
	unsigned int i_rdev;
};

struct file {
	loff_t f_pos;
	unsigned int f_flags;
	void *private_data;
};

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
	int (*readdir)(struct file *, void *, void *);
	unsigned int (*poll)(struct file *, void *);
	int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, void *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *);
	int (*release)(struct inode *, struct file *);
};

#endif
