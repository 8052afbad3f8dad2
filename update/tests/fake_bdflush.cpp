// A fake kernel behind bdflush() for the tests: nine flush parameters with
// ranges, superuser only, flush requests accepted.  If UPDATE_FAKE_LOG names
// a file, every call is appended to it as "function data\n".  The flush
// daemon call does not return unless UPDATE_FAKE_DAEMON is "returns"; then it
// waits until the starting process has gone and fails with ENOSYS, so that
// its process ends after the starting process has exited.
#include "bdflush.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { FAKE_PARAMS = 9, FAKE_PATH_MAX = 4096, FAKE_POLL_US = 10000 };

static int fake_values[FAKE_PARAMS] = {30, 500, 64, 256, 15, 3000, 500, 1884, 2};
static const int fake_min[FAKE_PARAMS] = {1, 10, 5, 1, 0, 100, 100, 1, 1};
static const int fake_max[FAKE_PARAMS] = {100, 5000, 2000, 100, 100, 60000, 60000, 6000, 100};

// Read before main(), since the program's title overwrites the environment.
static char fake_log[FAKE_PATH_MAX];
static int fake_daemon_returns;
static pid_t fake_starting_pid;

__attribute__((constructor)) static void fake_read_environment(void)
{
    const char *log = getenv("UPDATE_FAKE_LOG");
    const char *daemon = getenv("UPDATE_FAKE_DAEMON");

    if (log != NULL)
        snprintf(fake_log, sizeof fake_log, "%s", log);
    fake_daemon_returns = daemon != NULL && strcmp(daemon, "returns") == 0;
    fake_starting_pid = getpid();
}

static void fake_record(int function, long data)
{
    if (fake_log[0] == '\0')
        return;
    int fd = open(fake_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        dprintf(fd, "%d %ld\n", function, data);
        close(fd);
    }
}

static int fake_fail(int error)
{
    errno = error;
    return -1;
}

static int fake_become_daemon(void)
{
    if (!fake_daemon_returns)
        for (;;)
            pause();
    while (getppid() == fake_starting_pid)
        usleep(FAKE_POLL_US);
    return fake_fail(ENOSYS);
}

int bdflush(int function, long data)
{
    fake_record(function, data);
    if (geteuid() != 0)
        return fake_fail(EPERM);
    if (function == 0)
        return fake_become_daemon();
    if (function == 1)
        return 0;

    int i = (function - 2) / 2;
    if (i >= FAKE_PARAMS)
        return fake_fail(EINVAL);
    if (function % 2 == 0) {
        *(int *)data = fake_values[i];
        return 0;
    }
    if (data < fake_min[i] || data > fake_max[i])
        return fake_fail(EINVAL);
    fake_values[i] = (int)data;
    return 0;
}
