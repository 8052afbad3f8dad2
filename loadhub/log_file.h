// The log file: whole lines gathered in a buffer and written out in whole
// lines.  A write that fails for want of room (a full disk, a quota, the
// file-size limit) is cut back to the last whole line; the lines that
// cannot be written are dropped and counted until a write succeeds again,
// and the count outlasts a rotation's reopening.  On opening for
// appending, a last line without its newline, left by a crash in the
// middle of a write, is cut off.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

// Opens the log, for appending (fresh = 0) or created empty; -1 on failure.
int log_open(const char *path, int fresh);

// Whether the log is open: it is not while a rotation has it closed.
int log_is_open(void);

// The open log's file status, for telling whether a path names it.
int log_stat(struct stat *st);

// Appends one line (without its newline); the buffer is written out first
// if the line does not fit, so that every write ends at the end of a line.
void log_line(const char *line, size_t len);

// Writes out the buffered lines: 0, or -1 when they were dropped.  A
// failure other than want of room ends the daemon with the log's name.
int log_flush(void);

// Writes out and closes the log: 0, or -1 when lines were dropped.
int log_close(void);

// Whether reports are being dropped for want of room.
int log_paused(void);

// At a stop while reports are being dropped: says how many, and returns 1;
// otherwise 0.
int log_say_dropped(void);
