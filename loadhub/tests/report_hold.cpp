// A test-only preload for loadhub that makes a report as slow as a test
// needs: a process that opens the old log for reading (the report) waits
// there while the file named by REPORT_HOLD_FILE exists.  A real slow
// report needs a log large enough to take seconds, and how long it takes
// depends on the machine; this holds it exactly until the test lets go.
// The shipped daemon carries nothing of it.
//
// It defines both fopen and fopen64, whichever the daemon calls, so the
// tree's 64-bit file offsets must not turn the one into the other here.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef FILE *open_fn(const char *, const char *);

// A held process says so by creating the hold file's name with ".held"
// added, so that a test knows the report has got this far.
static void report_hold_wait(const char *mode)
{
    const char *hold = getenv("REPORT_HOLD_FILE");
    if (!hold || strcmp(mode, "r") != 0 || access(hold, F_OK) != 0)
        return;
    char held[4096];
    snprintf(held, sizeof held, "%s.held", hold);
    close(open(held, O_WRONLY | O_CREAT, 0644));
    struct timespec pause = {0, 10 * 1000 * 1000};
    while (access(hold, F_OK) == 0)
        nanosleep(&pause, NULL);
}

extern "C" FILE *fopen(const char *path, const char *mode)
{
    report_hold_wait(mode);
    return ((open_fn *)dlsym(RTLD_NEXT, "fopen"))(path, mode);
}

extern "C" FILE *fopen64(const char *path, const char *mode)
{
    report_hold_wait(mode);
    return ((open_fn *)dlsym(RTLD_NEXT, "fopen64"))(path, mode);
}
