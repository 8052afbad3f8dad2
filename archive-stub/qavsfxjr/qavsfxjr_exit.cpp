// The stub's seams (see qavsfxjr.h). Its single exit path: exit() runs the
// clean-up registered at start. After each entry: nothing.
#include "qavsfxjr.h"

#include <stdlib.h>

void stub_exit(int status)
{
    exit(status);
}

void entry_done() {}
