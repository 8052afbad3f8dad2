// The stub's single exit path: exit() runs the clean-up registered at start.
#include "qavsfxjr.h"

#include <stdlib.h>

void stub_exit(int status)
{
    exit(status);
}
