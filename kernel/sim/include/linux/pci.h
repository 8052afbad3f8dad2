/*
 * Stand-in for 2.4's <linux/pci.h>: PCI devices, finding them on the bus,
 * enabling them and reading or writing their 256-byte configuration space,
 * and the device table a driver publishes for the module tools.  The device
 * record holds only what the simulation uses.
 */
#ifndef _LINUX_PCI_H
#define _LINUX_PCI_H

#include <linux/pci_ids.h>
#include <linux/types.h>

#define PCI_ANY_ID		    (~0U)
#define PCIBIOS_SUCCESSFUL	    0
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87

/* Seven 32-bit fields on i386. */
struct pci_device_id {
	unsigned int vendor, device;
	unsigned int subvendor, subdevice;
	unsigned int class, class_mask;
	unsigned long driver_data;
};

struct pci_dev {
	struct pci_dev *next; /* the bus's device list */
	unsigned short vendor;
	unsigned short device;
	unsigned int devfn;
	int enabled;
	u8 config[256];
};

/* The next device after from (NULL: the first) with these ids, or NULL. */
struct pci_dev *pci_find_device(unsigned int vendor, unsigned int device,
				const struct pci_dev *from);
int pci_enable_device(struct pci_dev *dev);
int pci_read_config_dword(struct pci_dev *dev, int where, u32 *val);
int pci_write_config_dword(struct pci_dev *dev, int where, u32 val);

#endif
