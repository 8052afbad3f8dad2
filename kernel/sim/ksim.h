/*
 * The control side of the kernel simulation, for the scenario drivers and
 * the tests: the machine a module is loaded on (PCI bus, misc devices,
 * network devices, user memory, allocator, log) and the module loader.
 *
 * A module is built as a shared object and loaded with dlopen, so that each
 * load starts from the module's initial data, as with a real module loader.
 * It binds to the kernel functions the simulation exports from the program
 * that loads it.
 */
#ifndef KSIM_H
#define KSIM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pci_dev;
struct ksim_file;

/* Forgets all machine state but a loaded module (for tests in one process). */
void ksim_reset(void);

/* Kernel log: the text printed since the previous call, or "". */
const char *ksim_log_take(void);

/* Allocator: blocks handed out and not yet freed; make kmalloc fail. */
long ksim_kmem_blocks(void);
void ksim_kmalloc_fail(int fail);

/* User memory: only what is mapped here can be read or written by a module. */
enum { KSIM_USER_READ = 1, KSIM_USER_WRITE = 2 };
void ksim_user_map(const void *addr, size_t len, int prot);
void ksim_user_unmap_all(void);

/* The loaded module's spin locks that are held right now. */
int ksim_locks_held(void);

/* PCI bus: devices are found in the order they were added. */
struct pci_dev *ksim_pci_add(unsigned int vendor, unsigned int device);
void ksim_pci_fail_enable(struct pci_dev *dev, int err);
int ksim_pci_enabled(const struct pci_dev *dev);
unsigned int ksim_pci_config_dword(const struct pci_dev *dev, int where);
void ksim_pci_set_config_dword(struct pci_dev *dev, int where, unsigned int val);

/*
 * The dword accesses to configuration space since the last clear, the
 * latest KSIM_PCI_TRACE_MAX of them when there were more: access i of
 * ksim_pci_trace_len(), oldest first.
 */
enum { KSIM_PCI_TRACE_MAX = 4096 };
struct ksim_config_access {
	const struct pci_dev *dev;
	int where;
	unsigned int value;
	int write;
	int locked; /* a spin lock was held */
};
size_t ksim_pci_trace_len(void);
const struct ksim_config_access *ksim_pci_trace_at(size_t i);
void ksim_pci_trace_clear(void);

/* Misc devices: take a minor for another driver; open and use a device node. */
int ksim_misc_take(int minor);
int ksim_misc_open(int minor, struct ksim_file **file);
/* positioned: pass a position other than the file's own */
long ksim_file_write(struct ksim_file *file, const void *buf, size_t len, int positioned);
int ksim_file_ioctl(struct ksim_file *file, unsigned int cmd, unsigned long arg);
int ksim_file_close(struct ksim_file *file);

/* Network devices. */
int ksim_netdev_take(const char *name);
void ksim_netdev_fail_register(int err); /* register_netdev returns err after init */
/* The counters of a 2.4 struct net_device_stats, all unsigned long. */
enum { KSIM_NETDEV_STATS = 23 };
struct ksim_netinfo {
	char name[16];
	unsigned long tx_queue_len;
	unsigned int flags;
	unsigned int type;
	unsigned int hard_header_len;
	unsigned int mtu;
	unsigned int addr_len;
	const void *init; /* the hooks */
	const void *set_multicast_list;
	const void *priv;
	const void *stats_block; /* what get_stats returns */
	int owned;		 /* the owner is the loaded module */
	unsigned long stats[KSIM_NETDEV_STATS];
};
/* The loaded module's device: 0, or -ENODEV when it has none registered. */
int ksim_netdev_info(struct ksim_netinfo *info);
/* Sends a buffer of len bytes with the given user count through it. */
int ksim_netdev_xmit(unsigned int len, int users, int *freed);

/*
 * Loader.  params: blank-separated name=value settings of the module's
 * int parameters.  Returns init_module's result, -EEXIST when a module is
 * loaded, -EINVAL for a bad parameter, -ENOEXEC when the object can't be
 * loaded.  Unload returns -ENOENT with nothing loaded and -EBUSY while the
 * module is in use.
 */
int ksim_module_load(const char *path, const char *params);
int ksim_module_unload(void);
/* Any symbol of the loaded module, static ones too; NULL if absent. */
void *ksim_module_symbol(const char *name);

#ifdef __cplusplus
}
#endif

#endif
