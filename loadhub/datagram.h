// The checks of a received datagram: its checksum, blanks and control
// bytes, and its date against the current one.  The daemon provides the
// clock reading and the rotation that a new day's first datagram starts.
#pragma once

#include <stddef.h>

enum {
    DATE_SIZE = 128, // current and previous date buffers, datagram date word
};

struct settings;

extern char current_date[DATE_SIZE];
extern char previous_date[DATE_SIZE];

// Copies the second blank-separated word of `text` into `word`; -1 if
// there is none or it does not fit, in which case it cannot be a date.
int date_word(const char *text, char *word, size_t size);

// Checks a datagram of n bytes and cuts it to its log line.  Returns the
// line, or NULL if the datagram is to be dropped.
char *check_datagram(char *buf, int n);

// Decides whether a checked line of the given date word is logged, and
// rotates first if it is the first of a new day.
int accept_date(const settings *s, const char *word);

// The log line of a received datagram of n bytes (a NUL follows them in
// buf), cut in place, after a rotation if it is a new day's first; NULL
// when the datagram is dropped.
char *logged_line(const settings *s, char *buf, int n);

// The daemon's: reads the clock into `date`, keeping only the date part.
void read_date(char *date);
// The daemon's: moves the finished day's log aside and starts its report.
void rotate(const settings *s);
