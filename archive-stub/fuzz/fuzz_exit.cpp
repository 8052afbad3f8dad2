// The fuzz build's exit: instead of ending the process, clean up as the exit
// would and jump back into the fuzz target, which set fuzz_stop; and nothing
// after each entry.
#include "fuzz_exit.h"

jmp_buf fuzz_stop;

void stub_exit(int status)
{
    cleanup_at_exit();
    longjmp(fuzz_stop, status + 1);
}

void entry_done() {}
