/*
 * The module loader.  A module is a shared object opened afresh at every
 * load, so its static data starts from the values it was built with.  Like
 * the 2.4 module tools, the loader reads the object's own file: the
 * .modinfo strings say which parameters the module takes and of what type,
 * and the full symbol table finds them, static or not.
 */
#define _GNU_SOURCE
#include "ksim.h"
#include "ksim_internal.h"

#include <linux/errno.h>
#include <linux/module.h>
#include <linux/spinlock.h>

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct module __this_module;

static void *mod_handle;
static char *mod_image; /* the object's file */
static size_t mod_size;
static ElfW(Addr) mod_base;

static int read_image(const char *path)
{
	FILE *f = fopen(path, "rb");
	long size;

	if (f == NULL)
		return -1;
	if (fseek(f, 0, SEEK_END) != 0 || (size = ftell(f)) < (long)sizeof(ElfW(Ehdr)) ||
	    fseek(f, 0, SEEK_SET) != 0 || (mod_image = malloc(size)) == NULL ||
	    fread(mod_image, 1, size, f) != (size_t)size) {
		fclose(f);
		free(mod_image);
		mod_image = NULL;
		return -1;
	}
	fclose(f);
	mod_size = size;
	return 0;
}

/* Section i of the object, or NULL when the headers point outside the file. */
static const ElfW(Shdr) *section(size_t i)
{
	const ElfW(Ehdr) *eh = (const ElfW(Ehdr) *)mod_image;
	size_t off = eh->e_shoff + i * sizeof(ElfW(Shdr));

	if (i >= eh->e_shnum || off + sizeof(ElfW(Shdr)) > mod_size || off < eh->e_shoff)
		return NULL;
	return (const ElfW(Shdr) *)(mod_image + off);
}

static const char *section_data(const ElfW(Shdr) *sh)
{
	if (sh == NULL || sh->sh_type == SHT_NOBITS || sh->sh_offset > mod_size ||
	    sh->sh_size > mod_size - sh->sh_offset)
		return NULL;
	return mod_image + sh->sh_offset;
}

static const ElfW(Shdr) *section_named(const char *name)
{
	const ElfW(Ehdr) *eh = (const ElfW(Ehdr) *)mod_image;
	const ElfW(Shdr) *names = section(eh->e_shstrndx);
	const char *strs = section_data(names);
	size_t i;

	for (i = 0; strs != NULL && i < eh->e_shnum; i++) {
		const ElfW(Shdr) *sh = section(i);
		if (sh != NULL && sh->sh_name < names->sh_size &&
		    strncmp(strs + sh->sh_name, name, names->sh_size - sh->sh_name) == 0)
			return sh;
	}
	return NULL;
}

/* The value of "key=value" in .modinfo, or NULL. */
static const char *modinfo(const char *key)
{
	const ElfW(Shdr) *sh = section_named(".modinfo");
	const char *p = section_data(sh), *end;
	size_t klen = strlen(key);

	if (p == NULL)
		return NULL;
	for (end = p + sh->sh_size; p < end; p += strnlen(p, end - p) + 1)
		if ((size_t)(end - p) > klen + 1 && strncmp(p, key, klen) == 0 && p[klen] == '=' &&
		    memchr(p, 0, end - p) != NULL)
			return p + klen + 1;
	return NULL;
}

/* The object's full symbol table and its strings; NULL when it has none. */
static const ElfW(Sym) *symbol_table(size_t *count, const char **strs, size_t *strs_size)
{
	const ElfW(Ehdr) *eh = (const ElfW(Ehdr) *)mod_image;
	size_t i;

	for (i = 0; i < eh->e_shnum; i++) {
		const ElfW(Shdr) *sh = section(i), *strsh;
		const ElfW(Sym) *syms;

		if (sh == NULL || sh->sh_type != SHT_SYMTAB)
			continue;
		syms = (const ElfW(Sym) *)section_data(sh);
		strsh = section(sh->sh_link);
		*strs = section_data(strsh);
		if (syms == NULL || *strs == NULL)
			continue;
		*count = sh->sh_size / sizeof(ElfW(Sym));
		*strs_size = strsh->sh_size;
		return syms;
	}
	return NULL;
}

