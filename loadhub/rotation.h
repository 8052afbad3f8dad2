// The rotation of the log: the move to the old log name, the report of the
// finished day in a child process, and the erase once that report has
// been printed (or the old log kept under a dated name when it failed).
// The daemon calls it at a new day, at start and at its stops; the hooks
// are the daemon's share of each child and of each wait.
#pragma once

#include <signal.h>

struct rotation_hooks {
    void (*in_child)(void);       // first in every child: the daemon's own state let go
    const sigset_t *stop_signals; // the signals that end the daemon, taken during a wait
    void (*on_stop_signal)(int);  // one taken while a report is waited for
};

// Builds the move and erase commands for the two paths, once; paths too
// long for their command texts end the daemon.
void rotation_setup(const char *log, const char *old_log, const rotation_hooks *hooks);

// Whether a report child is running.
int report_running(void);

// A report child that has ended is settled (its old log erased or kept);
// one still running is left to run.
void report_check(void);

// Waits for a running report child and settles its old log: 0 when there
// was none or its report was printed, -1 when it failed.
int report_wait(void);

// An old log found at start, a finished day whose report did not end, is
// reported now; `today` is the date it is kept under if it holds none.
void report_left_old_log(const char *today);

// Moves the finished day's log aside, starts its report, and opens a fresh
// log; a log that cannot be moved is kept and appended to.
void rotate(const char *finished_day, const char *today);

// The stop after a number of datagrams, with the log closed: the log
// moved and reported for `today` and every other day it holds, and
// erased.  0, or -1 when the move or a report failed.
int rotation_stop(const char *today);
