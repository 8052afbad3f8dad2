/*
 * tcoguard: the TCO watchdog timer of the ALi M1535 (1535D+) chipset's
 * power-management unit, as the standard watchdog device (misc minor 130).
 *
 * Opening the device starts the timer, every write reloads it, and a 'V'
 * in the last non-empty write before the close lets the close stop it
 * (unless nowayout is set).  The ioctls report the driver's identity and
 * read or change the timeout.
 *
 * All hardware access is a read-modify-write of one 32-bit register at
 * offset 0xCC of the PMU's PCI configuration space:
 *   bits 0-5   count of the timeout code
 *   bits 6-7   unit of the code: 01 seconds, 10 minutes, 11 five minutes
 *   bit  25    timer enable
 *   bits 9-13, 16, 24, 26, 27 are cleared once by the probe
 * Every other bit is written back as it was read.  What the chipset does
 * when the count runs out is its own business.
 */

#include <linux/config.h>
#include <linux/module.h>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/watchdog.h>
#include <linux/pci.h>
#include <linux/spinlock.h>
#include <asm/bitops.h>
#include <asm/uaccess.h>

/*
 * The chipset's bridge and its power-management unit; the pci_ids.h of
 * some 2.4 releases names neither.
 */
#ifndef PCI_DEVICE_ID_AL_M1535
#define PCI_DEVICE_ID_AL_M1535 0x1535
#endif
#ifndef PCI_DEVICE_ID_AL_M7101
#define PCI_DEVICE_ID_AL_M7101 0x7101
#endif

#define ALI_CTRL_REG	 0xCC	    /* control register in the PMU's config space */
#define ALI_COUNT_MASK	 0x0000003F /* bits 0-5: count of the timeout code */
#define ALI_UNIT_MASK	 0x000000C0 /* bits 6-7: unit of the timeout code */
#define ALI_TIMER_ENABLE 0x02000000 /* bit 25: the timer counts */
#define ALI_PROBE_KEEP	 0xF0FEC1C0 /* the probe clears 0-5, 9-13, 16, 24-27 */
#define ALI_STOP_KEEP	 0xFDFFFFC0 /* stop clears the count and the enable bit */

#define ALI_UNIT_SECONDS  0x40
#define ALI_UNIT_MINUTES  0x80
#define ALI_UNIT_5MINUTES 0xC0
#define ALI_TIMEOUT_MAX	  18000 /* 60 five-minute steps: the count has 6 bits */

#define ALI_MAGIC_CLOSE 42 /* ali_expect_close: the magic 'V' was seen */

/*
 * insmod writes the parameter into the object before init_module runs.
 * MODULE_PARM only names it in .modinfo, and the module never writes it,
 * so without volatile a compiler may fold its initial value into the code
 * and drop the variable: there would be nothing for insmod to set.
 */
#ifdef CONFIG_WATCHDOG_NOWAYOUT
static volatile int nowayout = 1;
#else
static volatile int nowayout = 0;
#endif

MODULE_PARM(nowayout, "i");
MODULE_PARM_DESC(nowayout,
		 "Watchdog cannot be stopped once started (default=CONFIG_WATCHDOG_NOWAYOUT)");

static unsigned int ali_timeout = 60;		    /* seconds, as the caller last asked */
static int ali_timeout_bits = ALI_UNIT_MINUTES | 1; /* the code for ali_timeout */
static unsigned long timer_alive;		    /* bit 0: the device is open */
static char ali_expect_close; /* ALI_MAGIC_CLOSE: a V came in the last non-empty write */
static struct pci_dev *ali_pci;
static spinlock_t ali_lock = SPIN_LOCK_UNLOCKED;

/*
 * Loads the current timeout code and enables the timer; this is also the
 * keep-alive.  The unit bits are cleared with the count: ORing a code into
 * the unit a coarser timeout left there would combine the two units into
 * a third period.
 */
