// Memory for the ihash tables: plain zero-filled heap blocks.
#include "ihash.h"

#include <stdlib.h>

void *ihash_alloc(unsigned long count, unsigned long size)
{
    return calloc(count, size);
}
