/*
 * Stand-in for 2.4's <linux/module.h>: the module record and the module
 * information.  Module information is a run of "key=value" strings in the
 * object's .modinfo section, which the module tools read: the kernel
 * version the module was built for, whether it binds to versioned symbols,
 * its parameters with their types and descriptions, its description and
 * its licence.  A device table is published as two symbols, the table and
 * the size of one entry, which the module tools find by name.
 */
#ifndef _LINUX_MODULE_H
#define _LINUX_MODULE_H

#include <linux/config.h>
#include <linux/types.h>
#include <linux/version.h>

struct module {
	const char *name;
	int uc; /* users: open files whose operations the module owns */
};

/* Provided by the loader for the module being loaded. */
extern struct module __this_module;
#define THIS_MODULE		      (&__this_module)
#define SET_MODULE_OWNER(some_struct) ((some_struct)->owner = THIS_MODULE)

#define __MODULE_STRING_1(x) #x
#define __MODULE_STRING(x)   __MODULE_STRING_1(x)

/* One "key=value" string in .modinfo, under a symbol of its own. */
#define __MODULE_INFO(sym, text)                                                                   \
	const char sym[] __attribute__((section(".modinfo"), used, aligned(1))) = text

/*
 * A parameter is named in .modinfo only: the string takes no address of
 * the variable, so nothing here keeps the compiler from folding a variable
 * that the module itself never writes.  The module tools find it in the
 * object's symbol table and write it before init_module runs; the module
 * keeps it by declaring it volatile.
 */
#define MODULE_PARM(var, type) __MODULE_INFO(__module_parm_##var, "parm_" #var "=" type)
#define MODULE_PARM_DESC(var, desc)                                                                \
	__MODULE_INFO(__module_parm_desc_##var, "parm_desc_" #var "=" desc)
#define MODULE_DESCRIPTION(desc) __MODULE_INFO(__module_description, "description=" desc)
#define MODULE_AUTHOR(name)	 __MODULE_INFO(__module_author, "author=" name)
#define MODULE_LICENSE(license)	 __MODULE_INFO(__module_license, "license=" license)

#define MODULE_DEVICE_TABLE(type, name)                                                            \
	static const unsigned long __module_##type##_device_size __attribute__((used)) =           \
		sizeof(struct type##_device_id);                                                   \
	static const struct type##_device_id *__module_##type##_device_table                       \
		__attribute__((used)) = name

#if defined(MODULE) && !defined(__NO_VERSION__)
/*
 * The kernel this module was built for and, on a kernel with MODVERSIONS,
 * that the names it imports carry the checksums of the kernel's symbols.
 */
__MODULE_INFO(__module_kernel_version, "kernel_version=" UTS_RELEASE);
#ifdef MODVERSIONS
__MODULE_INFO(__module_using_checksums, "using_checksums=1");
#endif
#endif

#endif