void *ksim_module_symbol(const char *name)
{
	const ElfW(Sym) *syms;
	const char *strs;
	size_t count, strs_size, i;

	if (mod_handle == NULL || (syms = symbol_table(&count, &strs, &strs_size)) == NULL)
		return NULL;
	for (i = 0; i < count; i++)
		if (syms[i].st_name < strs_size && syms[i].st_shndx != SHN_UNDEF &&
		    strncmp(strs + syms[i].st_name, name, strs_size - syms[i].st_name) == 0)
			return (void *)(mod_base + syms[i].st_value);
	return NULL;
}

/*
 * The module's locks are its writable data objects of a spin lock's size
 * that carry the lock magic; a held one has its lock word at 0.
 */
int ksim_locks_held(void)
{
	const ElfW(Sym) *syms;
	const char *strs;
	size_t count, strs_size, i;
	int held = 0;

	if (mod_handle == NULL || (syms = symbol_table(&count, &strs, &strs_size)) == NULL)
		return 0;
	for (i = 0; i < count; i++) {
		const ElfW(Shdr) *sh = section(syms[i].st_shndx);
		const spinlock_t *lock = (const spinlock_t *)(mod_base + syms[i].st_value);

		if (ELF64_ST_TYPE(syms[i].st_info) != STT_OBJECT ||
		    syms[i].st_size != sizeof(spinlock_t) || syms[i].st_shndx == SHN_UNDEF ||
		    syms[i].st_shndx >= SHN_LORESERVE || sh == NULL ||
		    (sh->sh_flags & (SHF_ALLOC | SHF_WRITE)) != (SHF_ALLOC | SHF_WRITE))
			continue;
		if (lock->magic == SPINLOCK_MAGIC && lock->lock == 0)
			held++;
	}
	return held;
}

/* Sets one "name=value" parameter; 0, or -EINVAL for a bad one. */
static int set_param(const char *setting)
{
	char key[128];
	const char *eq = strchr(setting, '='), *type;
	char *end;
	long value;
	int *var;

	if (eq == NULL || eq == setting || (size_t)(eq - setting) + 6 > sizeof(key))
		goto bad;
	snprintf(key, sizeof(key), "parm_%.*s", (int)(eq - setting), setting);
	type = modinfo(key);
	var = ksim_module_symbol(key + 5);
	if (type == NULL || strcmp(type, "i") != 0 || var == NULL)
		goto bad;
	errno = 0;
	value = strtol(eq + 1, &end, 0);
	if (eq[1] == '\0' || *end != '\0' || errno != 0 || value != (int)value)
		goto bad;
	*var = (int)value;
	return 0;
bad:
	return -EINVAL;
}

static int set_params(const char *params)
{
	char *copy = strdup(params ? params : ""), *word, *save = NULL;
	int err = 0;

	if (copy == NULL)
		ksim_panic("no memory for the parameters");
	for (word = strtok_r(copy, " \t", &save); word != NULL && err == 0;
	     word = strtok_r(NULL, " \t", &save))
		err = set_param(word);
	free(copy);
	return err;
}

static void drop_module(void)
{
	dlclose(mod_handle);
	mod_handle = NULL;
	free(mod_image);
	mod_image = NULL;
}

int ksim_module_load(const char *path, const char *params)
{
	struct link_map *map;
	int (*init)(void);
	int err;

	if (mod_handle != NULL)
		return -EEXIST;
	if (read_image(path) != 0) {
		fprintf(stderr, "ksim: cannot read %s\n", path);
		return -ENOEXEC;
	}
	mod_handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	if (mod_handle == NULL || dlinfo(mod_handle, RTLD_DI_LINKMAP, &map) != 0 ||
	    (init = (int (*)(void))dlsym(mod_handle, "init_module")) == NULL) {
		fprintf(stderr, "ksim: cannot load %s: %s\n", path, dlerror());
		if (mod_handle != NULL)
			drop_module();
		free(mod_image);
		mod_image = NULL;
		return -ENOEXEC;
	}
	mod_base = map->l_addr;
	memset(&__this_module, 0, sizeof(__this_module));
	__this_module.name = path;
	err = set_params(params);
	if (err == 0)
		err = init();
	/* A module whose load failed is dropped at once. */
	if (err != 0)
		drop_module();
	return err;
}

int ksim_module_unload(void)
{
	void (*cleanup)(void);

	if (mod_handle == NULL)
		return -ENOENT;
	if (__this_module.uc > 0)
		return -EBUSY;
	cleanup = (void (*)(void))dlsym(mod_handle, "cleanup_module");
	if (cleanup != NULL)
		cleanup();
	drop_module();
	return 0;
}