static void ali_timer_start(struct pci_dev *pdev)
{
	u32 val;

	spin_lock(&ali_lock);
	pci_read_config_dword(pdev, ALI_CTRL_REG, &val);
	val &= ~(ALI_COUNT_MASK | ALI_UNIT_MASK);
	val |= (ali_timeout_bits & (ALI_COUNT_MASK | ALI_UNIT_MASK)) | ALI_TIMER_ENABLE;
	pci_write_config_dword(pdev, ALI_CTRL_REG, val);
	spin_unlock(&ali_lock);
}

/* Disables the timer and clears its count; the unit bits stay. */
static void ali_timer_stop(struct pci_dev *pdev)
{
	u32 val;

	spin_lock(&ali_lock);
	pci_read_config_dword(pdev, ALI_CTRL_REG, &val);
	val &= ALI_STOP_KEEP;
	pci_write_config_dword(pdev, ALI_CTRL_REG, val);
	spin_unlock(&ali_lock);
}

/*
 * Takes t seconds as the new timeout and restarts the timer with it.  The
 * hardware runs whole units of the coarsest unit t needs, rounded down;
 * ali_timeout keeps t itself.  18000 s and more cannot be encoded: -EINVAL,
 * and nothing changes.
 */
static int ali_timer_settimer(struct pci_dev *pdev, unsigned int t)
{
	if (t >= ALI_TIMEOUT_MAX)
		return -EINVAL;
	if (t < 60)
		ali_timeout_bits = ALI_UNIT_SECONDS | t;
	else if (t < 3600)
		ali_timeout_bits = ALI_UNIT_MINUTES | (t / 60);
	else
		ali_timeout_bits = ALI_UNIT_5MINUTES | (t / 300);
	ali_timeout = t;
	ali_timer_start(pdev);
	return 0;
}

/* One opener at a time; opening starts the timer. */
static int ali_open(struct inode *inode, struct file *file)
{
	if (test_and_set_bit(0, &timer_alive))
		return -EBUSY;
	ali_timer_start(ali_pci);
	return 0;
}

/*
 * Stops the timer only after the magic character and without nowayout;
 * otherwise the timer runs on with a full period.
 */
static int ali_release(struct inode *inode, struct file *file)
{
	if (ali_expect_close == ALI_MAGIC_CLOSE && !nowayout) {
		ali_timer_stop(ali_pci);
	} else {
		ali_timer_start(ali_pci);
		printk(KERN_CRIT "ali1535_wdt: Unexpected close, not stopping watchdog!\n");
	}
	clear_bit(0, &timer_alive);
	ali_expect_close = 0;
	return 0;
}

/*
 * Every non-empty write reloads the timer and decides the magic mark anew:
 * set if any of its bytes is a 'V'.  It reports the whole count as
 * written, so that a caller never sends the rest of a buffer again as a
 * second write, which would clear a mark the first part set.
 */
static ssize_t ali_write(struct file *file, const char *data, size_t len, loff_t *ppos)
{
	size_t i;

	/* A positioned write: the watchdog has no position to write at. */
	if (ppos != &file->f_pos)
		return -ESPIPE;
	if (len == 0)
		return 0;

	ali_expect_close = 0;
	for (i = 0; i != len; i++) {
		char c;

		if (get_user(c, data + i))
			return -EFAULT;
		if (c == 'V')
			ali_expect_close = ALI_MAGIC_CLOSE;
	}
	ali_timer_start(ali_pci);
	return len;
}

static struct watchdog_info ident = {
	.options = WDIOF_KEEPALIVEPING | WDIOF_SETTIMEOUT,
	.firmware_version = 0,
	.identity = "ALi 1535D+ TCO timer",
};

/* WDIOS_DISABLECARD stops, then WDIOS_ENABLECARD starts; -EINVAL for neither. */
static int ali_setoptions(int options)
{
	int retval = -EINVAL;

	if (options & WDIOS_DISABLECARD) {
		ali_timer_stop(ali_pci);
		retval = 0;
	}
	if (options & WDIOS_ENABLECARD) {
		ali_timer_start(ali_pci);
		retval = 0;
	}
	return retval;
}

