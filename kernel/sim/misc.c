/*
 * Misc character devices and the files opened on them.  Opening a node
 * takes a use of the module that owns its operations, so that the module
 * can't be unloaded while a file is open; closing gives it back.
 */
#include "ksim.h"
#include "ksim_internal.h"

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>

#include <stdlib.h>

/* Keeps the registered devices on a list linked through their own next fields and looks them up by
   minor when a node is opened. An open file carries the file and inode handed to the driver plus
   the operations found at open, so write, ioctl and close go straight to the driver without
   another lookup. The file is allocated by a successful open and freed by close, after which its
   pointer is dead. */
struct ksim_file {
	struct file file;
	struct inode inode;
	struct file_operations *fops;
};

static struct miscdevice *misc_list;
/* Compared by address, not by text: it marks the devices allocated here, which the reset must
   free. */
static const char taken_name[] = "taken";

static struct miscdevice *misc_find(int minor)
{
	struct miscdevice *m;

	for (m = misc_list; m != NULL; m = m->next)
		if (m->minor == minor)
			return m;
	return NULL;
}

int misc_register(struct miscdevice *misc)
{
	if (misc_find(misc->minor) != NULL)
		return -EBUSY;
	misc->next = misc_list;
	misc_list = misc;
	return 0;
}

int misc_deregister(struct miscdevice *misc)
{
	struct miscdevice **p;

	/* Walks the links rather than the devices, so removing the head needs no case of its own. */
	for (p = &misc_list; *p != NULL; p = &(*p)->next)
		if (*p == misc) {
			*p = misc->next;
			return 0;
		}
	return -EINVAL;
}

/* Another driver's device, with no operations. */
int ksim_misc_take(int minor)
{
	static struct file_operations none;
	struct miscdevice *m = calloc(1, sizeof(*m));

	if (m == NULL)
		ksim_panic("no memory for a misc device");
	m->minor = minor;
	m->name = taken_name;
	m->fops = &none;
	return misc_register(m);
}

void ksim_misc_reset(void)
{
	while (misc_list != NULL) {
		/* The next pointer is read before the free. Devices a driver registered are only unlinked,
		   since their storage is the driver's. */
		struct miscdevice *m = misc_list;
		misc_list = m->next;
		if (m->name == taken_name)
			free(m);
	}
}

int ksim_misc_open(int minor, struct ksim_file **file)
{
	struct miscdevice *m = misc_find(minor);
	struct ksim_file *f;
	int err;

	if (m == NULL)
		return -ENODEV;
	f = calloc(1, sizeof(*f));
	if (f == NULL)
		ksim_panic("no memory for a file");
	/* Major 10 above an 8-bit minor: minor 130 gives 0x0A82. */
	f->inode.i_rdev = (10 << 8) | minor;
	f->fops = m->fops;
	/* Counted before open runs, so an unload is already refused while the driver's open is
	   working; a failed open gives the use back. */
	if (f->fops->owner != NULL)
		f->fops->owner->uc++;
	err = f->fops->open ? f->fops->open(&f->inode, &f->file) : 0;
	if (err != 0) {
		if (f->fops->owner != NULL)
			f->fops->owner->uc--;
		free(f);
		return err;
	}
	*file = f;
	return 0;
}

long ksim_file_write(struct ksim_file *f, const void *buf, size_t len, int positioned)
{
	/* A positioned write passes the address of a copy. Drivers that compare the pointer with
	   &file->f_pos can tell the two apart, and the file's own position stays put. */
	loff_t elsewhere = f->file.f_pos;

	if (f->fops->write == NULL)
		return -EINVAL;
	return f->fops->write(&f->file, buf, len, positioned ? &elsewhere : &f->file.f_pos);
}

int ksim_file_ioctl(struct ksim_file *f, unsigned int cmd, unsigned long arg)
{
	if (f->fops->ioctl == NULL)
		return -ENOTTY;
	return f->fops->ioctl(&f->inode, &f->file, cmd, arg);
}

int ksim_file_close(struct ksim_file *f)
{
	/* The file is gone even when release reports an error; the error is only passed on. */
	int err = f->fops->release ? f->fops->release(&f->inode, &f->file) : 0;

	if (f->fops->owner != NULL)
		f->fops->owner->uc--;
	free(f);
	return err;
}
