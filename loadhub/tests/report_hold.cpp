// A test-only preload for loadhub that makes a report as slow as a test
// needs: a process that opens a log to report it waits there, at its
// advice to the kernel that the file is read in sequence, while the file
// named by REPORT_HOLD_FILE exists.  A real slow
// report needs a log large enough to take seconds, and how long it takes
// depends on the machine; this holds it exactly until the test lets go.
// The shipped daemon carries nothing of it.
//
// It holds the daemon's move as well: mv waits while the file named by
// MOVE_HOLD_FILE exists, before it renames the log or, with MOVE_HOLD_AFTER
// set, after it, so that a test can kill the daemon at either step.
//
// It defines both posix_fadvise and posix_fadvise64, whichever the daemon
// calls, so the tree's 64-bit file offsets must not turn the one into the
// other here.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int advise_fn(int, off_t, off_t, int);
typedef int advise64_fn(int, off64_t, off64_t, int);

// The file named by the variable exists: the process says so by creating
// its name with ".held" added, and waits until the file is gone.
static void hold_while(const char *variable)
{
    const char *hold = getenv(variable);
    if (!hold || access(hold, F_OK) != 0)
        return;
    char held[4096];
    snprintf(held, sizeof held, "%s.held", hold);
    close(open(held, O_WRONLY | O_CREAT, 0644));
    struct timespec pause = {0, 10 * 1000 * 1000};
    while (access(hold, F_OK) == 0)
        nanosleep(&pause, NULL);
}

// The move, held before or after the rename; only mv is held, not the
// daemon's own renames.
static int move_held(int result)
{
    int saved = errno;
    if (strcmp(program_invocation_short_name, "mv") == 0)
        hold_while("MOVE_HOLD_FILE");
    errno = saved;
    return result;
}

static int hold_after(void)
{
    return getenv("MOVE_HOLD_AFTER") != NULL;
}

typedef int renameat_fn(int, const char *, int, const char *);
typedef int renameat2_fn(int, const char *, int, const char *, unsigned);

extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    if (!hold_after())
        move_held(0);
    int r = ((renameat_fn *)dlsym(RTLD_NEXT, "renameat"))(from_dir, from, to_dir, to);
    return hold_after() ? move_held(r) : r;
}

extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    if (!hold_after())
        move_held(0);
    int r = ((renameat2_fn *)dlsym(RTLD_NEXT, "renameat2"))(from_dir, from, to_dir, to, flags);
    return hold_after() ? move_held(r) : r;
}

extern "C" int posix_fadvise(int fd, off_t offset, off_t len, int advice)
{
    hold_while("REPORT_HOLD_FILE");
    return ((advise_fn *)dlsym(RTLD_NEXT, "posix_fadvise"))(fd, offset, len, advice);
}

extern "C" int posix_fadvise64(int fd, off64_t offset, off64_t len, int advice)
{
    hold_while("REPORT_HOLD_FILE");
    return ((advise64_fn *)dlsym(RTLD_NEXT, "posix_fadvise64"))(fd, offset, len, advice);
}
