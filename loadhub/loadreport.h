// loadreport's days: the records of the report (report.h) for each date
// the logs hold, and for the picture the samples of each machine gathered
// in five-minute bins.  Memory grows with dates times machines, never with
// lines.
#pragma once

#include "report.h"

static const int BIN_SECONDS = 300; // five minutes
static const int DAY_SECONDS = 24 * 60 * 60;
static const int BINS = DAY_SECONDS / BIN_SECONDS; // bins of one machine's day
static const int HOURS = 24;
static const int BINS_PER_HOUR = BINS / HOURS;

static_assert(BINS * BIN_SECONDS == DAY_SECONDS, "the bins cover the day");
static_assert(BINS_PER_HOUR * HOURS == BINS, "an hour is whole bins");

// The samples of one machine that fell into each bin: their number and the
// sum of their loads.  Samples outside 00:00:00 to 23:59:59, or whose load
// is no finite number, have no bin.
struct machine_bins {
    double sum[BINS];
    int count[BINS];
};

struct report_day {
    load_day day;
    machine_bins *bins; // one per machine of day.items, when binning
    int bins_room;
};

// Writes the picture of the days, one panel below the other, as an SVG
// document on standard output.
void write_svg(const report_day *days, int count);
