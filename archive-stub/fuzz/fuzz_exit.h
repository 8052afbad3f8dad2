// Where the fuzz build's stub_exit returns to.
#pragma once

#include "qavsfxjr.h"

#include <setjmp.h>

extern jmp_buf fuzz_stop;
