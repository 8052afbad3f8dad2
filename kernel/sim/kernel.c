/*
 * The kernel core of the simulation: the log, the allocator, and user
 * memory that faults outside what the caller mapped, reached through the
 * names a 2.4 i386 kernel exports for it; and the reset of the whole
 * machine, which calls each part's own.
 */
#include "ksim.h"
#include "ksim_internal.h"

#include <asm/uaccess.h>
#include <linux/kernel.h>
#include <linux/slab.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Kernel log: one growing text; ksim_log_take hands out the unread tail. */
static char *log_text;
static size_t log_len, log_cap, log_read;

int printk(const char *fmt, ...)
{
	char line[1024];
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if (n < 0)
		return n;
	if ((size_t)n >= sizeof(line))
		n = sizeof(line) - 1;
	if (log_len + n + 1 > log_cap) {
		size_t cap = (log_len + n + 1) * 2;
		char *grown = realloc(log_text, cap);
		if (grown == NULL)
			ksim_panic("no memory for the kernel log");
		log_text = grown;
		log_cap = cap;
	}
	/* BUG() stops the run next; its line would be lost with the log. */
	if (strncmp(line, "kernel BUG", 10) == 0)
		fputs(line, stderr);
	memcpy(log_text + log_len, line, n + 1);
	log_len += n;
	return n;
}

const char *ksim_log_take(void)
{
	const char *tail;

	if (log_text == NULL)
		return "";
	tail = log_text + log_read;
	log_read = log_len;
	return tail;
}

/* Allocator. */
static long kmem_blocks;
static int kmalloc_fails;

void *kmalloc(size_t size, int flags)
{
	void *p;

	(void)flags;
	if (kmalloc_fails)
		return NULL;
	p = malloc(size ? size : 1);
	if (p != NULL)
		kmem_blocks++;
	return p;
}

void kfree(const void *block)
{
	if (block == NULL)
		return;
	kmem_blocks--;
	free((void *)block);
}

long ksim_kmem_blocks(void)
{
	return kmem_blocks;
}

void ksim_kmalloc_fail(int fail)
{
	kmalloc_fails = fail;
}

/* User memory: a few mapped ranges; every other address faults. */
#define USER_RANGES 16
static struct {
	uintptr_t start;
	size_t len;
	int prot;
} user_ranges[USER_RANGES];
static int user_nranges;

void ksim_user_map(const void *addr, size_t len, int prot)
{
	if (user_nranges == USER_RANGES)
		ksim_panic("too many user memory ranges");
	user_ranges[user_nranges].start = (uintptr_t)addr;
	user_ranges[user_nranges].len = len;
	user_ranges[user_nranges].prot = prot;
	user_nranges++;
}

void ksim_user_unmap_all(void)
{
	user_nranges = 0;
}

static int user_byte_ok(uintptr_t addr, int prot)
{
	int i;

	for (i = 0; i < user_nranges; i++)
		if (addr - user_ranges[i].start < user_ranges[i].len &&
		    (user_ranges[i].prot & prot) == prot)
			return 1;
	return 0;
}

/* Copies up to the first fault and zero-fills the rest, as the kernel does. */
unsigned long __generic_copy_from_user(void *to, const void *from, unsigned long n)
{
	unsigned long i;

	for (i = 0; i < n && user_byte_ok((uintptr_t)from + i, KSIM_USER_READ); i++)
		((char *)to)[i] = ((const char *)from)[i];
	memset((char *)to + i, 0, n - i);
	return n - i;
}

unsigned long __generic_copy_to_user(void *to, const void *from, unsigned long n)
{
	unsigned long i;

	for (i = 0; i < n && user_byte_ok((uintptr_t)to + i, KSIM_USER_WRITE); i++)
		((char *)to)[i] = ((const char *)from)[i];
	return n - i;
}

/* n bytes of user memory, little-endian as on i386, zero-extended. */
static int get_user_n(unsigned long *val, const void *addr, unsigned long n)
{
	unsigned char bytes[4];
	unsigned long i;

	*val = 0;
	if (__generic_copy_from_user(bytes, addr, n) != 0)
		return -EFAULT;
	for (i = n; i-- > 0;)
		*val = *val << 8 | bytes[i];
	return 0;
}

int __get_user_1(unsigned long *val, const void *addr)
{
	return get_user_n(val, addr, 1);
}

int __get_user_2(unsigned long *val, const void *addr)
{
	return get_user_n(val, addr, 2);
}

int __get_user_4(unsigned long *val, const void *addr)
{
	return get_user_n(val, addr, 4);
}

static void core_reset(void)
{
	free(log_text);
	log_text = NULL;
	log_len = log_cap = log_read = 0;
	kmalloc_fails = 0;
	user_nranges = 0;
}

/* Every part of the machine and how it starts afresh; a new part adds its line. */
static void (*const part_resets[])(void) = {
	core_reset,
	ksim_pci_reset,
	ksim_misc_reset,
	ksim_net_reset,
};

void ksim_reset(void)
{
	size_t i;

	for (i = 0; i < sizeof(part_resets) / sizeof(part_resets[0]); i++)
		part_resets[i]();
}
