// Replaces the heap allocator of the ihash module in the test build.
#include "failing_alloc.h"

#include "ihash.h"

#include <stdlib.h>

int ihash_alloc_budget = -1;

void *ihash_alloc(unsigned long count, unsigned long size)
{
    if (ihash_alloc_budget == 0)
        return NULL;
    if (ihash_alloc_budget > 0)
        ihash_alloc_budget--;
    return calloc(count, size);
}
