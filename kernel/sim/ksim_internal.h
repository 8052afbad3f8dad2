/* What the parts of the simulation share among themselves. */
#ifndef KSIM_INTERNAL_H
#define KSIM_INTERNAL_H

void ksim_panic(const char *what) __attribute__((noreturn));
void ksim_pci_reset(void);
void ksim_misc_reset(void);
void ksim_net_reset(void);
/* The loaded module's spin locks that are held right now. */
int ksim_module_locks_held(void);

#endif
