/* Stand-in for 2.4's <linux/pci_ids.h>: the ids the watchdog looks for. */
#ifndef _LINUX_PCI_IDS_H
#define _LINUX_PCI_IDS_H

#define PCI_VENDOR_ID_AL       0x10b9
#define PCI_DEVICE_ID_AL_M1535 0x1535
#define PCI_DEVICE_ID_AL_M7101 0x7101

#endif