static int ali_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	int *p = (int *)arg;
	int value;

	switch (cmd) {
	case WDIOC_GETSUPPORT:
		if (copy_to_user((void *)arg, &ident, sizeof(ident)))
			return -EFAULT;
		return 0;
	case WDIOC_GETSTATUS:
	case WDIOC_GETBOOTSTATUS:
		return put_user(0, p);
	case WDIOC_SETOPTIONS:
		if (get_user(value, p))
			return -EFAULT;
		return ali_setoptions(value);
	case WDIOC_KEEPALIVE:
		ali_timer_start(ali_pci);
		return 0;
	case WDIOC_SETTIMEOUT:
		if (get_user(value, p))
			return -EFAULT;
		/* A negative value turns into a large unsigned one and is refused. */
		if (ali_timer_settimer(ali_pci, value))
			return -EINVAL;
		/* settimer started the timer already; this start only repeats it. */
		ali_timer_start(ali_pci);
		/* A failed write-back still leaves the new timeout in force. */
		return put_user(ali_timeout, p);
	case WDIOC_GETTIMEOUT:
		return put_user(ali_timeout, p);
	default:
		/* WDIOC_GETTEMP too: the timer has no thermometer. */
		return -ENOTTY;
	}
}

static struct file_operations ali_fops = {
	.owner = THIS_MODULE,
	.write = ali_write,
	.ioctl = ali_ioctl,
	.open = ali_open,
	.release = ali_release,
};

static struct miscdevice ali_miscdev = {
	.minor = WATCHDOG_MINOR,
	.name = "watchdog",
	.fops = &ali_fops,
};

static struct pci_device_id ali_pci_tbl[] __devinitdata = {
	{ PCI_VENDOR_ID_AL, PCI_DEVICE_ID_AL_M1535, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0 },
	{ 0, 0, 0, 0, 0, 0, 0 },
};
MODULE_DEVICE_TABLE(pci, ali_pci_tbl);

/*
 * Finds the PMU of an M1535 chipset, enables it and disables its timer.
 * The chipset device itself is only looked for, not kept.
 */
static int __init ali_find_watchdog(void)
{
	struct pci_dev *pdev;
	u32 val;

	pdev = pci_find_device(PCI_VENDOR_ID_AL, PCI_DEVICE_ID_AL_M1535, NULL);
	if (pdev == NULL)
		return -ENODEV;
	pdev = pci_find_device(PCI_VENDOR_ID_AL, PCI_DEVICE_ID_AL_M7101, NULL);
	if (pdev == NULL)
		return -ENODEV;
	if (pci_enable_device(pdev))
		return -EIO;
	ali_pci = pdev;

	/* Nobody else can reach the register before the device is registered. */
	pci_read_config_dword(pdev, ALI_CTRL_REG, &val);
	val &= ALI_PROBE_KEEP;
	pci_write_config_dword(pdev, ALI_CTRL_REG, val);
	return 0;
}

/* The timer stays disabled until the device is first opened. */
static int __init watchdog_init(void)
{
	/* Any probe failure, -EIO from the enable included, loads as -ENODEV. */
	if (ali_find_watchdog() != 0)
		return -ENODEV;
	if (misc_register(&ali_miscdev) != 0) {
		/* The probe's register changes and the enabled PMU stay as they are. */
		printk(KERN_ERR "alim1535d: cannot register watchdog device node.\n");
		return -EIO;
	}
	return 0;
}

/* Unloading stops the timer whatever nowayout says. */
static void __exit watchdog_cleanup(void)
{
	ali_timer_stop(ali_pci);
	misc_deregister(&ali_miscdev);
}

module_init(watchdog_init);
module_exit(watchdog_cleanup);

MODULE_DESCRIPTION("Watchdog driver for the ALi 1535+ PMU");
MODULE_LICENSE("GPL");
