/* What the parts of the simulation share among themselves. */
#ifndef KSIM_INTERNAL_H
#define KSIM_INTERNAL_H

/* Stops the run with the reason on standard error (panic.c). */
void ksim_panic(const char *what) __attribute__((noreturn));

/* Each part back to its state at start; ksim_reset calls them all. */
void ksim_pci_reset(void);
void ksim_misc_reset(void);
void ksim_net_reset(void);

#endif
