// The load report: per-machine minimum, maximum and time-weighted average
// load for one date of a loadhub log file.
#pragma once

// Prints the report of the log file's lines dated `date` on standard output
// and returns 0.  Every failure prints a message on standard error and ends
// the process with status 1.
int process_logfile(const char *path, const char *date);

// The same for `date` and for every other day whose lines the file holds,
// one report after the other, oldest day first; with `date` NULL, for every
// day the file holds.
int process_logfile_dates(const char *path, const char *date);
