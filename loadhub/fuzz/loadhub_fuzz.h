// What the collector's two fuzz targets share: the dates of a fixed clock,
// a plain reading of the datagram format, and a second, plainly written
// report.
#pragma once

#include <string>

// The day the fuzz clock always reads, and the one before it.
extern const char fuzz_today[];
extern const char fuzz_yesterday[];

// The sum of the bytes of text, each a signed 8-bit number: a datagram's
// checksum of what lies between its first and last blank.
long signed_byte_sum(const std::string &text);

// What the datagram d (at most 511 bytes) logs when the current date is
// `current` and the clock reads `today`, as the format describes it: true
// and the line when it is logged.
bool model_logged_line(const std::string &d, const std::string &current, const std::string &today,
                       std::string &line);

// A machine's name as the report shows it: C0, DEL and C1 controls, raw
// or UTF-8 encoded, as \xHH; printable text, UTF-8 included, as it is.
std::string shown(const std::string &name);

// One machine's line of the report, its name shown and padded to width.
std::string report_line(size_t width, const std::string &name, double min, double max, double avg);

// The second blank-separated word of line, as the date word is read.
std::string second_word(const std::string &line);

// The report of log for date and for every other day the log holds, oldest
// first, worked out apart from report.cpp.
std::string model_report_dates(const std::string &log, const std::string &date);
