/*
 * A PCI bus: a list of devices, each with a 256-byte configuration space
 * that starts with its vendor and device ids.  Dword accesses are traced,
 * with whether a spin lock was held, for the tests: the trace is a ring
 * that keeps the latest TRACE_MAX accesses, so that scripts of any length
 * run.
 */
#include "ksim.h"
#include "ksim_internal.h"

#include <linux/errno.h>
#include <linux/pci.h>

#include <stdlib.h>
#include <string.h>

/* Tests add devices to the bus; a driver then finds them by id, enables them and reads or writes
   their configuration space, and each accepted dword access enters the trace. The ksim_ accessors
   reach the same bytes without tracing, so a test can look or prepare a value without disturbing
   the record. The pci_dev must stay the first member, because a pointer to it is cast back to this
   struct to reach enable_error. */
struct ksim_pci_extra {
	struct pci_dev dev;
	int enable_error;
};

static struct pci_dev *pci_devices;
static unsigned int pci_next_devfn;

#define TRACE_MAX KSIM_PCI_TRACE_MAX
static struct ksim_config_access trace[TRACE_MAX];
static size_t trace_start, trace_len; /* the oldest kept access, how many */

/* Stores the low byte first whatever the host's order: 0x710110B9 becomes B9 10 01 71. */
static void put_dword(u8 *p, u32 val)
{
	p[0] = val;
	p[1] = val >> 8;
	p[2] = val >> 16;
	p[3] = val >> 24;
}

static u32 get_dword(const u8 *p)
{
	/* The casts keep a top byte of 0x80 or more from being shifted into the sign bit of an int. */
	return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

struct pci_dev *ksim_pci_add(unsigned int vendor, unsigned int device)
{
	struct ksim_pci_extra *x = calloc(1, sizeof(*x));
	struct pci_dev **tail = &pci_devices;

	if (x == NULL)
		ksim_panic("no memory for a PCI device");
	x->dev.vendor = vendor;
	x->dev.device = device;
	x->dev.devfn = pci_next_devfn;
	/* A devfn holds the function in its low 3 bits, so steps of 8 give each device function 0 of a
	   new slot: 0, 8, 16. */
	pci_next_devfn += 8;
	put_dword(x->dev.config, vendor | (u32)device << 16);
	/* Appended at the tail, so searches meet devices in the order they were added. */
	while (*tail != NULL)
		tail = &(*tail)->next;
	*tail = &x->dev;
	return &x->dev;
}

void ksim_pci_fail_enable(struct pci_dev *dev, int err)
{
	((struct ksim_pci_extra *)dev)->enable_error = err;
}

int ksim_pci_enabled(const struct pci_dev *dev)
{
	return dev->enabled;
}

unsigned int ksim_pci_config_dword(const struct pci_dev *dev, int where)
{
	return get_dword(dev->config + where);
}

void ksim_pci_set_config_dword(struct pci_dev *dev, int where, unsigned int val)
{
	put_dword(dev->config + where, val);
}

size_t ksim_pci_trace_len(void)
{
	return trace_len;
}

const struct ksim_config_access *ksim_pci_trace_at(size_t i)
{
	if (i >= trace_len)
		ksim_panic("PCI access trace read beyond its end");
	/* Index 0 is the oldest kept access, wherever the ring now starts. */
	return &trace[(trace_start + i) % TRACE_MAX];
}

void ksim_pci_trace_clear(void)
{
	trace_start = trace_len = 0;
}

void ksim_pci_reset(void)
{
	/* Frees every device, so pointers from ksim_pci_add end here. The trace goes too, as its
	   entries hold such pointers. */
	while (pci_devices != NULL) {
		struct pci_dev *next = pci_devices->next;
		free(pci_devices);
		pci_devices = next;
	}
	pci_next_devfn = 0;
	ksim_pci_trace_clear();
}

struct pci_dev *pci_find_device(unsigned int vendor, unsigned int device,
				const struct pci_dev *from)
{
	/* The search resumes after from, so passing the last result back in walks through all matches;
	   NULL starts at the head. */
	struct pci_dev *dev = from ? from->next : pci_devices;

	for (; dev != NULL; dev = dev->next)
		if ((vendor == PCI_ANY_ID || dev->vendor == vendor) &&
		    (device == PCI_ANY_ID || dev->device == device))
			return dev;
	return NULL;
}

int pci_enable_device(struct pci_dev *dev)
{
	int err = ((struct ksim_pci_extra *)dev)->enable_error;

	if (err)
		return err;
	dev->enabled = 1;
	return 0;
}

static void trace_access(struct pci_dev *dev, int where, u32 value, int write)
{
	struct ksim_config_access *a;

	/* When full, the oldest slot is overwritten and the start moves on. In a ring of 4 with start
	   0, the fifth access lands in slot 0, and slot 1 becomes the oldest. */
	if (trace_len == TRACE_MAX) {
		a = &trace[trace_start];
		trace_start = (trace_start + 1) % TRACE_MAX;
	} else {
		a = &trace[(trace_start + trace_len++) % TRACE_MAX];
	}
	a->dev = dev;
	a->where = where;
	a->value = value;
	a->write = write;
	/* Sampled at the moment of the access, so it shows whether the module held a lock around this
	   very read or write. */
	a->locked = ksim_locks_held() > 0;
}

int pci_read_config_dword(struct pci_dev *dev, int where, u32 *val)
{
	/* 252 is the last dword of the 256 bytes. A refused access leaves *val unset and no trace
	   entry. */
	if (where < 0 || where > 252 || where % 4 != 0)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	*val = get_dword(dev->config + where);
	trace_access(dev, where, *val, 0);
	return PCIBIOS_SUCCESSFUL;
}

int pci_write_config_dword(struct pci_dev *dev, int where, u32 val)
{
	/* Same limits as the read; a refused write changes neither the space nor the trace. */
	if (where < 0 || where > 252 || where % 4 != 0)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	put_dword(dev->config + where, val);
	trace_access(dev, where, val, 1);
	return PCIBIOS_SUCCESSFUL;
}
