/*
 * The simulation's own failure: a state the simulated machine cannot be
 * in, or no memory for it.  Every part reports it here and nowhere else,
 * so that no part depends on another for it.
 */
#include "ksim_internal.h"

#include <stdio.h>
#include <stdlib.h>

void ksim_panic(const char *what)
{
	fprintf(stderr, "ksim: kernel panic: %s\n", what);
	abort();
}
