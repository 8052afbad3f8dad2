/*
 * update - keep the kernel's dirty buffers flushed; set and show the
 * kernel's buffer-flush parameters.
 *
 * Usage: update [-0 ... -8 value] [-d] [-s sync-delay] [-f flush-delay] [-h]
 *
 * Options act in the order given: a digit option sets that kernel
 * parameter at once, -d shows all nine as they are at that point.  After
 * the options, a run with -d ends there.  Otherwise the superuser's run
 * detaches and leaves two processes behind: one hands itself to the kernel
 * as its flush daemon; the other asks the kernel to flush old buffers every
 * flush delay and, once the kernel refuses that, calls sync every sync
 * delay for good.  Anyone else's run flushes and syncs once and says so.
 * All kernel access goes through bdflush() (bdflush.h).
 */
#include "bdflush.h"
#include "set_title.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char update_version[] = "1.4";

enum {
    DEFAULT_FLUSH_DELAY = 5, /* seconds between flush requests */
    DEFAULT_SYNC_DELAY = 30, /* seconds between syncs once flushing is refused */
    DETACH_CLOSE_FDS = 256,  /* descriptors 0 to 255 are closed on detaching */
    BDFLUSH_BECOME_DAEMON = 0,
    BDFLUSH_FLUSH_OLD = 1,
};

/* Function numbers of reading and setting flush parameter i. */
#define BDFLUSH_READ_PARAM(i) (2 * (i) + 2)
#define BDFLUSH_SET_PARAM(i) (2 * (i) + 3)

static const char *const param_names[] = {
    "Max fraction of LRU list to examine for dirty blocks",
    "Max number of dirty blocks to write each time bdflush activated",
    "Num of clean buffers to be loaded onto free list by refill_freelist",
    "Dirty block threshold for activating bdflush in refill_freelist",
    "Percentage of cache to scan for free clusters",
    "Time for data buffers to age before flushing",
    "Time for non-data (dir, bitmap, etc) buffers to age before flushing",
    "Time buffer cache load average constant",
    "LAV ratio (used to determine threshold for buffer fratricide).",
    NULL,
};

static const char usage_text[] =
    "usage: %s [-012345678] [-d] [-s sync-delay] [-f flush-delay]\n"
    "  -0  Max fraction of LRU list to examine for dirty blocks \n"
    "  -1  Max number of dirty blocks to write each time bdflush activated \n"
    "  -2  Num of clean buffers to be loaded onto free list by refill_freelist \n"
    "  -3  Dirty block threshold for activating bdflush in refill_freelist \n"
    "  -4  Percentage of cache to scan for free clusters \n"
    "  -5  Time for data buffers to age before flushing \n"
    "  -6  Time for non-data (dir, bitmap, etc) buffers to age before flushing \n"
    "  -7  Time buffer cache load average constant \n"
    "  -8  LAV ratio (used to determine threshold for buffer fratricide) \n"
    "  -d  Display kernel parameters\n"
    "  -f  Call flush this often (in seconds)\n"
    "  -h  Give this help\n"
    "  -s  If acting as update then call sync this often (in seconds)\n";

static int flush_delay = DEFAULT_FLUSH_DELAY;
static int sync_delay = DEFAULT_SYNC_DELAY;
static int displayed;

static void usage(const char *name)
{
    fprintf(stderr, usage_text, name);
    exit(1);
}

/* A decimal number as far as the text forms one; no number gives 0. */
static int parse_number(const char *text)
{
    long value = strtol(text, NULL, 10);

    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}

/* A negative delay means no pause at all, like 0. */
static unsigned int delay_seconds(int delay)
{
    return delay > 0 ? (unsigned int)delay : 0;
}

static void set_param(int i, const char *text)
{
    int value = parse_number(text);
    int result = bdflush(BDFLUSH_SET_PARAM(i), value);

    if (result != 0) {
        int error = errno;
        fflush(stdout);
        fprintf(stderr, "bdupdate: bdflush(%d,%d)=%d %d\n", BDFLUSH_SET_PARAM(i), value, result,
                error);
        exit(1);
    }
}

/* Lists the parameters until the first one the kernel will not give. */
static void display_params(void)
{
    printf("bdflush version %s\n", update_version);
    for (int i = 0; param_names[i] != NULL; ++i) {
        int value = 0;
        int result = bdflush(BDFLUSH_READ_PARAM(i), (long)&value);
        if (result != 0) {
            int error = errno;
            fflush(stdout);
            fprintf(stderr, "bdupdate:(%d) bdflush(%08x,&d)=%d %d\n", i,
                    (unsigned int)BDFLUSH_READ_PARAM(i), result, error);
            errno = error;
            perror("bdflush");
            break;
        }
        printf("%d: %5d %s\n", i, value, param_names[i]);
    }
    /* Out before any later option's message on standard error. */
    fflush(stdout);
    displayed = 1;
}

static void parse_options(int argc, char **argv)
{
    int c;

    while ((c = getopt(argc, argv, "dhs:f:1:2:3:4:5:6:7:8:0:")) != -1) {
        if (c >= '0' && c <= '8')
            set_param(c - '0', optarg);
        else if (c == 'd')
            display_params();
        else if (c == 's')
            sync_delay = parse_number(optarg);
        else if (c == 'f')
            flush_delay = parse_number(optarg);
        else
            usage(argv[0]);
    }
}

/* The process the kernel may take over as its flush daemon. */
static void run_flush_daemon(int argc, char **argv)
{
    set_title(argv, argc, "bdflush (daemon)");
    setsid();
    bdflush(BDFLUSH_BECOME_DAEMON, 0);
    _exit(1);
}

/* Flushes every flush delay until the kernel refuses, then syncs every
 * sync delay; never returns. */
static void run_update(int argc, char **argv)
{
    int sync_mode = 0;

    set_title(argv, argc, "update (bdflush)");
    setsid();
    for (;;) {
        if (sync_mode) {
            sleep(delay_seconds(sync_delay));
            sync();
        } else {
            sleep(delay_seconds(flush_delay));
            if (bdflush(BDFLUSH_FLUSH_OLD, 0) != 0) {
                set_title(argv, argc, "update (sync)");
                sync_mode = 1;
            }
        }
    }
}

static void detach(void)
{
    for (int fd = 0; fd < DETACH_CLOSE_FDS; ++fd)
        close(fd);
    if (chdir("/") != 0) {
        /* not examined: the daemon works the same from anywhere */
    }
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
}

/* The listing must have reached standard output for the run to succeed. */
static int finish_output(const char *name)
{
    if (fflush(stdout) != 0 || ferror(stdout) || fclose(stdout) != 0) {
        fprintf(stderr, "%s: standard output: %s\n", name, strerror(errno));
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    parse_options(argc, argv);
    if (displayed)
        return finish_output(argv[0]);

    if (geteuid() != 0) {
        bdflush(BDFLUSH_FLUSH_OLD, 0);
        sync();
        fprintf(stderr, "%s: not run as superuser, bdflush() and sync() called.\n", argv[0]);
        return 0;
    }

    /* A failed fork is not reported: that process is simply missing. */
    detach();
    if (fork() == 0)
        run_flush_daemon(argc, argv);
    if (fork() == 0)
        run_update(argc, argv);
    return 0;
}
