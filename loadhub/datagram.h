// The checks of a received datagram: its checksum, blanks and control
// bytes, and its date against the dates the daemon gives.  Pure: they
// read the clock for nobody and change nothing but the datagram, which is
// cut in place to its log line; the daemon reads the clock and rotates.
#pragma once

#include <stddef.h>

enum {
    DATE_SIZE = 128, // current and previous date buffers, datagram date word
};

// What becomes of a datagram.
enum datagram_verdict {
    DATAGRAM_DROP,    // not logged
    DATAGRAM_LOG,     // logged: a report of the current date
    DATAGRAM_NEW_DAY, // logged after a rotation: the first report of a new day
};

// Copies the second blank-separated word of `text` into `word`; -1 if
// there is none or it does not fit, in which case it cannot be a date.
int date_word(const char *text, char *word, size_t size);

// Checks a datagram of n bytes (a NUL follows them in buf) and cuts it in
// place to its log line: the line, with its date word in `word`
// (DATE_SIZE bytes), or NULL when it is dropped for its form.
char *datagram_line(char *buf, int n, char *word);

// The verdict on a log line's date word, given the current date and
// today's as the clock reads it: logged for the current date, logged after
// a new day for today's when that is another, dropped otherwise.  A reader
// of the clock needs to read it only for a word that is not the current
// date; it may give the current date as today's otherwise.
datagram_verdict date_verdict(const char *word, const char *current, const char *today);
