// The load report: per-machine minimum, maximum and time-weighted average
// load for one date of a loadhub log file.  loadhub prints it (-a, and
// after each rotation); loadreport prints it and the same figures in other
// forms, through the day records below.
#pragma once

#include "ihash.h"

#include <stddef.h>

enum {
    REPORT_DATE_SIZE = 128,    // the date a day is of, as the caller gives it
    SHOWN_NAME_SIZE = 4 * 512, // a name of a 511-byte line, every byte escaped
};

struct machine_load {
    char *name;
    double first_time; // seconds since midnight of the first sample
    double last_time;  // ... of the latest sample
    double min_load;
    double max_load;
    double last_load;     // load of the latest sample
    double load_integral; // load x seconds, trapezoid rule
    int samples;
    double load_sum; // sum of all loads, for a machine whose samples share one time
};

// The machines of one date, in order of their first sample.
struct load_day {
    char date[REPORT_DATE_SIZE];
    machine_load *items;
    int count;
    int room;
    int name_width;    // length of the longest name as printed
    ihash_table table; // name to index in items
};

// One sample of a log line "name date time load".
struct log_sample {
    const char *name;
    const char *date;
    double time; // seconds since midnight
    double load;
};

enum {
    LINE_SIZE = 512,          // a longer line is read as several pieces
    LOG_BLOCK_SIZE = 1 << 18, // bytes of the log read at once
};

// Reads a log's lines from a descriptor: each is handed out as a writable
// NUL-terminated text without its line feed, and a line longer than
// LINE_SIZE - 1 bytes as several pieces of at most that length.  The block
// is allocated once, so memory does not grow with the log.
struct log_reader {
    int fd;
    char *block; // LOG_BLOCK_SIZE bytes of the log
    size_t start, end;
    int at_end;
    char piece[LINE_SIZE]; // a piece cut from a longer line
};

void log_reader_open(log_reader *r, int fd);
// 1 and the next line in *line (valid until the next call), 0 at the end,
// -1 on a read error (errno says which).
int log_reader_next(log_reader *r, char **line);
// Frees the block; the descriptor stays open.
void log_reader_close(log_reader *r);

// Splits a log line (cutting it where its fields end) into a sample: 0, or
// -1 for a line that holds none (fewer than three blanks, or a time
// without two colons).
int parse_sample(char *line, log_sample *s);

// Starts, fills and ends the records of one date.  Failures (no memory)
// print a message and end the process with status 1, as every failure of
// the report does.
void load_day_init(load_day *day, const char *date);
// Files a sample of the day's date; returns the index of its machine.
int load_day_add(load_day *day, const log_sample *s);
void load_day_free(load_day *day);

// The time-weighted average of a machine's load.
double machine_average(const machine_load *m);

// A load or time as it is printed: a NaN without its sign, so that it reads
// "nan" wherever it comes from (inf - inf gives a NaN with the sign bit
// set, which printf shows as "-nan").
double printed_value(double value);

// Prints the day's report, the text that loadhub prints.
void load_day_print(const load_day *day);

// A machine name as the report shows it: printable text, UTF-8 included,
// as it is; C0 controls, DEL and C1 controls (raw or UTF-8 encoded) as
// \xHH.  With `utf8_only` every byte that is not part of valid UTF-8 (and
// the non-characters U+FFFE, U+FFFF) is shown as \xHH too, for documents
// that must be UTF-8 (JSON, SVG).  Returns `name` itself when nothing is
// escaped, otherwise `buf` (SHOWN_NAME_SIZE bytes).
const char *shown_name(const char *name, char *buf, int utf8_only);

// Whether text is a date as the log writes it: yyyy-mm-dd, digits where
// the form has them.
int is_date(const char *text);

// Prints the report of the log file's lines dated `date` on standard output
// and returns 0.  Every failure prints a message on standard error and ends
// the process with status 1.
int process_logfile(const char *path, const char *date);

// The same for `date` and for every other day whose lines the file holds,
// one report after the other, oldest day first; with `date` NULL, for every
// day the file holds.
int process_logfile_dates(const char *path, const char *date);
